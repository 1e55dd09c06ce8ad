// GZIP pages take two roads: whole with libdeflate, or streaming with zlib
// where that one cannot say the same; ZSTD pages of one frame are decoded in
// one pass, others streaming; SNAPPY pages are decoded here, and the
// library judges what that decoder refuses. Over well-formed streams and
// their damaged and unusual variants, the reader gives the same bytes or
// the same error as the libraries' own roads.
#include <gtest/gtest.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/parquet/Codec.h"

namespace {

using namespace qm::parquet::detail;

// Compresses raw in one call; windowBits picks the wrapping: 31 (15 + 16) gives a gzip member, 15
// a zlib stream, -15 bare deflate data with no header or trailer.
std::string deflateWith(const std::string& raw, int windowBits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, raw.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A gzip member whose header carries its own CRC (FHCRC), right or wrong.
std::string gzipWithHeaderCrc(const std::string& raw, bool rightCrc) {
  // The length is given because the header holds zero bytes, which would end a C string. The 02 is
  // the flag byte announcing a header CRC.
  std::string header("\x1f\x8b\x08\x02\0\0\0\0\0\x03", 10);
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(header.data()), 10));
  // The header CRC is the low 16 bits of the CRC-32 over the ten bytes before it, so flipping bit
  // 0 here changes the stored value.
  if (!rightCrc) crc ^= 1;
  header += static_cast<char>(crc & 0xff);
  header += static_cast<char>((crc >> 8) & 0xff);
  std::uint32_t body = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size())));
  return header + deflateWith(raw, -15) + le32(body) + le32(static_cast<std::uint32_t>(raw.size()));
}

// Gives the same n bytes for the same seed; the generator relies on unsigned arithmetic wrapping
// at 32 bits. The repeated "value-" makes the result compressible, while the changing numbers keep
// it from being one long run.
std::string text(std::size_t n, unsigned seed) {
  std::string s;
  std::uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "value-" + std::to_string(x % 1000) + (x % 3 == 0 ? "," : ";");
  }
  s.resize(n);
  return s;
}

TEST(ParquetCodec, GzipPagesGiveWhatTheStreamingRoadGives) {
  const std::string a = text(70000, 1), b = text(5000, 2);
  const std::string ga = deflateWith(a, 31), gb = deflateWith(b, 31), za = deflateWith(a, 15);
  const std::string emptyMember = deflateWith("", 31);
  struct Case {
    std::string name;
    std::string in;
    std::size_t expected;
  };
  // No row says whether it should succeed; the loop below asks just that both roads agree.
  std::vector<Case> cases = {
      {"gzip", ga, a.size()},
      {"gzip, one byte more declared", ga, a.size() + 1},
      {"gzip, one byte fewer declared", ga, a.size() - 1},
      {"zlib", za, a.size()},
      {"zlib, one byte fewer declared", za, a.size() - 1},
      {"two members", ga + gb, a.size() + b.size()},
      {"two members, the first declared", ga + gb, a.size()},
      {"an empty member after the page", ga + emptyMember, a.size()},
      {"zlib then a gzip member", za + gb, a.size() + b.size()},
      {"bytes after the member", ga + "trailing", a.size()},
      {"a member start that is none", ga + std::string("\x1f\x00\x01", 3), a.size()},
      {"the header's own CRC, right", gzipWithHeaderCrc(a, true), a.size()},
      {"the header's own CRC, wrong", gzipWithHeaderCrc(a, false), a.size()},
      {"no size in the trailer", ga.substr(0, ga.size() - 4), a.size()},
      {"no trailer", ga.substr(0, ga.size() - 8), a.size()},
      {"cut in the middle", ga.substr(0, ga.size() / 2), a.size()},
      {"nothing", "", 0},
      {"one byte", "\x1f", 0},
  };
  // These hit the first byte of the CRC in the trailer, the last byte of the size, the flag byte
  // and the compressed body, which starts at 10. Bit 0x10 of the flags announces a comment field
  // that is not there.
  for (std::size_t at : {ga.size() - 8, ga.size() - 1, std::size_t{3}, std::size_t{12}}) {
    std::string bad = ga;
    bad[at] = static_cast<char>(bad[at] ^ 0x10);
    cases.push_back({"a bit flipped at " + std::to_string(at), bad, a.size()});
  }
  std::uint32_t x = 7;
  for (int i = 0; i < 40; ++i) {
    std::string bad = ga;
    x = x * 1103515245u + 12345u;
    // Skips the 10 header bytes and the 8 trailer bytes: offsets run from 10 to size - 9. The
    // offset goes into the case name so that a failure can be traced.
    std::size_t at = 10 + x % (ga.size() - 18);
    bad[at] = static_cast<char>(bad[at] ^ (1 << (x >> 28) % 8));
    cases.push_back({"a body bit flipped at " + std::to_string(at), bad, a.size()});
  }
  for (const Case& c : cases) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(c.in.data());
    ByteBuffer whole, streaming;
    qm::Error e1 = Decompress(Codec::Gzip, in, c.in.size(), c.expected, whole);
    qm::Error e2 = InflateStreaming(in, c.in.size(), c.expected, streaming);
    ASSERT_EQ(e1.IsNil(), e2.IsNil()) << c.name << ": " << e1.Text() << " | " << e2.Text();
    if (!e1.IsNil()) {
      EXPECT_EQ(e1.Text(), e2.Text()) << c.name;
      continue;
    }
    ASSERT_EQ(whole.Size(), streaming.Size()) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole.Data()), whole.Size()),
              std::string(reinterpret_cast<const char*>(streaming.Data()), streaming.Size()))
        << c.name;
  }
}

// A zstd frame, its size in the header or not (fed in two steps), with the
// window asked for.
std::string zstdFrame(const std::string& raw, bool sizeInHeader, int windowLog = 0) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (windowLog > 0) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, sizeInHeader ? 1 : 0);
  // The header is written before the input has been seen to its end, so the size has to be pledged
  // up front to appear there.
  if (sizeInHeader) ZSTD_CCtx_setPledgedSrcSize(c, raw.size());
  std::string out(ZSTD_compressBound(raw.size()) + 64, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Feeding half first without ending the frame keeps the compressor from seeing the whole input
  // in its first call, from which it could work out the size and shrink the window.
  ZSTD_inBuffer first{raw.data(), raw.size() / 2, 0};
  ZSTD_compressStream2(c, &o, &first, ZSTD_e_continue);
  ZSTD_inBuffer rest{raw.data() + raw.size() / 2, raw.size() - raw.size() / 2, 0};
  while (ZSTD_compressStream2(c, &o, &rest, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

TEST(ParquetCodec, ZstdPagesGiveWhatTheStreamingRoadGives) {
  const std::string a = text(70000, 5), b = text(3000, 6);
  const std::string sized = zstdFrame(a, true), unsized = zstdFrame(a, false), small = zstdFrame(b, true);
  // A skippable frame: four magic bytes, the length 3 in four little-endian bytes, then 3 bytes of
  // content, 11 in all. It decodes to nothing.
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x03\x00\x00\x00xyz", 11);
  struct Case {
    std::string name;
    std::string in;
    std::size_t expected;
  };
  // The window cases leave out the size so that the header carries the window asked for: 2^27
  // bytes is 128 MiB and 2^23 is 8 MiB, for a page of 3000 bytes.
  std::vector<Case> cases = {
      {"size in the header", sized, a.size()},
      {"size in the header, one byte more declared", sized, a.size() + 1},
      {"size in the header, one byte fewer declared", sized, a.size() - 1},
      {"no size in the header", unsized, a.size()},
      {"no size in the header, one byte more declared", unsized, a.size() + 1},
      {"no size in the header, one byte fewer declared", unsized, a.size() - 1},
      {"two frames", sized + small, a.size() + b.size()},
      {"two frames, the first declared", sized + small, a.size()},
      {"a skippable frame after", sized + skippable, a.size()},
      {"a skippable frame before", skippable + sized, a.size()},
      {"only a skippable frame", skippable, 0},
      {"bytes after the frame", sized + "trailing", a.size()},
      {"a window beyond the page", zstdFrame(b, false, 27), b.size()},
      {"a window the page allows", zstdFrame(b, false, 23), b.size()},
      {"cut short", sized.substr(0, sized.size() - 3), a.size()},
      {"cut in the header", sized.substr(0, 5), a.size()},
      {"nothing", "", 0},
  };
  std::uint32_t x = 11;
  for (int i = 0; i < 40; ++i) {
    std::string bad = i % 2 ? sized : unsized;
    x = x * 1103515245u + 12345u;
    // Unlike the random gzip flips, these may land anywhere, header included. The frames carry no
    // checksum, so a flip can decode to other bytes without an error, and then both roads must
    // give the same altered bytes.
    std::size_t at = x % bad.size();
    bad[at] = static_cast<char>(bad[at] ^ (1 << ((x >> 28) % 8)));
    cases.push_back({"a bit flipped at " + std::to_string(at), bad, a.size()});
  }
  for (const Case& c : cases) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(c.in.data());
    ByteBuffer whole, streaming;
    qm::Error e1 = Decompress(Codec::Zstd, in, c.in.size(), c.expected, whole);
    qm::Error e2 = ZstdStreaming(in, c.in.size(), c.expected, streaming);
    ASSERT_EQ(e1.IsNil(), e2.IsNil()) << c.name << ": " << e1.Text() << " | " << e2.Text();
    if (!e1.IsNil()) {
      EXPECT_EQ(e1.Text(), e2.Text()) << c.name;
      continue;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole.Data()), whole.Size()),
              std::string(reinterpret_cast<const char*>(streaming.Data()), streaming.Size()))
        << c.name;
  }
}

// Seven bits per byte, lowest first, with the high bit set on all but the last: 300 gives AC 02,
// and 0 gives a single zero byte. A Snappy stream starts with its uncompressed length in this
// form.
std::string varint(std::uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  return s + static_cast<char>(v);
}

TEST(ParquetCodec, SnappyPagesGiveWhatTheLibraryGives) {
  std::vector<std::string> raws = {text(70000, 3), text(100, 4), std::string(5000, 'a'), "abcabcabcabcabcabcabc",
                                   std::string(1, 'z')};
  {
    std::string noise;
    std::uint32_t x = 99;
    for (int i = 0; i < 3000; ++i) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    raws.push_back(noise);
    std::string periods;  // copies of every offset from 1 to 40, short and long
    for (int period = 1; period <= 40; ++period) {
      std::string unit = text(static_cast<std::size_t>(period), static_cast<unsigned>(period)).substr(0, static_cast<std::size_t>(period));
      // The repeats grow with the period: 4 of period 1, up to 43 of period 40, which is 1720
      // bytes. The separator and number after them break the run before the next period starts.
      for (int k = 0; k < 3 + period % 50; ++k) periods += unit;
      periods += "|" + std::to_string(period);
    }
    raws.push_back(periods);
  }
  std::vector<std::string> streams;
  for (const std::string& raw : raws) {
    std::string c;
    snappy::Compress(raw.data(), raw.size(), &c);
    streams.push_back(c);
    streams.push_back(c + "x");                    // input after the last element
    streams.push_back(c.substr(0, c.size() - 1));  // cut short
    std::uint32_t x = static_cast<std::uint32_t>(raw.size());
    for (int i = 0; i < 30; ++i) {
      std::string bad = c;
      x = x * 1103515245u + 12345u;
      std::size_t at = x % bad.size();
      bad[at] = static_cast<char>(bad[at] ^ (1 << ((x >> 28) % 8)));
      streams.push_back(bad);
    }
  }
  // Elements made by hand: literals with lengths in 1 to 4 bytes, copies of
  // each kind, an offset of 0, an offset before the start, a copy past the
  // declared end, a literal past the input.
  const std::string lit10 = std::string(1, static_cast<char>(9 << 2)) + "0123456789";
  streams.push_back(varint(12) + std::string("\xf0\x0b", 2) + "abcdefghijkl");              // 1-byte length
  streams.push_back(varint(12) + std::string("\xf4\x0b\x00", 3) + "abcdefghijkl");          // 2-byte length
  streams.push_back(varint(12) + std::string("\xf8\x0b\x00\x00", 4) + "abcdefghijkl");      // 3-byte length
  streams.push_back(varint(12) + std::string("\xfc\x0b\x00\x00\x00", 5) + "abcdefghijkl");  // 4-byte length
  // FFFFFFFF plus one is 2^32, which wraps to 0 in 32 bits; the input holds 12 bytes.
  streams.push_back(varint(12) + std::string("\xfc\xff\xff\xff\xff", 5) + "abcdefghijkl");  // a huge one
  // 0D is 000 011 01 in bits: kind 1, length 3 + 4 = 7 and no high offset bits, so offset 10
  // copies 0123456 and fills 10 + 7 = 17.
  streams.push_back(varint(17) + lit10 + std::string("\x0d\x0a", 2));              // copy 1: 7 at offset 10
  streams.push_back(varint(30) + lit10 + std::string("\x4e\x0a\x00", 3));          // copy 2: 20 at offset 10
  // 4F is 19 << 2 plus kind 3, so the length is 20. The offset of 3 is shorter than the copy,
  // which must therefore reread bytes it has just written: 789 repeats.
  streams.push_back(varint(30) + lit10 + std::string("\x4f\x03\x00\x00\x00", 5));  // copy 4: 20 at offset 3
  streams.push_back(varint(17) + lit10 + std::string("\x0d\x00", 2));              // offset 0
  streams.push_back(varint(17) + lit10 + std::string("\x0d\x0b", 2));              // before the start
  streams.push_back(varint(16) + lit10 + std::string("\x0d\x0a", 2));              // past the end
  streams.push_back(varint(20) + std::string(1, static_cast<char>(19 << 2)) + "short");  // past the input
  streams.push_back(varint(0));
  for (const std::string& c : streams) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(c.data());
    std::size_t declared = 0;
    // A flip in the length prefix can leave it unreadable or huge; such streams are skipped, since
    // want is allocated at the declared size, with 1 MiB as the limit.
    if (!snappy::GetUncompressedLength(c.data(), c.size(), &declared) || declared > (1u << 20)) continue;
    std::string want(declared, '\0');
    const bool ok = snappy::RawUncompress(c.data(), c.size(), want.data());
    ByteBuffer got;
    qm::Error e = Decompress(Codec::Snappy, in, c.size(), declared, got);
    if (!ok) {
      // Unless the declared size could not be honest at all, the library's verdict.
      if (e.IsNil() || e.Text().find("cannot hold") == std::string::npos) {
        EXPECT_EQ(e.Text(), "parquet: SNAPPY page data is corrupt: invalid data") << testing::PrintToString(c);
      }
      continue;
    }
    ASSERT_TRUE(e.IsNil()) << e.Text() << " " << testing::PrintToString(c);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.Data()), got.Size()), want) << testing::PrintToString(c);
  }
}

}  // namespace
