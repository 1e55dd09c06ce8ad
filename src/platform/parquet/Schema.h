// Builds the schema tree from the footer's flat list of schema elements.
#pragma once

#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/parquet/Metadata.h"
#include "platform/parquet/Parquet.h"

namespace qm::parquet {

struct SchemaBuilder {
  // Groups may nest this deep below the root.
  static constexpr int MAX_DEPTH = 64;

  Error Build(const std::vector<detail::SchemaElement>& elements, Schema& out);

 private:
  Error build(SchemaNode* parent, int depth, std::vector<std::string>& path);

  const std::vector<detail::SchemaElement>* elements_ = nullptr;
  Schema* out_ = nullptr;
  std::size_t next_ = 0;
};

}  // namespace qm::parquet
