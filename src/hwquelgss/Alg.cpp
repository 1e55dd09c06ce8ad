/*
 * Builds the status values that the algorithm layer returns, a failure also carrying an error made
 * from its own status text, and lays out bytes as hex and text for debug lines.
 */
#include "hwquelgss/Alg.h"

#include "hwquelgss/MinorStatusConst.h"

namespace hwquelgss {

QmgssStatus algSuccess(std::uint32_t minor) { return QmgssStatus{ALG_SUCCESS, minor, qm::Error()}; }

// Must not be inlined: the one stack frame skipped below is this function's own, so that the
// error's stack starts at the caller.
__attribute__((noinline)) QmgssStatus algFailure(std::uint32_t minor, const qm::Error& cause) {
  QmgssStatus status{ALG_FAILURE, minor, qm::Error()};
  status.Err = qmgssErrorSkip(1, cause, formatQmgssStatusErrOnly(status));
  return status;
}

}  // namespace hwquelgss

namespace hwquelgss {

std::string algHexDump(ByteSpan data) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t line = 0; line < data.size(); line += 16) {
    qm::Appendf(out, "%08x  ", line);
    std::string chars;
    for (std::size_t i = 0; i < 16; ++i) {
      if (line + i < data.size()) {
        const std::uint8_t b = data[line + i];
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
        out += ' ';
        chars += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
      } else {
        out += "   ";
      }
      if (i == 7 || i == 15) out += ' ';
    }
    out += '|';
    out += chars;
    out += "|\n";
  }
  return out;
}

}  // namespace hwquelgss
