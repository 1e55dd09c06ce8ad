#include "platform/parquet/Codec.h"

#include <brotli/decode.h>
#include <libdeflate.h>
#include <lz4.h>
#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
// The frame header (its window) is read with the advanced part of the API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "platform/Format.h"

namespace qm::parquet::detail {

namespace {

// The most a codec can expand one input byte to (the format's own limits,
// rounded up): a declared size beyond it cannot be honest.
constexpr std::size_t SNAPPY_MAX_RATIO = 24;   // a 3-byte copy of 64 bytes
constexpr std::size_t LZ4_MAX_RATIO = 256;     // match lengths grow by 255 per byte
constexpr std::size_t DEFLATE_MAX_RATIO = 1040;  // 258 bytes per 2 bits

// Streams without such a limit start with this much room and grow as they
// produce, so a false declared size costs no memory.
constexpr std::size_t STREAM_FIRST_ROOM = 64 * 1024;

bool withinRatio(std::size_t inSize, std::size_t expected, std::size_t ratio) {
  return expected <= 64 || inSize >= (expected - 64 + ratio - 1) / ratio;
}

Error corrupt(Codec codec, std::string_view what) {
  return Error::New(Sprintf("parquet: %s page data is corrupt: %s", CodecName(static_cast<std::int32_t>(codec)), what));
}

Error sizeMismatch(Codec codec, std::size_t got, std::size_t expected) {
  return Error::New(Sprintf("parquet: %s page data decompresses to %d bytes, not the %d its header declares",
                            CodecName(static_cast<std::int32_t>(codec)), got, expected));
}

Error tooLarge(Codec codec, std::size_t inSize, std::size_t expected) {
  return Error::New(Sprintf("parquet: %s page of %d bytes cannot hold the %d bytes its header declares",
                            CodecName(static_cast<std::int32_t>(codec)), inSize, expected));
}

// Room for the next step of a streaming decoder: doubles up to `expected`;
// false when the output is already full.
bool grow(ByteBuffer& out, std::size_t used, std::size_t expected) {
  if (used >= expected) return false;
  std::size_t want = std::min(expected, std::max(STREAM_FIRST_ROOM, out.Capacity() * 2));
  want = std::max(want, used + 1);
  out.Reserve(want);
  out.Resize(std::min(out.Capacity(), expected));
  return true;
}

// The whole page at once with libdeflate, straight into `out`: true when
// it made exactly `expected` bytes the way the streaming road below would
// have. Anything else (corrupt data, another size, a header whose own CRC
// zlib checks, a member after the end) is left to that road, which then
// gives the same bytes or the same error as always.
bool inflateWhole(const std::uint8_t* in, std::size_t inSize, std::size_t expected, ByteBuffer& out) {
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  thread_local std::unique_ptr<libdeflate_decompressor, Free> decompressor(libdeflate_alloc_decompressor());
  if (!decompressor || inSize < 2) return false;
  out.Resize(expected);
  std::size_t inPos = 0, used = 0;
  const bool gzip = in[0] == 0x1f && in[1] == 0x8b;
  for (;;) {
    std::size_t inUsed = 0, outUsed = 0;
    libdeflate_result rc;
    if (gzip) {
      // FHCRC: the header's own CRC, which libdeflate skips unchecked.
      if (inSize - inPos < 4 || (in[inPos + 3] & 0x02) != 0) return false;
      rc = libdeflate_gzip_decompress_ex(decompressor.get(), in + inPos, inSize - inPos, out.Data() + used,
                                         expected - used, &inUsed, &outUsed);
    } else {
      rc = libdeflate_zlib_decompress_ex(decompressor.get(), in + inPos, inSize - inPos, out.Data() + used,
                                         expected - used, &inUsed, &outUsed);
    }
    if (rc != LIBDEFLATE_SUCCESS) return false;
    inPos += inUsed;
    used += outUsed;
    // Another gzip member follows (zlib's road restarts on its first byte).
    if (inPos < inSize && in[inPos] == 0x1f) {
      if (!gzip || inSize - inPos < 2 || in[inPos + 1] != 0x8b) return false;
      continue;
    }
    return used == expected;
  }
}

}  // namespace

Error InflateStreaming(const std::uint8_t* in, std::size_t inSize, std::size_t expected, ByteBuffer& out) {
  z_stream zs{};
  // 32 + 15: a gzip or a zlib header, recognised by its first bytes.
  if (inflateInit2(&zs, 32 + MAX_WBITS) != Z_OK) return corrupt(Codec::Gzip, "the decoder did not start");
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&zs, [](z_stream* z) { inflateEnd(z); });
  std::size_t used = 0;
  std::size_t inPos = 0;
  out.Clear();
  for (;;) {
    if (used == out.Size() && !grow(out, used, expected)) {
      // Full: the stream must end here (or another gzip member must not follow).
      if (inPos == inSize) break;
      std::uint8_t probe;
      zs.next_in = const_cast<Bytef*>(in + inPos);
      zs.avail_in = static_cast<uInt>(std::min<std::size_t>(inSize - inPos, std::numeric_limits<uInt>::max()));
      zs.next_out = &probe;
      zs.avail_out = 1;
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && zs.avail_out == 1)) break;
      if (zs.avail_out == 0) return sizeMismatch(Codec::Gzip, expected + 1, expected);
      return corrupt(Codec::Gzip, zs.msg ? zs.msg : "inflate failed");
    }
    zs.next_in = const_cast<Bytef*>(in + inPos);
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(inSize - inPos, std::numeric_limits<uInt>::max()));
    zs.next_out = out.Data() + used;
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.Size() - used, std::numeric_limits<uInt>::max()));
    std::size_t availIn = zs.avail_in, availOut = zs.avail_out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    inPos += availIn - zs.avail_in;
    used += availOut - zs.avail_out;
    if (rc == Z_STREAM_END) {
      // Concatenated gzip members continue with a fresh decoder.
      if (inPos < inSize && in[inPos] == 0x1f) {
        if (inflateReset(&zs) != Z_OK) return corrupt(Codec::Gzip, "the decoder did not restart");
        continue;
      }
      break;
    }
    if (rc == Z_BUF_ERROR && zs.avail_out > 0) return corrupt(Codec::Gzip, "the data ends early");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return corrupt(Codec::Gzip, zs.msg ? zs.msg : "inflate failed");
  }
  if (used != expected) return sizeMismatch(Codec::Gzip, used, expected);
  out.Resize(used);
  return {};
}

namespace {

Error inflateGzip(const std::uint8_t* in, std::size_t inSize, std::size_t expected, ByteBuffer& out) {
  if (!withinRatio(inSize, expected, DEFLATE_MAX_RATIO)) return tooLarge(Codec::Gzip, inSize, expected);
  if (inflateWhole(in, inSize, expected, out)) return {};
  return InflateStreaming(in, inSize, expected, out);
}

// The largest window a page's frames may ask for, as a power of two: the
// streaming decoder allocates it, so no more than twice the page (or the 8
// MiB that streaming writers use by default) is allowed.
int zstdWindowLog(std::size_t expected) {
  int windowLog = 23;
  while (windowLog < 27 && (std::size_t{1} << windowLog) < expected * 2) ++windowLog;
  return windowLog;
}

// A page of exactly one frame that declares the page's size decoded in one
// pass straight into `out`, with a decoder kept per thread: true when that
// made exactly `expected` bytes.
// A frame whose window the streaming road would refuse, and anything else,
// is left to that road, which then gives the same bytes or the same error.
bool zstdWhole(const std::uint8_t* in, std::size_t inSize, std::size_t expected, ByteBuffer& out) {
  struct Free {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
  };
  thread_local std::unique_ptr<ZSTD_DCtx, Free> dctx(ZSTD_createDCtx());
  if (!dctx) return false;
  ZSTD_frameHeader h{};
  if (ZSTD_getFrameHeader(&h, in, inSize) != 0 || h.frameType != ZSTD_frame) return false;
  if (h.windowSize > (std::uint64_t{1} << zstdWindowLog(expected))) return false;
  // Only a frame that declares the page's size itself gets the whole page
  // reserved up front.
  if (h.frameContentSize != expected) return false;
  if (ZSTD_findFrameCompressedSize(in, inSize) != inSize) return false;
  out.Resize(expected);
  const std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.Data(), expected, in, inSize);
  return !ZSTD_isError(n) && n == expected;
}

}  // namespace

Error ZstdStreaming(const std::uint8_t* in, std::size_t inSize, std::size_t expected, ByteBuffer& out) {
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return corrupt(Codec::Zstd, "the decoder did not start");
  const int windowLog = zstdWindowLog(expected);
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, windowLog);
  ZSTD_inBuffer src{in, inSize, 0};
  std::size_t used = 0;
  out.Clear();
  for (;;) {
    if (used == out.Size() && !grow(out, used, expected)) break;
    ZSTD_outBuffer dst{out.Data(), out.Size(), used};
    std::size_t rc = ZSTD_decompressStream(dctx.get(), &dst, &src);
    used = dst.pos;
    if (ZSTD_isError(rc)) return corrupt(Codec::Zstd, ZSTD_getErrorName(rc));
    if (rc == 0 && src.pos == src.size) break;  // every frame ended
    if (src.pos == src.size && dst.pos < dst.size) return corrupt(Codec::Zstd, "the data ends early");
  }
  if (used == expected && src.pos < src.size) {
    // Output is full: whatever input is left must produce nothing.
    std::uint8_t probe;
    ZSTD_outBuffer dst{&probe, 1, 0};
    std::size_t rc = ZSTD_decompressStream(dctx.get(), &dst, &src);
    if (ZSTD_isError(rc)) return corrupt(Codec::Zstd, ZSTD_getErrorName(rc));
    if (dst.pos > 0) return sizeMismatch(Codec::Zstd, expected + 1, expected);
  }
  if (used != expected) return sizeMismatch(Codec::Zstd, used, expected);
  out.Resize(used);
  return {};
}

namespace {

Error decompressZstd(const std::uint8_t* in, std::size_t inSize, std::size_t expected, ByteBuffer& out) {
  if (zstdWhole(in, inSize, expected, out)) return {};
  return ZstdStreaming(in, inSize, expected, out);
}

Error decompressBrotli(const std::uint8_t* in, std::size_t inSize, std::size_t expected, ByteBuffer& out) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return corrupt(Codec::Brotli, "the decoder did not start");
  const std::uint8_t* next = in;
  std::size_t availIn = inSize;
  std::size_t used = 0;
  out.Clear();
  for (;;) {
    if (used == out.Size() && !grow(out, used, expected)) {
      std::uint8_t probe;
      std::uint8_t* po = &probe;
      std::size_t availOut = 1;
      BrotliDecoderResult rc = BrotliDecoderDecompressStream(st.get(), &availIn, &next, &availOut, &po, nullptr);
      if (rc == BROTLI_DECODER_RESULT_SUCCESS && availOut == 1) break;
      if (availOut == 0) return sizeMismatch(Codec::Brotli, expected + 1, expected);
      if (rc == BROTLI_DECODER_RESULT_ERROR) {
        return corrupt(Codec::Brotli, BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get())));
      }
      return corrupt(Codec::Brotli, "the data ends early");
    }
    std::uint8_t* nextOut = out.Data() + used;
    std::size_t availOut = out.Size() - used;
    BrotliDecoderResult rc = BrotliDecoderDecompressStream(st.get(), &availIn, &next, &availOut, &nextOut, nullptr);
    used = static_cast<std::size_t>(nextOut - out.Data());
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc == BROTLI_DECODER_RESULT_ERROR) {
      return corrupt(Codec::Brotli, BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get())));
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return corrupt(Codec::Brotli, "the data ends early");
  }
  if (used != expected) return sizeMismatch(Codec::Brotli, used, expected);
  out.Resize(used);
  return {};
}

// A Snappy body (the elements after the length header) into exactly
// [base, base + size): true when every element is well-formed, every copy
// reaches only bytes already made, and the input and the output end
// together. Copies are made in fixed-size steps, which the compiler keeps
// inline, wherever the output has room for the step's spill.
bool snappyBody(const std::uint8_t* ip, const std::uint8_t* ipEnd, std::uint8_t* base, std::size_t size) {
  std::uint8_t* op = base;
  std::uint8_t* const opEnd = base + size;
  while (ip < ipEnd) {
    const std::uint8_t tag = *ip++;
    std::size_t len, offset;
    if ((tag & 3) == 0) {
      len = (tag >> 2) + 1u;
      if (len > 60) {
        const std::size_t bytes = len - 60;
        if (static_cast<std::size_t>(ipEnd - ip) < bytes) return false;
        std::size_t v = 0;
        for (std::size_t i = 0; i < bytes; ++i) v |= std::size_t{ip[i]} << (8 * i);
        ip += bytes;
        len = v + 1;
      }
      const std::size_t inLeft = static_cast<std::size_t>(ipEnd - ip), outLeft = static_cast<std::size_t>(opEnd - op);
      if (len > inLeft || len > outLeft) return false;
      if (len <= 64 && inLeft >= len + 15 && outLeft >= len + 15) {
        for (std::size_t i = 0; i < len; i += 16) std::memcpy(op + i, ip + i, 16);
      } else {
        std::memcpy(op, ip, len);
      }
      op += len;
      ip += len;
      continue;
    }
    switch (tag & 3) {
      case 1:
        if (ip == ipEnd) return false;
        len = ((tag >> 2) & 7) + 4u;
        offset = (std::size_t{tag} >> 5 << 8) | *ip++;
        break;
      case 2:
        if (ipEnd - ip < 2) return false;
        len = (tag >> 2) + 1u;
        offset = std::size_t{ip[0]} | (std::size_t{ip[1]} << 8);
        ip += 2;
        break;
      default:
        if (ipEnd - ip < 4) return false;
        len = (tag >> 2) + 1u;
        offset = std::size_t{ip[0]} | (std::size_t{ip[1]} << 8) | (std::size_t{ip[2]} << 16) | (std::size_t{ip[3]} << 24);
        ip += 4;
        break;
    }
    const std::size_t outLeft = static_cast<std::size_t>(opEnd - op);
    if (offset == 0 || offset > static_cast<std::size_t>(op - base) || len > outLeft) return false;
    const std::uint8_t* src = op - offset;
    if (offset >= 16 && outLeft >= len + 15) {
      // Each step reads only bytes made before it (offset >= 16) and may
      // write past the copy's end, inside the output, what later elements
      // overwrite.
      for (std::size_t i = 0; i < len; i += 16) std::memcpy(op + i, src + i, 16);
    } else if (offset >= 8 && outLeft >= len + 7) {
      for (std::size_t i = 0; i < len; i += 8) std::memcpy(op + i, src + i, 8);
    } else {
      for (std::size_t i = 0; i < len; ++i) op[i] = src[i];
    }
    op += len;
  }
  return op == opEnd;
}

Error decompressSnappy(const std::uint8_t* in, std::size_t inSize, std::size_t expected, ByteBuffer& out) {
  std::size_t declared = 0;
  if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(in), inSize, &declared)) {
    return corrupt(Codec::Snappy, "no length header");
  }
  if (declared != expected) return sizeMismatch(Codec::Snappy, declared, expected);
  if (!withinRatio(inSize, expected, SNAPPY_MAX_RATIO)) return tooLarge(Codec::Snappy, inSize, expected);
  out.Resize(expected);
  // The body after the length header, which GetUncompressedLength has read.
  std::size_t header = 0;
  while (in[header] & 0x80) ++header;
  if (snappyBody(in + header + 1, in + inSize, out.Data(), expected)) return {};
  // Whatever the body decoder refuses, the library judges.
  if (!snappy::RawUncompress(reinterpret_cast<const char*>(in), inSize, reinterpret_cast<char*>(out.Data()))) {
    return corrupt(Codec::Snappy, "invalid data");
  }
  return {};
}

Error decompressLz4Raw(Codec codec, const std::uint8_t* in, std::size_t inSize, std::size_t expected,
                       ByteBuffer& out) {
  if (!withinRatio(inSize, expected, LZ4_MAX_RATIO)) return tooLarge(codec, inSize, expected);
  if (inSize > static_cast<std::size_t>(INT32_MAX) || expected > static_cast<std::size_t>(INT32_MAX)) {
    return tooLarge(codec, inSize, expected);
  }
  out.Resize(expected);
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out.Data()),
                              static_cast<int>(inSize), static_cast<int>(expected));
  if (n < 0) return corrupt(codec, "invalid data");
  if (static_cast<std::size_t>(n) != expected) return sizeMismatch(codec, static_cast<std::size_t>(n), expected);
  return {};
}

std::uint32_t readBE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The Hadoop framing of LZ4: frames of [uncompressed length][compressed
// length] (both big-endian 32 bits) followed by one raw LZ4 block. False when `in` is not exactly
// such a sequence that makes `expected` bytes.
bool tryHadoopLz4(const std::uint8_t* in, std::size_t inSize, std::size_t expected, ByteBuffer& out) {
  std::size_t pos = 0, used = 0;
  out.Resize(expected);
  while (pos < inSize) {
    if (inSize - pos < 8) return false;
    std::uint32_t rawLen = readBE32(in + pos), blockLen = readBE32(in + pos + 4);
    pos += 8;
    if (blockLen > inSize - pos || rawLen > expected - used || blockLen > INT32_MAX || rawLen > INT32_MAX) return false;
    std::size_t frameEnd = used + rawLen;
    std::size_t blockEnd = pos + blockLen;
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in + pos), reinterpret_cast<char*>(out.Data() + used),
                                static_cast<int>(blockLen), static_cast<int>(frameEnd - used));
    if (n < 0 || static_cast<std::size_t>(n) != rawLen) return false;
    used += rawLen;
    pos = blockEnd;
  }
  return used == expected;
}

Error decompressLz4Frame(const std::uint8_t* in, std::size_t inSize, std::size_t expected, ByteBuffer& out) {
  if (!withinRatio(inSize, expected, LZ4_MAX_RATIO)) return tooLarge(Codec::Lz4, inSize, expected);
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    return corrupt(Codec::Lz4, "the decoder did not start");
  }
  std::unique_ptr<LZ4F_dctx, LZ4F_errorCode_t (*)(LZ4F_dctx*)> dctx(raw, LZ4F_freeDecompressionContext);
  out.Resize(expected);
  std::size_t inPos = 0, used = 0;
  for (;;) {
    std::size_t srcSize = inSize - inPos, dstSize = expected - used;
    std::size_t hint = LZ4F_decompress(dctx.get(), out.Data() + used, &dstSize, in + inPos, &srcSize, nullptr);
    if (LZ4F_isError(hint)) return corrupt(Codec::Lz4, LZ4F_getErrorName(hint));
    inPos += srcSize;
    used += dstSize;
    if (hint == 0) {
      // One frame ended; another may follow.
      if (inPos == inSize) break;
      continue;
    }
    if (inPos == inSize) return corrupt(Codec::Lz4, "the data ends early");
    if (srcSize == 0 && dstSize == 0) return sizeMismatch(Codec::Lz4, expected + 1, expected);
  }
  if (used != expected) return sizeMismatch(Codec::Lz4, used, expected);
  return {};
}

}  // namespace

const char* CodecName(std::int32_t codec) {
  switch (codec) {
    case 0: return "UNCOMPRESSED";
    case 1: return "SNAPPY";
    case 2: return "GZIP";
    case 3: return "LZO";
    case 4: return "BROTLI";
    case 5: return "LZ4";
    case 6: return "ZSTD";
    case 7: return "LZ4_RAW";
    default: return "unknown";
  }
}

bool CodecSupported(std::int32_t codec) { return codec >= 0 && codec <= 7 && codec != 3; }

Error Decompress(Codec codec, const std::uint8_t* in, std::size_t inSize, std::size_t expected, ByteBuffer& out) {
  switch (codec) {
    case Codec::Uncompressed:
      if (inSize != expected) return sizeMismatch(codec, inSize, expected);
      out.Resize(inSize);
      if (inSize > 0) std::memcpy(out.Data(), in, inSize);
      return {};
    case Codec::Snappy:
      return decompressSnappy(in, inSize, expected, out);
    case Codec::Gzip:
      return inflateGzip(in, inSize, expected, out);
    case Codec::Zstd:
      return decompressZstd(in, inSize, expected, out);
    case Codec::Brotli:
      return decompressBrotli(in, inSize, expected, out);
    case Codec::Lz4Raw:
      return decompressLz4Raw(codec, in, inSize, expected, out);
    case Codec::Lz4: {
      // The LZ4 codec has been written in three forms: the Hadoop framing,
      // the LZ4 frame format, and (by mistake) a bare block. Each is tried.
      if (!withinRatio(inSize, expected, LZ4_MAX_RATIO)) return tooLarge(codec, inSize, expected);
      if (inSize >= 4 && in[0] == 0x04 && in[1] == 0x22 && in[2] == 0x4d && in[3] == 0x18) {
        return decompressLz4Frame(in, inSize, expected, out);
      }
      if (tryHadoopLz4(in, inSize, expected, out)) return {};
      return decompressLz4Raw(codec, in, inSize, expected, out);
    }
    default:
      return Error::New(Sprintf("parquet: the %s codec is not supported", CodecName(static_cast<std::int32_t>(codec))));
  }
}

}  // namespace qm::parquet::detail
