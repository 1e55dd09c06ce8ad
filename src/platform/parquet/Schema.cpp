/*
 * Turns the footer's flat list of schema elements into a tree of nodes and a list of leaf columns,
 * and finds leaf columns by path. Build resets the output and a shared cursor, next_, then calls
 * build on the root; each call takes one element and recurses for its children, so the list is
 * consumed in depth-first order. Levels are passed down from parent to child, and leaves are
 * numbered in the order they are met. Nodes and columns point into the node array, which must
 * therefore keep its size once it is set. Elements without a logical type get one from their
 * legacy annotation through fromConverted.
 */
#include "platform/parquet/Schema.h"

#include "platform/Format.h"

namespace qm::parquet {

namespace {

// The logical type a legacy converted type stands for.
LogicalType fromConverted(ConvertedType ct, const detail::SchemaElement& e) {
  LogicalType lt;
  lt.fromConvertedType = true;
  // Uint16, for instance, gives a bitWidth of 16 with isSigned false.
  auto integer = [&](int bits, bool isSigned) {
    lt.kind = LogicalKind::Integer;
    lt.bitWidth = static_cast<std::int8_t>(bits);
    lt.isSigned = isSigned;
  };
  auto timeLike = [&](LogicalKind k, TimeUnit u) {
    lt.kind = k;
    lt.unit = u;
    // The legacy annotations have no flag for local time, so each of these times and timestamps is
    // reported as adjusted to UTC.
    lt.adjustedToUtc = true;
  };
  switch (ct) {
    case ConvertedType::Utf8: lt.kind = LogicalKind::String; break;
    case ConvertedType::Map: lt.kind = LogicalKind::Map; break;
    case ConvertedType::List: lt.kind = LogicalKind::List; break;
    case ConvertedType::Enum: lt.kind = LogicalKind::Enum; break;
    case ConvertedType::Decimal:
      lt.kind = LogicalKind::Decimal;
      lt.precision = e.precision;
      lt.scale = e.scale;
      break;
    case ConvertedType::Date: lt.kind = LogicalKind::Date; break;
    case ConvertedType::TimeMillis: timeLike(LogicalKind::Time, TimeUnit::Millis); break;
    case ConvertedType::TimeMicros: timeLike(LogicalKind::Time, TimeUnit::Micros); break;
    case ConvertedType::TimestampMillis: timeLike(LogicalKind::Timestamp, TimeUnit::Millis); break;
    case ConvertedType::TimestampMicros: timeLike(LogicalKind::Timestamp, TimeUnit::Micros); break;
    case ConvertedType::Uint8: integer(8, false); break;
    case ConvertedType::Uint16: integer(16, false); break;
    case ConvertedType::Uint32: integer(32, false); break;
    case ConvertedType::Uint64: integer(64, false); break;
    case ConvertedType::Int8: integer(8, true); break;
    case ConvertedType::Int16: integer(16, true); break;
    case ConvertedType::Int32: integer(32, true); break;
    case ConvertedType::Int64: integer(64, true); break;
    case ConvertedType::Json: lt.kind = LogicalKind::Json; break;
    case ConvertedType::Bson: lt.kind = LogicalKind::Bson; break;
    // Replacing the whole value also takes back fromConvertedType, set at the top, so the result
    // is the same as for an element with no annotation.
    default: lt = LogicalType{}; break;  // MAP_KEY_VALUE and INTERVAL have no logical type
  }
  return lt;
}

}  // namespace

// A failed build leaves the output partly filled, so it must not be used after an error.
Error SchemaBuilder::Build(const std::vector<detail::SchemaElement>& elements, Schema& out) {
  if (elements.empty()) return Error::New("parquet: the schema is empty");
  elements_ = &elements;
  out_ = &out;
  out.nodes_.clear();
  out.columns_.clear();
  out.nodes_.resize(elements.size());  // never resized again: nodes point at each other
  next_ = 0;
  std::vector<std::string> path;
  if (Error e = build(nullptr, 0, path)) return e;
  // A root with two leaf children uses three elements. If the list has five, next_ stops at 3 and
  // the error reports 2.
  if (next_ != elements.size()) {
    return Error::New(Sprintf("parquet: the schema has %d elements outside its tree", elements.size() - next_));
  }
  return {};
}

// Builds the subtree that starts at next_. path holds the names of the enclosing groups and is
// restored on success; after an error it is not, as the whole build is given up. For root (2
// children), a, b (1 child), c, leaf 0 has the path a and leaf 1 the path b, c.
Error SchemaBuilder::build(SchemaNode* parent, int depth, std::vector<std::string>& path) {
  // The root has depth 0. The bound keeps a hostile or damaged footer from exhausting the stack
  // through recursion.
  if (depth > MAX_DEPTH) return Error::New(Sprintf("parquet: the schema nests deeper than %d levels", MAX_DEPTH));
  if (next_ >= elements_->size()) return Error::New("parquet: the schema ends inside a group");
  std::size_t index = next_++;
  const detail::SchemaElement& e = (*elements_)[index];
  SchemaNode& node = out_->nodes_[index];
  node.name = e.name;
  node.parent = parent;
  if (parent != nullptr) {
    std::int32_t rep = e.repetition.value_or(0);
    if (rep < 0 || rep > 2) return Error::New(Sprintf("parquet: schema element %q has an unknown repetition %d", e.name, rep));
    node.repetition = static_cast<Repetition>(rep);
    // Optional and repeated nodes raise the definition level, repeated ones the repetition level
    // too. An optional list, its repeated group and an optional element get definition levels 1,
    // 2, 3 and repetition levels 0, 1, 1.
    node.definitionLevel = parent->definitionLevel;
    node.repetitionLevel = parent->repetitionLevel;
    if (node.repetition != Repetition::Required) ++node.definitionLevel;
    if (node.repetition == Repetition::Repeated) ++node.repetitionLevel;
  }
  // A number outside the known range is not an error; the node keeps ConvertedType::None.
  if (e.convertedType && *e.convertedType >= 0 && *e.convertedType <= 21) {
    node.convertedType = static_cast<ConvertedType>(*e.convertedType);
  }
  node.precision = e.precision;
  node.scale = e.scale;
  node.hasFieldId = e.fieldId.has_value();
  node.fieldId = e.fieldId.value_or(0);
  // Any logical type except None wins, including Other, so an annotation the reader does not know
  // is not replaced by the legacy one.
  if (e.hasLogicalType && e.logicalType.kind != LogicalKind::None) {
    node.logicalType = e.logicalType;
  } else if (node.convertedType != ConvertedType::None) {
    node.logicalType = fromConverted(node.convertedType, e);
  }

  std::int32_t children = e.numChildren.value_or(0);
  if (children < 0) return Error::New(Sprintf("parquet: schema element %q has %d children", e.name, children));
  // The root counts as a group even without children. Any other element without children is a leaf
  // and needs a physical type.
  bool isGroup = children > 0 || (parent == nullptr);
  if (!isGroup) {
    if (!e.type) return Error::New(Sprintf("parquet: schema element %q has neither a type nor children", e.name));
    if (*e.type < 0 || *e.type > 7) return Error::New(Sprintf("parquet: schema element %q has an unknown type %d", e.name, *e.type));
    node.isLeaf = true;
    node.physicalType = static_cast<PhysicalType>(*e.type);
    if (node.physicalType == PhysicalType::FixedLenByteArray) {
      if (e.typeLength <= 0) {
        return Error::New(Sprintf("parquet: fixed-length column %q declares a length of %d", e.name, e.typeLength));
      }
      node.typeLength = e.typeLength;
    }
    node.leafIndex = static_cast<std::int32_t>(out_->columns_.size());
    // The leaf's own name is on the path just long enough to be copied into the column.
    path.push_back(node.name);
    LeafColumn col;
    col.index = node.leafIndex;
    col.path = path;
    col.maxDefinitionLevel = node.definitionLevel;
    col.maxRepetitionLevel = node.repetitionLevel;
    col.node = &node;
    out_->columns_.push_back(std::move(col));
    path.pop_back();
    return {};
  }
  // Each child takes one element at least: a count beyond the elements left is false.
  if (static_cast<std::size_t>(children) > elements_->size() - next_) {
    return Error::New(Sprintf("parquet: schema element %q declares %d children but %d elements follow", e.name,
                              children, elements_->size() - next_));
  }
  // The root's name is left out, so paths begin at the first field.
  if (parent != nullptr) path.push_back(node.name);
  node.children.reserve(static_cast<std::size_t>(children));
  for (std::int32_t i = 0; i < children; ++i) {
    // Remembered beforehand because the call moves next_ past the child's whole subtree, not just
    // past the child.
    std::size_t childIndex = next_;
    if (Error err = build(&node, depth + 1, path)) return err;
    node.children.push_back(&out_->nodes_[childIndex]);
  }
  if (parent != nullptr) path.pop_back();
  return {};
}

// Compares every leaf in turn and returns the first match. The path of a group gives null, as does
// an empty path, since each leaf has at least one name. The pointer is into the schema and lives
// as long as it does.
const LeafColumn* Schema::Lookup(std::span<const std::string_view> path) const {
  for (const LeafColumn& c : columns_) {
    if (c.path.size() != path.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < path.size() && same; ++i) same = c.path[i] == path[i];
    if (same) return &c;
  }
  return nullptr;
}

std::string_view PhysicalTypeName(PhysicalType t) {
  switch (t) {
    case PhysicalType::Boolean: return "BOOLEAN";
    case PhysicalType::Int32: return "INT32";
    case PhysicalType::Int64: return "INT64";
    case PhysicalType::Int96: return "INT96";
    case PhysicalType::Float: return "FLOAT";
    case PhysicalType::Double: return "DOUBLE";
    case PhysicalType::ByteArray: return "BYTE_ARRAY";
    case PhysicalType::FixedLenByteArray: return "FIXED_LEN_BYTE_ARRAY";
  }
  // Reached only by a value cast from a number that has no enumerator.
  return "unknown";
}

std::string_view LogicalKindName(LogicalKind k) {
  switch (k) {
    case LogicalKind::None: return "NONE";
    case LogicalKind::String: return "STRING";
    case LogicalKind::Map: return "MAP";
    case LogicalKind::List: return "LIST";
    case LogicalKind::Enum: return "ENUM";
    case LogicalKind::Decimal: return "DECIMAL";
    case LogicalKind::Date: return "DATE";
    case LogicalKind::Time: return "TIME";
    case LogicalKind::Timestamp: return "TIMESTAMP";
    case LogicalKind::Integer: return "INTEGER";
    case LogicalKind::Unknown: return "UNKNOWN";
    case LogicalKind::Json: return "JSON";
    case LogicalKind::Bson: return "BSON";
    case LogicalKind::Uuid: return "UUID";
    case LogicalKind::Float16: return "FLOAT16";
    case LogicalKind::Variant: return "VARIANT";
    case LogicalKind::Geometry: return "GEOMETRY";
    case LogicalKind::Geography: return "GEOGRAPHY";
    case LogicalKind::Other: return "OTHER";
  }
  // Lower case sets a number without an enumerator apart from LogicalKind::Unknown, which gives
  // "UNKNOWN".
  return "unknown";
}

}  // namespace qm::parquet
