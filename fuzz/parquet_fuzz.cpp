// Opens arbitrary bytes as a Parquet file, walks its schema and reads its
// rows: every malformed input must end in an error, within the reader's
// bounds, and every value it hands out must be consistent with the schema.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/parquet/Parquet.h"

using namespace qm::parquet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReaderOptions options;
  options.maxPageSize = 8 << 20;
  options.maxRowValues = 1 << 16;
  options.batchValues = 1 << 14;
  auto file = File::Open(std::make_shared<MemorySource>(std::span<const std::uint8_t>(data, size)), size, options);
  if (!file) return 0;
  const Schema& schema = file->GetSchema();
  for (const SchemaNode* field : schema.Fields()) {
    std::string_view path[3] = {field->name, "list", "element"};
    (void)schema.Lookup(std::span<const std::string_view>(path, field->isLeaf ? 1 : 3));
  }
  RowReader reader = file->NewRowReader();
  std::vector<Row> slots(128);
  std::size_t rows = 0;
  std::uint64_t sum = 0;
  for (int read = 0; read < 2000 && rows < 200000; ++read) {
    ReadResult r = reader.Read(slots);
    for (std::size_t i = 0; i < r.rows; ++i) {
      for (const Value& v : slots[i].values) {
        if (v.column < 0 || static_cast<std::size_t>(v.column) >= schema.NumColumns()) __builtin_trap();
        const LeafColumn& c = schema.Columns()[static_cast<std::size_t>(v.column)];
        if (v.definitionLevel > c.maxDefinitionLevel || v.repetitionLevel > c.maxRepetitionLevel) __builtin_trap();
        if (!v.IsNull() && v.definitionLevel != c.maxDefinitionLevel) __builtin_trap();
        if (v.kind == ValueKind::ByteArray || v.kind == ValueKind::FixedLenByteArray) {
          for (char ch : v.Bytes()) sum += static_cast<unsigned char>(ch);  // the bytes must be readable
        }
      }
    }
    rows += r.rows;
    if (r.error) break;
  }
  reader.Close();
  static volatile std::uint64_t sink;
  sink = sum;
  return 0;
}
