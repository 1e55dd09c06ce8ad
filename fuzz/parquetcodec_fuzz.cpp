// The page codecs that have a faster road of their own beside the
// library's: arbitrary bytes as a SNAPPY, GZIP or ZSTD page must give
// exactly what the library's own road gives (the same bytes, or an error on
// both), and never read or write outside their buffers.
//
// Input: one byte that picks the codec (modulo 3: SNAPPY, GZIP, ZSTD), for
// GZIP and ZSTD two bytes of the declared size (little-endian), then the
// page.
#include <snappy.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/parquet/Codec.h"

using namespace qm::parquet::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int codec = data[0] % 3;
  ++data;
  --size;
  if (codec == 0) {
    std::size_t declared = 0;
    if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(data), size, &declared)) return 0;
    if (declared > (1u << 20)) return 0;
    std::string want(declared, '\0');
    const bool ok = snappy::RawUncompress(reinterpret_cast<const char*>(data), size, want.data());
    ByteBuffer got;
    qm::Error e = Decompress(Codec::Snappy, data, size, declared, got);
    if (ok != e.IsNil()) {
      // The one refusal before any decoding: a size the page cannot hold.
      if (ok && e.Text().find("cannot hold") != std::string::npos) return 0;
      __builtin_trap();
    }
    // An empty buffer may hold no memory at all: compare bytes only when there are some.
    if (ok && (got.Size() != declared || (declared != 0 && std::memcmp(got.Data(), want.data(), declared) != 0)))
      __builtin_trap();
    return 0;
  }
  if (size < 2) return 0;
  const std::size_t declared = std::size_t{data[0]} | (std::size_t{data[1]} << 8);
  data += 2;
  size -= 2;
  ByteBuffer whole, streaming;
  qm::Error e1 = Decompress(codec == 1 ? Codec::Gzip : Codec::Zstd, data, size, declared, whole);
  if (!e1.IsNil() && e1.Text().find("cannot hold") != std::string::npos) return 0;
  qm::Error e2 = codec == 1 ? InflateStreaming(data, size, declared, streaming)
                            : ZstdStreaming(data, size, declared, streaming);
  if (e1.IsNil() != e2.IsNil()) __builtin_trap();
  if (!e1.IsNil()) {
    if (e1.Text() != e2.Text()) __builtin_trap();
    return 0;
  }
  if (whole.Size() != streaming.Size() ||
      (whole.Size() != 0 && std::memcmp(whole.Data(), streaming.Data(), whole.Size()) != 0)) {
    __builtin_trap();
  }
  return 0;
}
