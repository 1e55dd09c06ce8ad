// The benchmark schema and its deterministic rows, shared by every tier:
//   big BIGINT, id INTEGER, ratio FLOAT, amount DECIMAL(18,4),
//   stamp TIMESTAMP(6), day DATE, code VARCHAR(16), name VARCHAR(64),
//   tiny BYTEINT, maybe INTEGER (NULL in every tenth row).
// Row i is a pure function of i; tests/server/quel/replay.py (schema
// "bench") makes the same rows for the simulated server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmbench {

inline constexpr int kColumns = 10;

struct BenchRow {
  std::int64_t big = 0;
  std::int32_t id = 0;
  double ratio = 0;
  std::int64_t amount = 0;  // unscaled, scale 4
  char stamp[27] = {};      // "YYYY-MM-DD HH:MM:SS.ffffff"
  int year = 0, month = 0, day = 0;
  std::string code;         // up to 16 bytes
  std::string name;         // up to 64 bytes
  std::int8_t tiny = 0;
  bool maybeNull = false;
  std::int32_t maybe = 0;
};

BenchRow benchRow(std::uint64_t i);

// The result's data-information parcel (flavor 71), header included.
std::vector<std::uint8_t> dataInfoParcel();
// Appends the record parcel (flavor 10) of row i.
void appendRecordParcel(std::vector<std::uint8_t>& out, std::uint64_t i);

// A whole answer: statement status, data information, nRows records, end
// statement, end request. recordsBegin/recordsEnd delimit the record parcels.
struct EncodedAnswer {
  std::vector<std::uint8_t> bytes;
  std::size_t recordsBegin = 0;
  std::size_t recordsEnd = 0;
  std::uint64_t rows = 0;
};
EncodedAnswer encodeAnswer(std::uint64_t nRows);

// The wide schema: ten VARCHAR(200) columns w1..w10, never NULL. Row i
// repeats row i % kWidePeriod; value j (0..9) is "w<k>.<j>:" (k = i %
// kWidePeriod) followed by lower-case letters from the alphabet's place
// (k + j) % 26 on, 100 to 200 bytes in all. tests/server/quel/replay.py
// (wide_value) makes the same values.
inline constexpr int kWideColumns = 10;
inline constexpr int kWideWidth = 200;
inline constexpr std::uint64_t kWidePeriod = 8192;
std::string wideValue(std::uint64_t i, int j);
// Appends the record parcel (flavor 10) of wide row i.
void appendWideRecordParcel(std::vector<std::uint8_t>& out, std::uint64_t i);

// Rows from QM_BENCH_ROWS, else the default.
std::uint64_t rowsFromEnv(const char* name, std::uint64_t uDefault);

}  // namespace qmbench
