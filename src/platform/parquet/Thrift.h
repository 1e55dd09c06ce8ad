// A reader of the Thrift compact protocol, as Parquet stores its footer and
// page headers. It reads from one byte range and never past it.
//
// Errors are sticky: the first problem (data cut short, a malformed number,
// a count larger than the bytes left, nesting too deep) is remembered, every
// later read returns zero or empty, NextField answers false, and the caller
// checks Failed() once it has walked its structure. So a walk over a
// malformed input always ends, and ends quickly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::parquet::thrift {

// Compact-protocol type codes of fields and list elements.
enum class Type : std::uint8_t {
  Stop = 0,
  True = 1,  // a boolean field whose value is true (as an element type: any boolean)
  False = 2,
  Byte = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
  Uuid = 13,
};

class CompactReader {
 public:
  // Structures may nest this deep (the Parquet footer needs about six).
  static constexpr int MAX_DEPTH = 32;

  CompactReader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size), begin_(data) {}

  bool Failed() const { return !error_.empty(); }
  // Why the input was refused; empty while it has not been.
  const std::string& ErrorText() const { return error_; }
  // Bytes consumed so far.
  std::size_t Position() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t Remaining() const { return static_cast<std::size_t>(end_ - p_); }
  // True when the input ended before the structure did (more bytes may help).
  bool Truncated() const { return truncated_; }

  // Structures: Begin, then NextField until it answers false (the field
  // stop, or a failure), reading or skipping each field, then End.
  void BeginStruct();
  bool NextField(std::int16_t& id, Type& type);
  void EndStruct();

  // Field values. A boolean field carries its value in its type.
  static bool BoolOfField(Type fieldType) { return fieldType == Type::True; }
  bool ReadBoolElement();
  std::int8_t ReadByte();
  std::int16_t ReadI16();
  std::int32_t ReadI32();
  std::int64_t ReadI64();
  double ReadDouble();
  // A view into the input; valid while the input is.
  std::string_view ReadBinary();
  // A list or set header: the element type and count. The count is at most
  // the bytes left (every element takes at least one byte).
  std::uint32_t ReadListHeader(Type& elementType);
  // Skips one value of this type, structures and containers included.
  void Skip(Type type);

  // Marks the input as refused (first reason wins).
  void Fail(std::string_view why);

 private:
  std::uint64_t readVarint();
  void skipValue(Type type, int depth);
  void cutShort();

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const std::uint8_t* begin_;
  std::int16_t lastField_ = 0;
  std::int16_t fieldStack_[MAX_DEPTH + 1] = {};
  int depth_ = 0;
  bool truncated_ = false;
  std::string error_;
};

}  // namespace qm::parquet::thrift
