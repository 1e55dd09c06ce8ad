// Parquet files for the importer's tests: written by DuckDB (the npm package
// of the Parquet reader's fixtures, through tests/platform/parquet/node/sql.mjs)
// or by hand with the reader tests' small writer.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "platform/parquet/ParquetFixtures.h"
#include "support/RequirePeers.h"

namespace filetest {

// Whether node and the DuckDB package are installed (scripts/setup.sh).
inline bool duckdbAvailable() {
  struct stat st {};
  return ::stat((parquet_test::NodeDir() + "/node_modules/@duckdb/node-api/package.json").c_str(), &st) == 0 &&
         parquet_test::RunProgram({"node", "--version"}, "/dev/null", std::chrono::seconds(30)) == 0;
}

// Runs the statements on DuckDB (COPY ... TO '<path>' (FORMAT parquet) writes a file).
inline ::testing::AssertionResult runDuckDB(const std::string& sql, const std::string& log) {
  const int rc = parquet_test::RunProgram({"node", parquet_test::NodeDir() + "/sql.mjs", "-e", sql}, log,
                                          std::chrono::seconds(120));
  if (rc == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "DuckDB failed (" << rc << "): " << parquet_test::ReadWholeFile(log);
}

}  // namespace filetest

// Skips the test when DuckDB cannot be run here.
#define QM_REQUIRE_DUCKDB()                                                                        \
  do {                                                                                             \
    if (!filetest::duckdbAvailable()) QM_SKIP_OR_FAIL_MISSING_PEER("node or the DuckDB package"); \
  } while (0)
