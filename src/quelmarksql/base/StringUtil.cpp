/*
 * Cuts, joins and compares texts, matches them against patterns and parses decimal numbers. The
 * three parse10 functions share one template, Parse10, whose errors are recognised by comparison
 * with two process-wide sentinels. parseAllUint32 builds on it to pull numbers out of mixed text,
 * and composeParseAllUint32 folds those into one integer. Compiled patterns are shared by all
 * threads through a small cache under a mutex.
 */
#include "quelmarksql/base/StringUtil.h"

#include <re2/re2.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Format.h"
#include "platform/Utf8.h"

namespace quelmarksql {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 1 when none begins there.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const std::size_t n = qm::Utf8SequenceLength(s, i);
  // A length of 0 would keep the loop of limitWidthUTF8 from advancing.
  return n == 0 ? 1 : n;
}

// Carries its own message but matches a sentinel by address. The raw pointer in kind_ stays valid
// because the sentinels are never destroyed.
class NumberError final : public qm::ErrorObject {
 public:
  NumberError(std::string text, const qm::Error& kind) : text_(std::move(text)), kind_(kind.Object()) {}
  const std::string& Text() const override { return text_; }
  bool Is(const qm::ErrorObject& target) const override { return &target == kind_; }

 private:
  std::string text_;
  const qm::ErrorObject* kind_;
};

template <class T>
qm::Result<T> Parse10(std::string_view fn, std::string_view s) {
  const auto fail = [&](const qm::Error& kind, std::string_view why, T value) {
    return qm::Result<T>(value, qm::Error(std::make_shared<NumberError>(
                                    qm::Sprintf("%v: parsing %q: %v", fn, s, why), kind)));
  };
  if (s.empty()) return fail(ErrNumberSyntax(), "invalid syntax", 0);
  std::uint64_t v = 0;
  bool over = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail(ErrNumberSyntax(), "invalid syntax", 0);
    // After an overflow the loop goes on only to check the remaining characters: for 8 bits "300"
    // is a range error with value 255, but "300x" is a syntax error. Since v stops growing once it
    // passes T's maximum, the 64-bit value cannot wrap.
    if (!over) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > std::numeric_limits<T>::max()) over = true;
    }
  }
  if (over) return fail(ErrNumberRange(), "value out of range", std::numeric_limits<T>::max());
  return qm::Result<T>(static_cast<T>(v));
}

}  // namespace

std::string limitWidthUTF8(std::string_view sInput, std::uint64_t uMaxByteCount) {
  std::size_t end = 0;
  while (end < sInput.size()) {
    const std::size_t n = Utf8SequenceLength(sInput, end);
    // Stops before a sequence that would not fit whole: "a" followed by a two-byte character, cut
    // to 2 bytes, gives "a".
    if (end + n > uMaxByteCount) break;
    end += n;
  }
  return std::string(sInput.substr(0, end));
}

std::string joinStrings(std::string_view s1, std::string_view sSep, std::string_view s2) {
  std::string out(s1);
  if (!s1.empty() && !s2.empty()) out += sSep;
  out += s2;
  return out;
}

// sSep is a set of characters when stripping but is inserted whole: "a/" and "/b" with "/" give
// "a/b". A side that is stripped to nothing also loses the separator, as joinStrings adds it only
// between two non-empty texts.
std::string makePath(std::string_view s1, std::string_view sSep, std::string_view s2) {
  while (!s1.empty() && sSep.find(s1.back()) != std::string_view::npos) s1.remove_suffix(1);
  while (!s2.empty() && sSep.find(s2.front()) != std::string_view::npos) s2.remove_prefix(1);
  return joinStrings(s1, sSep, s2);
}

namespace {

// The patterns compiled so far: every connect matches its host against the
// same few (the proxy bypass list), and compiling one costs far more than
// matching. A compiled pattern is only read, from any thread.
std::shared_ptr<const RE2> compiledPattern(std::string_view sPattern) {
  constexpr std::size_t kMaxKept = 32;
  static std::mutex mutex;
  static auto& kept = *new std::map<std::string, std::shared_ptr<const RE2>, std::less<>>;  // never destroyed
  {
    // The lock is released before compiling, so a slow pattern does not hold up other threads. Two
    // threads may then compile the same pattern; emplace keeps the first, and both results are
    // usable.
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = kept.find(sPattern); it != kept.end()) return it->second;
  }
  // The group makes both anchors apply to every alternative; without it "a|b" would read as "^a"
  // or "b$".
  std::string pattern = "(?i)^(";
  pattern += sPattern;
  pattern += ")$";
  auto re = std::make_shared<const RE2>(pattern, RE2::Quiet);
  std::lock_guard<std::mutex> lock(mutex);
  // Dropping the whole cache bounds its size. Callers still matching hold their own shared_ptr, so
  // their patterns survive. Patterns that failed to compile are kept too, and the caller checks
  // ok().
  if (kept.size() >= kMaxKept) kept.clear();
  kept.emplace(std::string(sPattern), re);
  return re;
}

}  // namespace

bool matchesPatternIgnoreCase(std::string_view s, std::string_view sPattern) {
  const std::shared_ptr<const RE2> re = compiledPattern(sPattern);
  if (!re->ok()) return false;
  return RE2::PartialMatch(s, *re);
}

// The two sentinels are never destroyed: a call may still parse a number
// while the host exits.
const qm::Error& ErrNumberSyntax() {
  static const qm::Error& e = *new qm::Error(qm::Error::New("invalid syntax"));
  return e;
}

const qm::Error& ErrNumberRange() {
  static const qm::Error& e = *new qm::Error(qm::Error::New("value out of range"));
  return e;
}

qm::Result<std::uint8_t> parse10Uint8(std::string_view s) { return Parse10<std::uint8_t>("parse10Uint8", s); }
qm::Result<std::uint16_t> parse10Uint16(std::string_view s) { return Parse10<std::uint16_t>("parse10Uint16", s); }
qm::Result<std::uint32_t> parse10Uint32(std::string_view s) { return Parse10<std::uint32_t>("parse10Uint32", s); }

std::vector<std::uint32_t> parseAllUint32(std::string_view sInput) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  while (i < sInput.size()) {
    if (sInput[i] < '0' || sInput[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < sInput.size() && sInput[j] >= '0' && sInput[j] <= '9') ++j;
    // The run holds digits only, so the one possible error is overflow, where the value is already
    // the maximum.
    out.push_back(*parse10Uint32(sInput.substr(i, j - i)));
    i = j;
  }
  return out;
}

std::uint32_t composeParseAllUint32(std::string_view sInput, std::uint32_t uDigitsPerNumber,
                                    std::uint32_t uNumberCount) {
  const std::vector<std::uint32_t> numbers = parseAllUint32(sInput);
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < uNumberCount && i < numbers.size(); ++i) {
    std::uint32_t factor = 1;
    // The place of a number depends on uNumberCount, not on how many were found: with 2 digits and
    // 3 numbers, "5.30.1" gives 5*10000 + 30*100 + 1 = 53001, and "5.30" gives 53000.
    const std::uint64_t exponent = static_cast<std::uint64_t>(uDigitsPerNumber) * (uNumberCount - i - 1);
    for (std::uint64_t k = 0; k < exponent && factor != 0; ++k) factor *= 10;  // wraps like the sum
    sum += numbers[i] * factor;
  }
  return sum;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The explicit length 3 keeps the NUL in the search set; a view made from the bare literal would
// end before it.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

}  // namespace quelmarksql
