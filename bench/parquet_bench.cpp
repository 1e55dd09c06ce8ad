// B7: read throughput of the Parquet reader. Reads a whole file through the
// row reader in batches of 128 rows, as the importer does, and prints one
// JSON line (bench/RunStats.h) with the file's size as its bytes.
//
//   qm_parquet_bench <file.parquet> [name]
//
// The file is read once before the measured read, so both run from the page
// cache (DuckDB's timing in the same run does the same).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RunStats.h"
#include "platform/parquet/Parquet.h"

namespace {

[[noreturn]] void die(const std::string& s) {
  std::fprintf(stderr, "qm_parquet_bench: %s\n", s.c_str());
  std::exit(1);
}

// Every row of the file, every value folded into one checksum: a null
// counts one, a number its whole stored bytes, a byte array its length and
// its first and last bytes (at least what DuckDB's aggregate over the same
// file touches: sums of the numbers, lengths of the texts).
std::uint64_t readAll(int fd, std::uint64_t size, std::uint64_t& rows) {
  auto file = qm::parquet::File::Open(std::make_shared<qm::parquet::FdSource>(fd), size);
  if (!file) die(file.error().Text());
  qm::parquet::RowReader reader = file->NewRowReader();
  std::vector<qm::parquet::Row> slots(128);
  std::uint64_t sum = 0;
  rows = 0;
  for (;;) {
    qm::parquet::ReadResult r = reader.Read(slots);
    for (std::size_t i = 0; i < r.rows; ++i) {
      for (const qm::parquet::Value& v : slots[i].values) {
        using K = qm::parquet::ValueKind;
        switch (v.kind) {
          case K::Null: sum += 1; break;
          case K::ByteArray:
          case K::FixedLenByteArray:
            sum += v.bytes.size;
            if (v.bytes.size > 0) sum += v.bytes.data[0] + (std::uint64_t{v.bytes.data[v.bytes.size - 1]} << 8);
            break;
          case K::Int96: {
            std::uint64_t lo = 0;
            std::uint32_t hi = 0;
            std::memcpy(&lo, v.int96, 8);
            std::memcpy(&hi, v.int96 + 8, 4);
            sum += lo ^ hi;
            break;
          }
          case K::Boolean: sum += v.boolean ? 3 : 2; break;
          case K::Int32:
          case K::Float: sum += static_cast<std::uint32_t>(v.int32); break;
          default: sum += static_cast<std::uint64_t>(v.int64); break;  // INT64 and DOUBLE: all eight bytes
        }
      }
    }
    rows += r.rows;
    if (r.error) {
      if (!r.error.Is(qm::ErrEndOfData())) die(r.error.Text());
      break;
    }
  }
  reader.Close();
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: qm_parquet_bench <file.parquet> [name]");
  int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(std::string("cannot open ") + argv[1]);
  struct stat st {};
  ::fstat(fd, &st);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t rows = 0;
  volatile std::uint64_t sink = readAll(fd, size, rows);  // warm-up: the page cache
  qmbench::RunClock clock;
  sink = readAll(fd, size, rows);
  (void)sink;
  qmbench::printRun(argc > 2 ? argv[2] : "parquet", rows, size, clock);
  ::close(fd);
  return 0;
}
