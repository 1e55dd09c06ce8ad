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
// Memory follows the bytes actually produced, never more than `expected`
// (codecs decoded whole reserve `expected` and write what they make), and
// `expected` is checked first against what the codec can expand `in` to
// where the codec has such a limit.
Error Decompress(Codec codec, const std::uint8_t* in, std::size_t inSize, std::size_t expected, ByteBuffer& out);

// GZIP's streaming road alone (zlib: gzip or zlib streams, members one
// after another), whose memory follows the bytes produced. Decompress
// inflates a page whole with libdeflate first and takes this road only for
// what that did not do exactly as this road would.
Error InflateStreaming(const std::uint8_t* in, std::size_t inSize, std::size_t expected, ByteBuffer& out);

// ZSTD's streaming road alone (frames one after another, each window
// bounded by the page's size). Decompress decodes a page of one frame in
// one pass first, and takes this road for anything else.
Error ZstdStreaming(const std::uint8_t* in, std::size_t inSize, std::size_t expected, ByteBuffer& out);

}  // namespace qm::parquet::detail
