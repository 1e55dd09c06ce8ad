#include "quelmarksql/base/ByteSliceUtil.h"

#include <array>

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/StringUtil.h"

namespace quelmarksql {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

qm::Error IllegalAt(std::size_t at) { return qm::Error::New(qm::Sprintf("illegal base64 data at input byte %v", at)); }

void Emit(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 4>& quad, std::size_t symbols) {
  const std::uint32_t v = (static_cast<std::uint32_t>(quad[0]) << 18) | (static_cast<std::uint32_t>(quad[1]) << 12) |
                          (static_cast<std::uint32_t>(quad[2]) << 6) | quad[3];
  if (symbols >= 2) out.push_back(static_cast<std::uint8_t>(v >> 16));
  if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  if (symbols >= 4) out.push_back(static_cast<std::uint8_t>(v));
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// RFC 4648 decoding; line breaks are skipped. With `padded` the text comes
// in groups of four with "=" only at its end; without, "=" is illegal.
qm::Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view s, std::string_view alphabet, bool padded) {
  std::array<int, 256> table;
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);

  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3 + 3);
  std::array<std::uint8_t, 4> quad{};
  std::size_t qn = 0;
  bool ended = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsLineBreak(c)) continue;
    if (ended) return IllegalAt(i);
    if (c == '=') {
      if (!padded || qn < 2) return IllegalAt(i);
      if (qn == 2) {  // a second pad character must follow
        std::size_t j = i + 1;
        while (j < s.size() && IsLineBreak(s[j])) ++j;
        if (j >= s.size() || s[j] != '=') return IllegalAt(j >= s.size() ? s.size() : j);
        i = j;
      }
      for (std::size_t k = qn; k < 4; ++k) quad[k] = 0;
      Emit(out, quad, qn);
      qn = 0;
      ended = true;
      continue;
    }
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return IllegalAt(i);
    quad[qn++] = static_cast<std::uint8_t>(v);
    if (qn == 4) {
      Emit(out, quad, 4);
      qn = 0;
    }
  }
  if (qn > 0) {
    if (padded || qn == 1) return IllegalAt(s.size());
    for (std::size_t k = qn; k < 4; ++k) quad[k] = 0;
    Emit(out, quad, qn);
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> padByteSlice(std::span<const std::uint8_t> abyInput, std::uint64_t uMinByteCount,
                                       std::uint8_t byPad) {
  std::vector<std::uint8_t> out(abyInput.begin(), abyInput.end());
  if (out.size() < uMinByteCount) out.resize(static_cast<std::size_t>(uMinByteCount), byPad);
  return out;
}

std::vector<std::uint8_t> fixedWidthBytes(std::string_view sInput, std::uint64_t uWidthInBytes, std::uint8_t byPad) {
  const std::string cut = limitWidthUTF8(sInput, uWidthInBytes);
  return padByteSlice(std::span(reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size()), uWidthInBytes, byPad);
}

std::string formatByteSliceAsHexDump(std::optional<std::span<const std::uint8_t>> aby, std::string_view sLinePrefix,
                                     std::string_view sNilValue) {
  if (!aby) return std::string(sNilValue);
  std::string dump = hexDump(*aby);
  // Trim white space at both ends (the dump starts with a digit; only its
  // final line break goes).
  std::size_t end = dump.size();
  while (end > 0 && (dump[end - 1] == '\n' || dump[end - 1] == ' ' || dump[end - 1] == '\t' || dump[end - 1] == '\r'))
    --end;
  dump.resize(end);
  std::string out;
  out.reserve(dump.size() + (dump.size() / 64 + 1) * sLinePrefix.size());
  for (char c : dump) {
    out += c;
    if (c == '\n') out += sLinePrefix;
  }
  return out;
}

qm::Result<std::vector<std::uint8_t>> smartDecodeBase64(std::string_view s) {
  if (s.find_first_of("+/") != std::string_view::npos) return DecodeBase64(s, kStdAlphabet, true);
  if (s.find('=') == std::string_view::npos) return DecodeBase64(s, kUrlAlphabet, false);
  return DecodeBase64(s, kUrlAlphabet, true);
}

}  // namespace quelmarksql
