/*
 * Turns the Thrift compact bytes of Parquet file metadata and page headers into plain structures.
 * Both entry points wrap the bytes in a CompactReader and walk them with readStruct, which hands
 * each field to a lambda and skips those it declines. The smaller readers return no error: they
 * record a failure in the shared reader through Fail and carry on with a value such as 0 or false,
 * and the entry points turn it into an Error at the end. Unknown fields are passed over, while the
 * absence of certain required ones is refused.
 */
#include "platform/parquet/Metadata.h"

#include "platform/Format.h"

namespace qm::parquet::detail {

using thrift::CompactReader;
using thrift::Type;

namespace {

// A field of another type than the one its id has is not the field we know:
// the input is refused.
bool expect(CompactReader& r, Type actual, Type wanted) {
  if (actual == wanted) return true;
  r.Fail("Thrift field of an unexpected type");
  return false;
}

// Integers are taken in any of the integer types, as long as the value fits:
// writers differ in the width they give a field (an i8 written as i32).
std::int64_t readInteger(CompactReader& r, Type t) {
  switch (t) {
    case Type::Byte: return r.ReadByte();
    case Type::I16:
    case Type::I32:
    case Type::I64: return r.ReadI64();  // the same zigzag varint
    default:
      r.Fail("Thrift field of an unexpected type");
      return 0;
  }
}
std::int32_t readI32(CompactReader& r, Type t) {
  std::int64_t v = readInteger(r, t);
  // The value is refused instead of narrowed: 2^32 + 1 would otherwise arrive as 1.
  if (v < INT32_MIN || v > INT32_MAX) {
    r.Fail("Thrift i32 out of range");
    return 0;
  }
  return static_cast<std::int32_t>(v);
}
std::int64_t readI64(CompactReader& r, Type t) { return readInteger(r, t); }
bool readBool(CompactReader& r, Type t) {
  // A compact boolean field carries its value in the type code, so no further bytes are read.
  if (t == Type::True || t == Type::False) return CompactReader::BoolOfField(t);
  r.Fail("Thrift field of an unexpected type");
  return false;
}

// Walks a structure whose fields are all skipped except through `onField`,
// which answers false for a field it did not take.
template <class F>
void readStruct(CompactReader& r, F&& onField) {
  // onField must answer true exactly when it has consumed the value. False after reading, or true
  // without reading, would put the following fields on the wrong bytes. Nested calls share one
  // reader, so an inner structure must be walked to its end before the outer one goes on.
  r.BeginStruct();
  std::int16_t id;
  Type t;
  while (r.NextField(id, t)) {
    if (!onField(id, t)) r.Skip(t);
  }
  r.EndStruct();
}

// A union of empty structures (or of structures we only skip): the id of
// the member that is set, 0 when none.
std::int16_t readUnionTag(CompactReader& r, Type t) {
  if (!expect(r, t, Type::Struct)) return 0;
  std::int16_t tag = 0;
  readStruct(r, [&](std::int16_t id, Type ft) {
    // The first member wins; later ones are still stepped over to keep the position right.
    if (tag == 0) tag = id;
    r.Skip(ft);
    return true;
  });
  return tag;
}

// Tag 0 and unknown tags both become None, so an unfamiliar unit does not fail the parse.
TimeUnit readTimeUnit(CompactReader& r, Type t) {
  switch (readUnionTag(r, t)) {
    case 1:
      return TimeUnit::Millis;
    case 2:
      return TimeUnit::Micros;
    case 3:
      return TimeUnit::Nanos;
    default:
      return TimeUnit::None;
  }
}

// Serves Time and Timestamp alike, as both have these two fields. The caller has already set the
// kind; an absent field leaves lt as it was.
void readTimeType(CompactReader& r, Type t, LogicalType& lt) {
  if (!expect(r, t, Type::Struct)) return;
  readStruct(r, [&](std::int16_t id, Type ft) {
    if (id == 1) {
      lt.adjustedToUtc = readBool(r, ft);
    } else if (id == 2) {
      lt.unit = readTimeUnit(r, ft);
    } else {
      return false;
    }
    return true;
  });
}

// The kind doubles as the mark that a member was seen, so an unknown id becomes Other instead of
// staying None. Cases that break reach the final `return false` and have their structure skipped;
// those that read it themselves return true.
void readLogicalType(CompactReader& r, Type t, LogicalType& lt) {
  if (!expect(r, t, Type::Struct)) return;
  readStruct(r, [&](std::int16_t id, Type ft) {
    if (lt.kind != LogicalKind::None) return false;  // a union has one member; later ones are ignored
    switch (id) {
      case 1: lt.kind = LogicalKind::String; break;
      case 2: lt.kind = LogicalKind::Map; break;
      case 3: lt.kind = LogicalKind::List; break;
      case 4: lt.kind = LogicalKind::Enum; break;
      case 5:
        lt.kind = LogicalKind::Decimal;
        // The reader has already failed here, so true is answered without consuming the value.
        if (!expect(r, ft, Type::Struct)) return true;
        readStruct(r, [&](std::int16_t fid, Type dt) {
          if (fid == 1) {
            lt.scale = readI32(r, dt);
          } else if (fid == 2) {
            lt.precision = readI32(r, dt);
          } else {
            return false;
          }
          return true;
        });
        return true;
      case 6: lt.kind = LogicalKind::Date; break;
      case 7:
        lt.kind = LogicalKind::Time;
        readTimeType(r, ft, lt);
        return true;
      case 8:
        lt.kind = LogicalKind::Timestamp;
        readTimeType(r, ft, lt);
        return true;
      case 10:
        lt.kind = LogicalKind::Integer;
        if (!expect(r, ft, Type::Struct)) return true;
        readStruct(r, [&](std::int16_t fid, Type it) {
          if (fid == 1) {
            std::int64_t w = readInteger(r, it);
            // Checked because the cast alone would turn 300 into 44.
            if (w < INT8_MIN || w > INT8_MAX) r.Fail("Thrift i8 out of range");
            lt.bitWidth = static_cast<std::int8_t>(w);
          } else if (fid == 2) {
            lt.isSigned = readBool(r, it);
          } else {
            return false;
          }
          return true;
        });
        return true;
      case 11: lt.kind = LogicalKind::Unknown; break;
      case 12: lt.kind = LogicalKind::Json; break;
      case 13: lt.kind = LogicalKind::Bson; break;
      case 14: lt.kind = LogicalKind::Uuid; break;
      case 15: lt.kind = LogicalKind::Float16; break;
      case 16: lt.kind = LogicalKind::Variant; break;
      case 17: lt.kind = LogicalKind::Geometry; break;
      case 18: lt.kind = LogicalKind::Geography; break;
      default: lt.kind = LogicalKind::Other; break;
    }
    return false;  // the member's own structure is skipped
  });
}

// Only the name is required: a group has no physical type and a leaf has no children, so those
// fields may be absent and keep their initial values.
void readSchemaElement(CompactReader& r, SchemaElement& e) {
  readStruct(r, [&](std::int16_t id, Type t) {
    switch (id) {
      case 1: e.type = readI32(r, t); return true;
      case 2: e.typeLength = readI32(r, t); return true;
      case 3: e.repetition = readI32(r, t); return true;
      case 4:
        if (expect(r, t, Type::Binary)) e.name = std::string(r.ReadBinary());
        e.hasName = true;
        return true;
      case 5: e.numChildren = readI32(r, t); return true;
      case 6: e.convertedType = readI32(r, t); return true;
      case 7: e.scale = readI32(r, t); return true;
      case 8: e.precision = readI32(r, t); return true;
      case 9: e.fieldId = readI32(r, t); return true;
      case 10:
        // Stays true even when the union is empty and the kind remains None.
        e.hasLogicalType = true;
        readLogicalType(r, t, e.logicalType);
        return true;
      default: return false;
    }
  });
  // An earlier failure is left alone, so the missing name is not reported on top of it.
  if (!r.Failed() && !e.hasName) r.Fail("schema element without a name");
}

// Presence is kept in flags because 0 is a real value for some fields, such as codec 0 for
// uncompressed data. The dictionary offset may be absent, as a chunk need not have a dictionary.
void readColumnMetaData(CompactReader& r, ColumnMetaData& m) {
  bool hasType = false, hasCodec = false, hasPath = false, hasOffset = false, hasSize = false;
  readStruct(r, [&](std::int16_t id, Type t) {
    switch (id) {
      case 1: m.type = readI32(r, t); hasType = true; return true;
      case 3: {
        if (!expect(r, t, Type::List)) return true;
        Type et;
        std::uint32_t n = r.ReadListHeader(et);
        // An empty list is accepted whatever element type it names.
        if (n > 0 && et != Type::Binary) {
          r.Fail("Thrift list of an unexpected type");
          return true;
        }
        // The count comes from the input and may far exceed the data, so the loop also ends at the
        // first failure.
        for (std::uint32_t i = 0; i < n && !r.Failed(); ++i) m.pathInSchema.emplace_back(r.ReadBinary());
        hasPath = true;
        return true;
      }
      case 4: m.codec = readI32(r, t); hasCodec = true; return true;
      case 5: m.numValues = readI64(r, t); return true;
      case 6: m.totalUncompressedSize = readI64(r, t); return true;
      case 7: m.totalCompressedSize = readI64(r, t); hasSize = true; return true;
      case 9: m.dataPageOffset = readI64(r, t); hasOffset = true; return true;
      case 11: m.dictionaryPageOffset = readI64(r, t); return true;
      default: return false;
    }
  });
  if (!r.Failed() && !(hasType && hasCodec && hasPath && hasOffset && hasSize)) {
    r.Fail("column metadata without its type, codec, path, size or data page offset");
  }
}

// Records what it saw and demands no field: hasMetaData, hasFilePath and encrypted are left for
// the caller to judge.
void readColumnChunk(CompactReader& r, ColumnChunk& c) {
  readStruct(r, [&](std::int16_t id, Type t) {
    switch (id) {
      // Only the presence is noted; answering false lets readStruct step over the value. The
      // encryption fields below work the same way.
      case 1: c.hasFilePath = true; return false;
      case 3:
        if (expect(r, t, Type::Struct)) {
          c.hasMetaData = true;
          readColumnMetaData(r, c.metaData);
        }
        return true;
      case 8:
      case 9: c.encrypted = true; return false;
      default: return false;
    }
  });
}

// Reads a list of structures, one at a time; each element takes at least a
// byte, so the vector never outgrows the input.
template <class T, class F>
void readStructList(CompactReader& r, Type t, std::vector<T>& out, F&& readOne) {
  if (!expect(r, t, Type::List)) return;
  Type et;
  std::uint32_t n = r.ReadListHeader(et);
  if (n > 0 && et != Type::Struct) {
    r.Fail("Thrift list of an unexpected type");
    return;
  }
  for (std::uint32_t i = 0; i < n && !r.Failed(); ++i) {
    // The element is filled in place through a reference, so readOne must not add to `out`. After
    // a failure the half-filled last element stays in the vector.
    out.emplace_back();
    readOne(r, out.back());
  }
}

// A column list that is present but empty passes; only its absence is an error.
void readRowGroup(CompactReader& r, RowGroup& g) {
  bool hasColumns = false, hasRows = false;
  readStruct(r, [&](std::int16_t id, Type t) {
    switch (id) {
      case 1:
        hasColumns = true;
        readStructList(r, t, g.columns, readColumnChunk);
        return true;
      case 3: g.numRows = readI64(r, t); hasRows = true; return true;
      default: return false;
    }
  });
  if (!r.Failed() && !(hasColumns && hasRows)) r.Fail("row group without its columns or row count");
}

// Use it only on a reader that has failed, since the message ends with that reader's error text.
Error thriftError(const CompactReader& r, std::string_view what) {
  return Error::New(Sprintf("parquet: malformed %s: %s", what, r.ErrorText()));
}

}  // namespace

// Fills `out` as it goes, so after an error its contents are incomplete. Row groups lead to column
// chunks and those to column metadata, all read in one pass over the same reader. An empty schema
// or row group list passes, as only presence is checked.
Error ParseFileMetaData(const std::uint8_t* data, std::size_t size, FileMetaData& out) {
  CompactReader r(data, size);
  bool hasSchema = false, hasRows = false, hasGroups = false;
  readStruct(r, [&](std::int16_t id, Type t) {
    switch (id) {
      case 1: out.version = readI32(r, t); return true;
      case 2:
        hasSchema = true;
        readStructList(r, t, out.schema, readSchemaElement);
        return true;
      case 3: out.numRows = readI64(r, t); hasRows = true; return true;
      case 4:
        hasGroups = true;
        readStructList(r, t, out.rowGroups, readRowGroup);
        return true;
      case 8: out.encrypted = true; return false;
      default: return false;
    }
  });
  // The reader is asked first, because after a failure a flag may be unset merely because the walk
  // ended early.
  if (r.Failed()) return thriftError(r, "file metadata");
  if (!hasSchema || !hasRows || !hasGroups) {
    return Error::New("parquet: malformed file metadata: the schema, row count or row groups are missing");
  }
  return {};
}

// Reads one header from the front of a buffer that may hold more. `used` is set only on success
// and gives the header's length, so the page body starts there. The parts for each kind of page
// are marked by has flags and are not compared with out.type here.
Error ParsePageHeader(const std::uint8_t* data, std::size_t size, PageHeader& out, std::size_t& used,
                      bool& truncated) {
  CompactReader r(data, size);
  bool hasType = false;
  int sizes = 0;
  readStruct(r, [&](std::int16_t id, Type t) {
    switch (id) {
      case 1: out.type = readI32(r, t); hasType = true; return true;
      case 2: out.uncompressedPageSize = readI32(r, t); ++sizes; return true;
      case 3: out.compressedPageSize = readI32(r, t); ++sizes; return true;
      case 5:
        if (!expect(r, t, Type::Struct)) return true;
        out.hasDataPage = true;
        readStruct(r, [&](std::int16_t fid, Type ft) {
          switch (fid) {
            case 1: out.dataPage.numValues = readI32(r, ft); return true;
            case 2: out.dataPage.encoding = readI32(r, ft); return true;
            case 3: out.dataPage.definitionLevelEncoding = readI32(r, ft); return true;
            case 4: out.dataPage.repetitionLevelEncoding = readI32(r, ft); return true;
            default: return false;
          }
        });
        return true;
      case 7:
        if (!expect(r, t, Type::Struct)) return true;
        out.hasDictionaryPage = true;
        readStruct(r, [&](std::int16_t fid, Type ft) {
          switch (fid) {
            case 1: out.dictionaryPage.numValues = readI32(r, ft); return true;
            case 2: out.dictionaryPage.encoding = readI32(r, ft); return true;
            default: return false;
          }
        });
        return true;
      case 8:
        if (!expect(r, t, Type::Struct)) return true;
        out.hasDataPageV2 = true;
        readStruct(r, [&](std::int16_t fid, Type ft) {
          auto& h = out.dataPageV2;
          switch (fid) {
            case 1: h.numValues = readI32(r, ft); return true;
            case 2: h.numNulls = readI32(r, ft); return true;
            case 3: h.numRows = readI32(r, ft); return true;
            case 4: h.encoding = readI32(r, ft); return true;
            case 5: h.definitionLevelsByteLength = readI32(r, ft); return true;
            case 6: h.repetitionLevelsByteLength = readI32(r, ft); return true;
            // When this optional field is absent, isCompressed keeps its initial value.
            case 7: h.isCompressed = readBool(r, ft); return true;
            default: return false;
          }
        });
        return true;
      default: return false;
    }
  });
  // Set before the error return, so a caller can tell a header cut off by the end of the buffer
  // from a malformed one and try again with more bytes.
  truncated = r.Truncated();
  if (r.Failed()) return thriftError(r, "page header");
  if (!hasType || sizes != 2) return Error::New("parquet: malformed page header: its type or sizes are missing");
  used = r.Position();
  return {};
}

}  // namespace qm::parquet::detail
