// The page encodings and the Thrift reader on the format's own examples and
// on the edges the writers' files do not reach.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/parquet/Encoding.h"
#include "platform/parquet/Thrift.h"

namespace {

using namespace qm::parquet::detail;
using qm::parquet::thrift::CompactReader;
using Type = qm::parquet::thrift::Type;

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::vector<std::uint32_t> rle(const std::string& data, int width, std::size_t n) {
  RleDecoder d;
  d.Init(bytes(data), data.size(), width);
  std::vector<std::uint32_t> out(n);
  out.resize(d.Get(out.data(), n));
  return out;
}

TEST(ParquetEncoding, LegacyBitPackedIsMostSignificantBitFirst) {
  // The format's example: 0 to 7 in three bits.
  std::string data = "\x05\x39\x77";
  BitPackedMsbDecoder d;
  d.Init(bytes(data), data.size(), 3);
  std::vector<std::uint32_t> out(9);
  ASSERT_EQ(d.Get(out.data(), 9), 8u);  // no ninth value in 24 bits
  out.resize(8);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(ParquetEncoding, HybridRunsOfBothKinds) {
  // The format's example of a bit-packed run (0 to 7 in three bits), then
  // an RLE run of five 6s.
  std::string data = std::string("\x03\x88\xc6\xfa", 4) + "\x0a\x06";
  EXPECT_EQ(rle(data, 3, 20), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 6, 6, 6, 6, 6}));
  // Width 0: runs of zeros without value bytes.
  EXPECT_EQ(rle(std::string("\x06", 1), 0, 10), (std::vector<std::uint32_t>{0, 0, 0}));
  // A last bit-packed run cut short keeps the values whose bits are there.
  EXPECT_EQ(rle(std::string("\x05\xff", 2), 2, 16), (std::vector<std::uint32_t>{3, 3, 3, 3}));
  // A run header that never ends gives what came before it.
  EXPECT_EQ(rle(std::string("\x04\x01\xff", 3), 1, 16), (std::vector<std::uint32_t>{1, 1}));
}

TEST(ParquetEncoding, BitPackedRunsReadInGroupsGiveEveryValueInAnyPieces) {
  // Bit-packed runs of every width, whole and cut short, read in pieces of
  // every size from 1 to 20: each value is the one its bits hold.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int width = 0; width <= 32; ++width) {
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
      const std::size_t groups = 9;
      std::string data(1, static_cast<char>((groups << 1) | 1));  // a bit-packed run of 9 groups of 8
      std::string body(groups * static_cast<std::size_t>(width), '\0');
      for (char& c : body) c = static_cast<char>(next() >> 24);
      body.resize(body.size() - std::min(cut, body.size()));
      data += body;
      const std::size_t expected = width == 0 ? groups * 8 : body.size() * 8 / static_cast<std::size_t>(width);
      for (std::size_t piece = 1; piece <= 20; ++piece) {
        RleDecoder d;
        d.Init(bytes(data), data.size(), width);
        std::vector<std::uint32_t> out(expected + 8);
        std::size_t got = 0;
        while (got < out.size()) {
          std::size_t n = d.Get(out.data() + got, std::min(piece, out.size() - got));
          got += n;
          if (n == 0) break;
        }
        ASSERT_EQ(got, expected) << "width " << width << " cut " << cut << " piece " << piece;
        for (std::size_t i = 0; i < expected; ++i) {
          std::uint64_t want = 0;
          for (int b = 0; b < width; ++b) {
            std::size_t bit = i * static_cast<std::size_t>(width) + static_cast<std::size_t>(b);
            want |= std::uint64_t{(static_cast<std::uint8_t>(body[bit / 8]) >> (bit % 8)) & 1u} << b;
          }
          ASSERT_EQ(out[i], want) << "width " << width << " cut " << cut << " piece " << piece << " value " << i;
        }
      }
    }
  }
}

TEST(ParquetEncoding, DeltaBinaryPacked) {
  std::string err;
  // 1 to 5: block of 128 in 4 miniblocks, 5 values, first 1, every delta 1
  // (the minimum), miniblocks of width 0.
  std::string ones = std::string("\x80\x01\x04\x05\x02", 5) + "\x02" + std::string(4, '\0');
  DeltaDecoder d;
  ASSERT_TRUE(d.Init(bytes(ones), ones.size(), err)) << err;
  std::vector<std::int64_t> out(5);
  ASSERT_TRUE(d.Get(out.data(), 5, err)) << err;
  EXPECT_EQ(out, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  std::size_t end = 0;
  ASSERT_TRUE(d.EndOffset(end, err));
  EXPECT_EQ(end, ones.size());
  EXPECT_FALSE(d.Get(out.data(), 1, err));

  // 7, 5, 3, 1, 2: minimum delta -2, deltas above it 0, 0, 0, 3 in two bits
  // (miniblocks of 32 values: 8 bytes each, padded).
  std::string mixed = std::string("\x80\x01\x04\x05\x0e", 5) + "\x03" + std::string("\x02\x00\x00\x00", 4) +
                      std::string("\xc0", 1) + std::string(7, '\0');
  ASSERT_TRUE(d.Init(bytes(mixed), mixed.size(), err)) << err;
  ASSERT_TRUE(d.Get(out.data(), 5, err)) << err;
  EXPECT_EQ(out, (std::vector<std::int64_t>{7, 5, 3, 1, 2}));
  ASSERT_TRUE(d.EndOffset(end, err));
  EXPECT_EQ(end, mixed.size());

  // Refused: a block size that is no multiple of 128, a cut block.
  std::string badBlock = std::string("\x40\x04\x05\x02", 4);
  EXPECT_FALSE(d.Init(bytes(badBlock), badBlock.size(), err));
  std::string cut = mixed.substr(0, 10);
  ASSERT_TRUE(d.Init(bytes(cut), cut.size(), err));
  EXPECT_FALSE(d.Get(out.data(), 5, err));
  EXPECT_FALSE(d.EndOffset(end, err));
}

TEST(ParquetThrift, FieldsTheReaderSkips) {
  // A structure with a long-form field id, a bool field, a list of bools,
  // a map and a nested structure, then an i32 it reads.
  std::string s;
  s += std::string("\x05\xc8\x01\x2a", 4);  // field 100, i32 21
  s += "\x11";                              // field 101: true
  s += std::string("\x19\x21\x01\x00", 4);  // field 102: list of 2 bools, true, false
  s += std::string("\x1b\x01\x55\x02\x04", 5);  // field 103: map of one i32 -> i32 entry
  s += std::string("\x1c\x15\x02\x00", 4);  // field 104: struct { field 1: i32 1 }
  s += std::string("\x15\x0e", 2);          // field 105: i32 7
  s += '\0';
  CompactReader r(bytes(s), s.size());
  r.BeginStruct();
  std::int16_t id;
  Type t;
  std::vector<std::int16_t> ids;
  std::int32_t last = 0;
  while (r.NextField(id, t)) {
    ids.push_back(id);
    if (id == 105) {
      last = r.ReadI32();
    } else {
      r.Skip(t);
    }
  }
  r.EndStruct();
  EXPECT_FALSE(r.Failed()) << r.ErrorText();
  EXPECT_EQ(ids, (std::vector<std::int16_t>{100, 101, 102, 103, 104, 105}));
  EXPECT_EQ(last, 7);
  EXPECT_EQ(r.Position(), s.size());

  // Cut anywhere, the walk ends with the input refused as cut short.
  for (std::size_t n = 0; n < s.size(); ++n) {
    CompactReader c(bytes(s), n);
    c.BeginStruct();
    while (c.NextField(id, t)) c.Skip(t);
    EXPECT_TRUE(c.Failed()) << n;
    EXPECT_TRUE(c.Truncated()) << n;
  }
}

}  // namespace
