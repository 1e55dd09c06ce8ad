#include "quelmarksql/BindGolden.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace quelmarksql::bindgolden {
namespace {

// The bind path's bytes for every bindable kind, nulls and refusals
// included, as the general road composed them before typed values held
// short bytes in place and batches were taken over row by row. Set
// QM_BIND_GOLDEN_DUMP to a path to write the transcript for a comparison.
TEST(BindGolden, ComposedRequestsStayByteIdentical) {
  const Bytes t = bindGoldenTranscript();
  if (const char* p = std::getenv("QM_BIND_GOLDEN_DUMP")) {
    if (FILE* f = std::fopen(p, "wb")) {
      std::fwrite(t.data(), 1, t.size(), f);
      std::fclose(f);
    }
  }
  EXPECT_EQ(t.size(), 69164u);
  EXPECT_EQ(checksum(t), 17496717357120898058ull);
  EXPECT_EQ(bindGoldenTranscript(), t) << "the same input composes the same bytes";
}

}  // namespace
}  // namespace quelmarksql::bindgolden
