// Decompression of pages with the system's codec libraries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Error.h"
#include "platform/parquet/Buffer.h"
#include "platform/parquet/Metadata.h"

namespace qm::parquet::detail {

// The codec's name as the format spells it.
const char* CodecName(std::int32_t codec);

// Whether the reader can decompress this codec (LZO and unknown codes not).
bool CodecSupported(std::int32_t codec);

// Decompresses `in` into `out`, which ends up holding exactly `expected`
// bytes; anything else (corrupt data, more or fewer bytes) is an error.
// Memory follows the bytes actually produced, never more than `expected`,
// and `expected` is checked first against what the codec can expand `in` to
// where the codec has such a limit.
Error Decompress(Codec codec, const std::uint8_t* in, std::size_t inSize, std::size_t expected, ByteBuffer& out);

}  // namespace qm::parquet::detail
