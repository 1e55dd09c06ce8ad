// A small Parquet writer for the tests' hand-made files: what no available
// writer produces (legacy BIT_PACKED levels, the LZ4 framings, INT96, a
// repeated primitive field, LZO, encryption) and malformed files. Pages are
// given as ready bytes, so a test can put anything in them.
#pragma once

#include <lz4.h>
#include <lz4frame.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace parquet_test {

using Bytes = std::string;

// The Thrift compact protocol, written.
class ThriftWriter {
 public:
  // The codes share a byte with a field delta or a list size, so each has to fit in the low four
  // bits. A boolean field has its value in the code itself.
  enum Type : std::uint8_t { TTRUE = 1, TFALSE = 2, TBYTE = 3, TI16 = 4, TI32 = 5, TI64 = 6, TDOUBLE = 7, TBINARY = 8,
                             TLIST = 9, TSTRUCT = 12 };

  void FieldHeader(int id, Type t) {
    // A step of 1 to 15 from the previous id fits in the high four bits: an I32 field 2 after
    // field 1 is the byte 0x15. Larger steps, and ids that do not rise, take a bare type byte and
    // the id as a zigzag varint, so binary field 20 after field 3 is 08 28.
    int delta = id - last_;
    if (delta > 0 && delta <= 15) {
      out_ += static_cast<char>((delta << 4) | t);
    } else {
      out_ += static_cast<char>(t);
      Varint(Zigzag(id));
    }
    last_ = id;
  }
  // Takes 64 bits and writes them all, as both integer widths have the same varint form and differ
  // only in the type code.
  void I32(int id, std::int64_t v) {
    FieldHeader(id, TI32);
    Varint(Zigzag(v));
  }
  void I64(int id, std::int64_t v) {
    FieldHeader(id, TI64);
    Varint(Zigzag(v));
  }
  // The header's type code carries the value, so no byte follows it.
  void Bool(int id, bool v) { FieldHeader(id, v ? TTRUE : TFALSE); }
  void Byte(int id, std::int8_t v) {
    FieldHeader(id, TBYTE);
    out_ += static_cast<char>(v);
  }
  void Binary(int id, const std::string& s) {
    FieldHeader(id, TBINARY);
    Varint(s.size());
    out_ += s;
  }
  // Ids are counted afresh inside a structure. The parent's last id, which FieldHeader has just
  // set to `id`, is kept on the stack for EndStruct to restore, so the two calls must pair up.
  void BeginStruct(int id) {
    FieldHeader(id, TSTRUCT);
    stack_.push_back(last_);
    last_ = 0;
  }
  void EndStruct() {
    // A zero byte ends the field list of a structure.
    out_ += '\0';
    last_ = stack_.back();
    stack_.pop_back();
  }
  // An empty structure (a member of a union of empty structures).
  void EmptyStruct(int id) {
    BeginStruct(id);
    EndStruct();
  }
  void BeginList(int id, Type elem, std::size_t n) {
    FieldHeader(id, TLIST);
    ListHeader(elem, n);
  }
  void ListHeader(Type elem, std::size_t n) {
    // Sizes up to 14 share the byte with the element type, so three structures are 0x3c. A high
    // half of 15 means that the size follows as a varint: twenty structures are fc 14.
    if (n < 15) {
      out_ += static_cast<char>((n << 4) | elem);
    } else {
      out_ += static_cast<char>(0xf0 | elem);
      Varint(n);
    }
  }
  // A structure inside a list.
  void BeginElement() {
    // List elements have no field header of their own; only the id counting has to restart.
    stack_.push_back(last_);
    last_ = 0;
  }
  void EndElement() { EndStruct(); }
  void ListI32(std::int64_t v) { Varint(Zigzag(v)); }
  void ListBinary(const std::string& s) {
    Varint(s.size());
    out_ += s;
  }
  // Ends the outermost structure, for which nothing was put on the stack.
  void Stop() { out_ += '\0'; }
  // Adds bytes as they are and leaves the last id alone, so they must not contain fields of the
  // current structure that later deltas would have to count from.
  void Raw(const std::string& s) { out_ += s; }

  const std::string& Out() const { return out_; }

  void Varint(std::uint64_t v) {
    // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes ac
    // 02.
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  // Maps small magnitudes of either sign to small numbers: 0, -1, 1, -2 become 0, 1, 2, 3. The
  // shift by 63 yields all ones for a negative value, which flips the doubled bits.
  static std::uint64_t Zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  }

 private:
  std::string out_;
  // The id of the field written last in the current structure, from which the next header's delta
  // is taken.
  int last_ = 0;
  std::vector<int> stack_;
};

// ---------------------------------------------------------------------------
// Encoders of page contents

inline void AppendLE32(Bytes& b, std::uint32_t v) {
  // Shifting out single bytes gives the same order on any host.
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void AppendLE64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void AppendBE32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Bits needed to store levels from 0 to maxLevel: 1 needs 1, 3 needs 2 and 4 needs 3. A maximum of
// 0 needs none.
inline int BitWidth(int maxLevel) {
  int w = 0;
  while (maxLevel > 0) {
    ++w;
    maxLevel >>= 1;
  }
  return w;
}

// The RLE/bit-packed hybrid, written as bit-packed groups only (padded with
// zeros to a multiple of 8 values).
inline Bytes HybridBitPacked(const std::vector<std::uint32_t>& values, int width) {
  Bytes out;
  std::size_t groups = (values.size() + 7) / 8;
  // The low bit 1 marks bit-packed groups and the rest counts groups, not values. Ten values make
  // two groups and the header 5.
  std::uint64_t header = (groups << 1) | 1;
  while (header >= 0x80) {
    out += static_cast<char>((header & 0x7f) | 0x80);
    header >>= 7;
  }
  out += static_cast<char>(header);
  std::vector<std::uint8_t> bits(groups * static_cast<std::size_t>(width), 0);
  std::uint64_t bit = 0;
  for (std::size_t i = 0; i < groups * 8; ++i) {
    // The padding zeros cannot be told from real values in these bytes, so the reader has to take
    // the value count from elsewhere.
    std::uint32_t v = i < values.size() ? values[i] : 0;
    for (int k = 0; k < width; ++k, ++bit) {
      // Values fill each byte from its lowest bit: 1, 0, 1 at width 1 gives 0x05.
      if ((v >> k) & 1) bits[bit >> 3] |= static_cast<std::uint8_t>(1u << (bit & 7));
    }
  }
  out.append(reinterpret_cast<const char*>(bits.data()), bits.size());
  return out;
}

// One RLE run of `count` copies of `value`.
inline Bytes HybridRun(std::uint64_t count, std::uint32_t value, int width) {
  Bytes out;
  // The low bit 0 marks a repeated run. Five copies of 1 at width 1 are the header 0a and the
  // value byte 01.
  std::uint64_t header = count << 1;
  while (header >= 0x80) {
    out += static_cast<char>((header & 0x7f) | 0x80);
    header >>= 7;
  }
  out += static_cast<char>(header);
  // The value takes whole bytes, lowest first; at width 0 it takes none.
  for (int i = 0; i < (width + 7) / 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// The legacy BIT_PACKED levels: most significant bit first, no header.
inline Bytes LegacyBitPacked(const std::vector<std::uint32_t>& values, int width) {
  std::vector<std::uint8_t> bits((values.size() * static_cast<std::size_t>(width) + 7) / 8, 0);
  std::uint64_t bit = 0;
  for (std::uint32_t v : values) {
    for (int k = width - 1; k >= 0; --k, ++bit) {
      // Both the bits of a value and the places in a byte run from the top, the reverse of the
      // hybrid: 1, 0, 1 at width 1 gives 0xa0.
      if ((v >> k) & 1) bits[bit >> 3] |= static_cast<std::uint8_t>(0x80u >> (bit & 7));
    }
  }
  return Bytes(reinterpret_cast<const char*>(bits.data()), bits.size());
}

// V1 levels with their 4-byte length.
inline Bytes WithLength(const Bytes& b) {
  Bytes out;
  // The length counts the levels alone, without its own four bytes.
  AppendLE32(out, static_cast<std::uint32_t>(b.size()));
  return out + b;
}

inline Bytes PlainInt32(const std::vector<std::int32_t>& v) {
  Bytes out;
  for (std::int32_t x : v) AppendLE32(out, static_cast<std::uint32_t>(x));
  return out;
}
inline Bytes PlainInt64(const std::vector<std::int64_t>& v) {
  Bytes out;
  for (std::int64_t x : v) AppendLE64(out, static_cast<std::uint64_t>(x));
  return out;
}
// Each string follows its own 4-byte length, so strings may be empty or contain zero bytes.
inline Bytes PlainStrings(const std::vector<std::string>& v) {
  Bytes out;
  for (const std::string& s : v) {
    AppendLE32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
  }
  return out;
}
// INT96 as stored: nanoseconds of the day, then the Julian day, little-endian.
inline Bytes PlainInt96(const std::vector<std::pair<std::int64_t, std::int32_t>>& v) {
  Bytes out;
  for (auto [nanos, julian] : v) {
    AppendLE64(out, static_cast<std::uint64_t>(nanos));
    AppendLE32(out, static_cast<std::uint32_t>(julian));
  }
  return out;
}

inline Bytes Lz4Block(const Bytes& raw) {
  // With a buffer of the bound's size, LZ4 has room even for data that does not shrink. The result
  // is a bare block that does not record the raw size.
  std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
  int n = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}
// The Hadoop framing: [raw length][block length] (big-endian) and a block,
// here in blocks of at most `blockSize` raw bytes.
inline Bytes Lz4Hadoop(const Bytes& raw, std::size_t blockSize) {
  Bytes out;
  // Ten raw bytes with a blockSize of 4 become blocks of 4, 4 and 2, each behind its two lengths.
  // blockSize must be above zero or the loop would not advance; empty input gives no bytes at all.
  for (std::size_t pos = 0; pos < raw.size(); pos += blockSize) {
    Bytes part = raw.substr(pos, blockSize);
    Bytes block = Lz4Block(part);
    AppendBE32(out, static_cast<std::uint32_t>(part.size()));
    AppendBE32(out, static_cast<std::uint32_t>(block.size()));
    out += block;
  }
  return out;
}
inline Bytes Lz4Frame(const Bytes& raw) {
  std::string out(LZ4F_compressFrameBound(raw.size(), nullptr), '\0');
  std::size_t n = LZ4F_compressFrame(out.data(), out.size(), raw.data(), raw.size(), nullptr);
  out.resize(n);
  return out;
}

// ---------------------------------------------------------------------------
// Files

struct SchemaElem {
  std::string name;
  // Left unset for a group, which has children and no physical type.
  std::optional<int> type;
  int typeLength = 0;
  std::optional<int> repetition;  // 0 required, 1 optional, 2 repeated
  // The schema is a flat list in depth-first order, and these counts are what turn it back into a
  // tree.
  int numChildren = 0;
  std::optional<int> convertedType;
  int scale = 0;
  int precision = 0;
  // Writes the element's logical type (field 10) when set.
  std::string logicalType;  // raw Thrift bytes of the LogicalType union's body
};

struct Page {
  int type = 0;  // 0 data page V1, 2 dictionary page, 3 data page V2
  int numValues = 0;
  int encoding = 0;
  int defEncoding = 3;
  int repEncoding = 3;
  // V2
  int numNulls = 0;
  // From here to isCompressed the values go only into a V2 header. The level lengths are in bytes
  // and are not checked against the payload.
  int numRows = 0;
  int defLength = 0;
  int repLength = 0;
  std::optional<bool> isCompressed;
  // Sizes as declared; -1: the real ones.
  std::int64_t uncompressedSize = -1;
  std::int64_t compressedSize = -1;
  // Only its size is used, so a page that leaves it empty and sets no uncompressedSize declares 0
  // bytes.
  Bytes rawSize;   // the bytes before compression (for the declared size)
  Bytes payload;   // the bytes as stored
  Bytes headerExtra;  // written into the header as an unknown field 20
};

struct Chunk {
  int type = 1;
  int codec = 0;
  // The column's name parts from below the root down to the leaf.
  std::vector<std::string> path;
  std::int64_t numValues = 0;
  std::vector<Page> pages;
  // Overrides of what the metadata says.
  std::optional<std::int64_t> totalCompressedSize;
  std::optional<std::int64_t> dataPageOffset;
};

struct RowGroupSpec {
  // Written as given, without comparison to the values in the chunks.
  std::int64_t numRows = 0;
  std::vector<Chunk> chunks;
};

inline Bytes PageHeaderBytes(const Page& p) {
  ThriftWriter w;
  // The declared sizes can be made to disagree with the stored bytes, which are not changed by
  // them.
  std::int64_t unc = p.uncompressedSize >= 0 ? p.uncompressedSize : static_cast<std::int64_t>(p.rawSize.size());
  std::int64_t comp = p.compressedSize >= 0 ? p.compressedSize : static_cast<std::int64_t>(p.payload.size());
  w.I32(1, p.type);
  w.I32(2, unc);
  w.I32(3, comp);
  // Each page type has its header in a field of its own. A type other than these three gets no
  // such structure, which still makes a well-formed Thrift header.
  if (p.type == 0) {
    w.BeginStruct(5);
    w.I32(1, p.numValues);
    w.I32(2, p.encoding);
    w.I32(3, p.defEncoding);
    w.I32(4, p.repEncoding);
    w.EndStruct();
  } else if (p.type == 2) {
    w.BeginStruct(7);
    w.I32(1, p.numValues);
    w.I32(2, p.encoding);
    w.EndStruct();
  } else if (p.type == 3) {
    w.BeginStruct(8);
    w.I32(1, p.numValues);
    w.I32(2, p.numNulls);
    w.I32(3, p.numRows);
    w.I32(4, p.encoding);
    w.I32(5, p.defLength);
    w.I32(6, p.repLength);
    // When unset the field is left out altogether, which differs from writing false.
    if (p.isCompressed) w.Bool(7, *p.isCompressed);
    w.EndStruct();
  }
  if (!p.headerExtra.empty()) w.Binary(20, p.headerExtra);
  w.Stop();
  return w.Out();
}

struct FileSpec {
  std::vector<SchemaElem> schema;  // the root first
  std::vector<RowGroupSpec> rowGroups;
  std::optional<std::int64_t> numRows;  // default: the sum of the row groups
  bool encryptionAlgorithm = false;     // names one in the footer
};

// chunkPos[g][c] holds the start and the size in bytes of chunk c of row group g, so it must have
// the same shape as f.rowGroups.
inline Bytes FileMetaDataBytes(const FileSpec& f, const std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>>& chunkPos) {
  ThriftWriter w;
  w.I32(1, 1);
  w.BeginList(2, ThriftWriter::TSTRUCT, f.schema.size());
  for (const SchemaElem& e : f.schema) {
    w.BeginElement();
    // Unset and zero members are left out of the element, so a scale of 0 cannot be written
    // explicitly.
    if (e.type) w.I32(1, *e.type);
    if (e.typeLength) w.I32(2, e.typeLength);
    if (e.repetition) w.I32(3, *e.repetition);
    w.Binary(4, e.name);
    if (e.numChildren) w.I32(5, e.numChildren);
    if (e.convertedType) w.I32(6, *e.convertedType);
    if (e.scale) w.I32(7, e.scale);
    if (e.precision) w.I32(8, e.precision);
    if (!e.logicalType.empty()) {
      // Only the header is written here and no id is put on the stack. The raw body must therefore
      // bring the zero byte that ends the union, as LogicalTimestamp's does.
      w.FieldHeader(10, ThriftWriter::TSTRUCT);
      w.Raw(e.logicalType);
    }
    w.EndElement();
  }
  std::int64_t total = 0;
  for (const auto& g : f.rowGroups) total += g.numRows;
  w.I64(3, f.numRows.value_or(total));
  w.BeginList(4, ThriftWriter::TSTRUCT, f.rowGroups.size());
  for (std::size_t g = 0; g < f.rowGroups.size(); ++g) {
    const RowGroupSpec& rg = f.rowGroups[g];
    w.BeginElement();
    w.BeginList(1, ThriftWriter::TSTRUCT, rg.chunks.size());
    for (std::size_t c = 0; c < rg.chunks.size(); ++c) {
      const Chunk& ch = rg.chunks[c];
      auto [start, size] = chunkPos[g][c];
      w.BeginElement();
      w.I64(2, start);
      w.BeginStruct(3);
      w.I32(1, ch.type);
      w.BeginList(2, ThriftWriter::TI32, 1);
      w.ListI32(0);
      w.BeginList(3, ThriftWriter::TBINARY, ch.path.size());
      for (const std::string& p : ch.path) w.ListBinary(p);
      w.I32(4, ch.codec);
      w.I64(5, ch.numValues);
      w.I64(6, size);
      // The override changes only what the footer claims; the chunk's pages stay where BuildFile
      // put them.
      w.I64(7, ch.totalCompressedSize.value_or(size));
      // By default this is where the first page's header begins.
      w.I64(9, ch.dataPageOffset.value_or(start));
      w.EndStruct();
      w.EndElement();
    }
    w.I64(2, 0);
    w.I64(3, rg.numRows);
    w.EndElement();
  }
  if (f.encryptionAlgorithm) {
    // The field is a union with its first member set to an empty structure. No page is encrypted
    // by it.
    w.BeginStruct(8);
    w.EmptyStruct(1);
    w.EndStruct();
  }
  w.Stop();
  return w.Out();
}

// Writes the pages first and notes where each chunk lands, since the footer has to name those
// positions. The footer's length comes after the footer, so a reader can find it from the end of
// the file.
inline Bytes BuildFile(const FileSpec& f) {
  Bytes out = "PAR1";
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> pos;
  for (const RowGroupSpec& g : f.rowGroups) {
    pos.emplace_back();
    for (const Chunk& c : g.chunks) {
      // The offset counts from the start of the file, opening marker included. A first chunk with
      // a 20-byte header and a 30-byte payload is recorded as start 4, size 50.
      std::int64_t start = static_cast<std::int64_t>(out.size());
      for (const Page& p : c.pages) out += PageHeaderBytes(p) + p.payload;
      pos.back().emplace_back(start, static_cast<std::int64_t>(out.size()) - start);
    }
  }
  Bytes meta = FileMetaDataBytes(f, pos);
  out += meta;
  AppendLE32(out, static_cast<std::uint32_t>(meta.size()));
  out += "PAR1";
  return out;
}

// Logical-type union bodies (the structure after its field header).
inline std::string LogicalTimestamp(int unitField, bool utc) {
  // With unitField 1 and utc true the bytes are 8c 11 1c 1c 00 00 00 00. The zeros end, in turn,
  // the empty unit, the unit union, the timestamp and the whole union.
  ThriftWriter w;
  w.BeginStruct(8);
  w.Bool(1, utc);
  w.BeginStruct(2);
  w.EmptyStruct(unitField);
  w.EndStruct();
  w.EndStruct();
  w.Stop();
  return w.Out();
}

}  // namespace parquet_test
