/*
 * Decodes Thrift compact-protocol values by moving a single cursor over the input. Integers,
 * lengths, long list counts and explicit field ids go through readVarint, with unzigzag on top for
 * signed values. Field ids are stored as differences, so BeginStruct, NextField, EndStruct and
 * skipValue all keep lastField_ in step with the structure being read. A failure moves the cursor
 * to the end, where the reads that follow stop at their own bounds checks.
 */
#include "platform/parquet/Thrift.h"

#include <cstring>

namespace qm::parquet::thrift {

// The text doubles as the failure flag, since Failed() tests whether it is empty, so a reason must
// not be empty.
void CompactReader::Fail(std::string_view why) {
  if (error_.empty()) error_ = std::string(why);
  p_ = end_;
}

// Reads after a malformed value also end up here, because Fail has moved the cursor to the end.
// The flag is therefore set only while no error is recorded, and before Fail records one.
void CompactReader::cutShort() {
  if (error_.empty()) truncated_ = true;
  Fail("Thrift data ends inside a structure");
}

// Each byte gives seven bits, lowest group first, and its top bit says that another byte follows:
// 0xAC 0x02 gives 44 + (2 << 7) = 300.
std::uint64_t CompactReader::readVarint() {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p_ == end_) {
      cutShort();
      return 0;
    }
    std::uint8_t b = *p_++;
    // Nine bytes have filled 63 bits, so the tenth may add only its lowest bit.
    if (shift == 63 && (b & 0x7e) != 0) {
      Fail("Thrift varint overflows 64 bits");
      return 0;
    }
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  Fail("Thrift varint longer than 10 bytes");
  return 0;
}

// Zigzag puts the sign in bit 0, which keeps small negative numbers short: 0, 1, 2, 3 decode to 0,
// -1, 1, -2.
static std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

void CompactReader::BeginStruct() {
  if (depth_ >= MAX_DEPTH) {
    Fail("Thrift structures nested too deeply");
    return;
  }
  // Ids in the nested structure count from zero again, so the outer id is put aside for EndStruct
  // to restore.
  fieldStack_[depth_++] = lastField_;
  lastField_ = 0;
}

void CompactReader::EndStruct() {
  if (depth_ > 0) lastField_ = fieldStack_[--depth_];
}

bool CompactReader::NextField(std::int16_t& id, Type& type) {
  if (Failed()) return false;
  if (p_ == end_) {
    cutShort();
    return false;
  }
  std::uint8_t b = *p_++;
  type = static_cast<Type>(b & 0x0f);
  if (type == Type::Stop) return false;
  if (static_cast<std::uint8_t>(type) > static_cast<std::uint8_t>(Type::Uuid)) {
    Fail("Thrift field of unknown type");
    return false;
  }
  // The high four bits hold the distance from the previous id. After field 3, the byte 0x15 means
  // field 4 of type I32. A distance of zero means that the full id follows as a zigzag varint.
  std::uint8_t delta = b >> 4;
  if (delta != 0) {
    id = static_cast<std::int16_t>(lastField_ + delta);
  } else {
    std::int64_t v = unzigzag(readVarint());
    if (v < INT16_MIN || v > INT16_MAX) {
      Fail("Thrift field id out of range");
      return false;
    }
    id = static_cast<std::int16_t>(v);
  }
  // A failed readVarint returns 0, which passes the range check, so the failure is caught here
  // before lastField_ changes.
  if (Failed()) return false;
  lastField_ = id;
  return true;
}

bool CompactReader::ReadBoolElement() {
  if (p_ == end_) {
    cutShort();
    return false;
  }
  return *p_++ == 1;
}

std::int8_t CompactReader::ReadByte() {
  if (p_ == end_) {
    cutShort();
    return 0;
  }
  return static_cast<std::int8_t>(*p_++);
}

std::int16_t CompactReader::ReadI16() {
  std::int64_t v = unzigzag(readVarint());
  if (v < INT16_MIN || v > INT16_MAX) {
    Fail("Thrift i16 out of range");
    return 0;
  }
  return static_cast<std::int16_t>(v);
}

std::int32_t CompactReader::ReadI32() {
  std::int64_t v = unzigzag(readVarint());
  if (v < INT32_MIN || v > INT32_MAX) {
    Fail("Thrift i32 out of range");
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

std::int64_t CompactReader::ReadI64() { return unzigzag(readVarint()); }

double CompactReader::ReadDouble() {
  if (Remaining() < 8) {
    cutShort();
    return 0;
  }
  std::uint64_t bits = 0;
  // The bytes are stored lowest first. Building the number by shifts gives the same result
  // whatever the byte order of the host.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p_[i];
  p_ += 8;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::string_view CompactReader::ReadBinary() {
  std::uint64_t n = readVarint();
  if (Failed()) return {};
  // The length is compared at its full 64 bits, before it is narrowed or added to the pointer.
  if (n > Remaining()) {
    cutShort();
    return {};
  }
  std::string_view s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
  p_ += n;
  return s;
}

std::uint32_t CompactReader::ReadListHeader(Type& elementType) {
  if (p_ == end_) {
    cutShort();
    return 0;
  }
  std::uint8_t b = *p_++;
  elementType = static_cast<Type>(b & 0x0f);
  std::uint64_t n = b >> 4;
  // Counts up to 14 fit in the header byte, and 15 announces a varint: 0x35 is three I32 values,
  // while 0xF5 0x14 is twenty.
  if (n == 15) n = readVarint();
  if (Failed()) return 0;
  if (n > 0 && (elementType == Type::Stop || static_cast<std::uint8_t>(elementType) > static_cast<std::uint8_t>(Type::Uuid))) {
    Fail("Thrift list of unknown element type");
    return 0;
  }
  // Every element takes at least one byte, so a longer list cannot be whole.
  if (n > Remaining()) {
    cutShort();
    return 0;
  }
  return static_cast<std::uint32_t>(n);
}

// Starts from the current depth, so opened and skipped structures share one nesting limit.
void CompactReader::Skip(Type type) { skipValue(type, depth_); }

void CompactReader::skipValue(Type type, int depth) {
  if (Failed()) return;
  if (depth >= MAX_DEPTH) {
    Fail("Thrift structures nested too deeply");
    return;
  }
  switch (type) {
    case Type::True:
    case Type::False:
      return;  // a boolean field's value is its type; elements go through ReadBoolElement
    case Type::Byte:
      ReadByte();
      return;
    case Type::I16:
    case Type::I32:
    case Type::I64:
      readVarint();
      return;
    case Type::Double:
      ReadDouble();
      return;
    case Type::Binary:
      ReadBinary();
      return;
    case Type::Uuid:
      if (Remaining() < 16) {
        cutShort();
        return;
      }
      p_ += 16;
      return;
    case Type::List:
    case Type::Set: {
      Type et;
      std::uint32_t n = ReadListHeader(et);
      for (std::uint32_t i = 0; i < n && !Failed(); ++i) {
        // A boolean element occupies a byte, unlike a boolean field, for which skipValue consumes
        // nothing.
        if (et == Type::True || et == Type::False) {
          ReadBoolElement();
        } else {
          skipValue(et, depth + 1);
        }
      }
      return;
    }
    case Type::Map: {
      std::uint64_t n = readVarint();
      // An empty map is the count alone, with no type byte after it.
      if (n == 0 || Failed()) return;
      if (n > Remaining()) {
        cutShort();
        return;
      }
      if (p_ == end_) {
        cutShort();
        return;
      }
      std::uint8_t kv = *p_++;
      Type kt = static_cast<Type>(kv >> 4), vt = static_cast<Type>(kv & 0x0f);
      for (std::uint64_t i = 0; i < n && !Failed(); ++i) {
        for (Type t : {kt, vt}) {
          if (t == Type::True || t == Type::False) {
            ReadBoolElement();
          } else if (t == Type::Stop || static_cast<std::uint8_t>(t) > static_cast<std::uint8_t>(Type::Uuid)) {
            Fail("Thrift map of unknown element type");
          } else {
            skipValue(t, depth + 1);
          }
        }
      }
      return;
    }
    case Type::Struct: {
      // Field ids inside a skipped structure are read relative to each other
      // only, so the outer field id is kept aside.
      std::int16_t saved = lastField_;
      lastField_ = 0;
      std::int16_t id;
      Type ft;
      while (NextField(id, ft)) skipValue(ft, depth + 1);
      lastField_ = saved;
      return;
    }
    default:
      Fail("Thrift value of unknown type");
      return;
  }
}

}  // namespace qm::parquet::thrift
