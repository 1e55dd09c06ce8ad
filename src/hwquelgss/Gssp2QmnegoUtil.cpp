// Helpers of the QMNEGO context: the negotiation log (words, header,
// records, elapsed times) and the names taken out of the desired name.
#include <unistd.h>

#include <array>
#include <cinttypes>
#include <ctime>

#include "hwquelgss/Gssp2Qmnego.h"

namespace hwquelgss {

namespace {

// Slot 0 of each table must hold the word for unknown values, since a negative or too large v
// falls back to it. The sign is tested before the cast, which would otherwise turn -1 into a huge
// index.
std::string Word(const char* const* words, std::size_t n, std::int64_t v) {
  return v >= 0 && static_cast<std::uint64_t>(v) < n ? words[v] : words[0];
}

// Up to `digits` decimals of `frac` (a fraction of 10^digits), trailing zeros dropped.
std::string Fraction(std::uint64_t frac, int digits) {
  // Zero yields no text at all, so the caller prints "2ms" and not "2.ms". Digits are filled in
  // from the right over a string of zeros, which keeps leading zeros: 50 with 3 digits becomes
  // "050" and then ".05".
  if (frac == 0) return "";
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!s.empty() && s.back() == '0') s.pop_back();
  return "." + s;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// qmnegoIntProcessNames handles the properties in this order, and its last branch takes whatever
// is neither "user=" nor "profile=" as "authcid=". A new keyword needs a branch of its own there.
constexpr std::array<std::string_view, 3> kNameKeywords{"user=", "profile=", "authcid="};

// Where the properties of a desired name may start: after its leading
// principal ("user@@password", quoted or not), which the properties never
// come from, so that no part of a password is ever taken for one.
std::size_t AfterPrincipal(std::string_view name) {
  std::size_t start = 0;
  while (start < name.size() && name[start] == ' ') ++start;
  const std::string_view rest = name.substr(start);
  if (!rest.empty() && rest.front() == '"') {
    const std::int64_t close = findCloseQuote(name, static_cast<std::int64_t>(start + 1));
    // If the quote is never closed, the whole name counts as principal and no property is searched
    // for.
    return close < 0 ? name.size() : static_cast<std::size_t>(close) + 1;
  }
  // A name that begins with a property has no principal, so the search may start right there.
  for (std::string_view kw : kNameKeywords) {
    if (rest.substr(0, kw.size()) == kw) return start;
  }
  // An unquoted principal ends at the first blank; without a blank it fills the whole name.
  const std::size_t blank = name.find(' ', start);
  return blank == std::string_view::npos ? name.size() : blank;
}

}  // namespace

// The state is the index, so the order of the words has to follow the QMNEGO_MECH constants, 1 to
// 3.
std::string qmnegoMechStateWord(std::int64_t state) {
  static const char* const words[] = {"Invalid", "Available", "Selected", "Rejected"};
  return Word(words, std::size(words), state);
}

// Indexed by the QMNEGO_REASON constants, 1 to 9; a new reason needs its word at the matching
// place.
std::string qmnegoReasonWord(std::int64_t reason) {
  static const char* const words[] = {"Invalid",
                                      "Available",
                                      "GSSAPI Error",
                                      "Not Available at Client",
                                      "Not Available at Server",
                                      "Due to Policy",
                                      "Due to Rank",
                                      "Single Sign-On Required",
                                      "Authentication ID not Available",
                                      "Authorization Required"};
  return Word(words, std::size(words), reason);
}

std::string qmnegoNegStateWord(std::int64_t negState) {
  static const char* const words[] = {"Invalid", "Completed", "Incomplete", "Reject", "Request MIC"};
  return Word(words, std::size(words), negState);
}

// Picks the largest unit that fits below one second, and hours, minutes and seconds above it. 1500
// ns gives "1.5" with the microsecond unit, and 3605 s gives "1h0m5s", because minutes are printed
// whenever the total reaches 60 s, even if they are 0.
std::string qmnegoFormatElapsed(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  const auto u = static_cast<std::uint64_t>(ns);
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  // The two escaped bytes are the micro sign in UTF-8. The "s" may follow directly because it is
  // no hex digit and so ends the escape.
  if (u < 1000000) return sign + std::to_string(u / 1000) + Fraction(u % 1000, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + std::to_string(u / 1000000) + Fraction(u % 1000000, 6) + "ms";
  const std::uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  return out + std::to_string(secs % 60) + Fraction(frac, 9) + "s";
}

std::string qmnegoPackageVersion() {
  return qm::Sprintf("%v.%02d.%02d.%02d", HwQuelGSSMajorVersion, HwQuelGSSMinorVersion, HwQuelGSSMaintVersion,
                     HwQuelGSSEfixVersion);
}

std::string qmnegoLogHeader(QmgssLogger* logger) {
  // One byte less than the buffer is offered to gethostname, so the last byte stays zero and the
  // find below meets a terminator even if the name was cut short.
  std::string host(256, '\0');
  if (::gethostname(host.data(), host.size() - 1) == 0) {
    host.resize(host.find('\0'));
  } else {
    qmgssDebugf(logger, "QMNEGO negotiation log: reading the host name failed");
    host.clear();
  }
  char when[96] = "";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // If the local time cannot be had, the text stays empty and the header is still written.
  if (::localtime_r(&now, &tm) != nullptr) std::strftime(when, sizeof when, "%a %b %-d %H:%M:%S %Z %Y", &tm);
  return "\nQMNEGO Negotiation Log\n\n\n"
         "Package:  QUELGSSJAVA\n"
         "version:  " +
         qmnegoPackageVersion() + "\nRun on:   " + host + "\nRun at:   " + when + "\n\n";
}

qmnegoLogRecord newQmnegoLogRecord(const negMech& entry, std::string_view operation, std::int64_t step,
                                   std::int64_t recordNumber, std::string_view text, bool policyApplied,
                                   std::int64_t negState, std::int64_t negStateFromPeer,
                                   std::chrono::steady_clock::time_point startTime) {
  qmnegoLogRecord r;
  std::string& b = r.logRecordBuffer;
  b += qm::Sprintf("\nRecord:%v %v %v\n", recordNumber, operation, step);
  b += qm::Sprintf("    Text:                 %v\n", text);
  b += qm::Sprintf("    Mechanism:            %v\n", entry.getNegMechOidName());
  b += qm::Sprintf("    MechState:            %v\n", qmnegoMechStateWord(entry.m_nMechState));
  if (entry.m_bIsMechReasonSet) b += qm::Sprintf("    MechReason:           %v\n", qmnegoReasonWord(entry.m_nMechReason));
  // The status lines depend on the reason as well as on their own flags: codes held by an entry
  // with another reason are left out of the record.
  if (entry.m_bIsMechReasonSet && entry.m_nMechReason == QMNEGO_REASON_GSSAPI_ERROR) {
    if (entry.m_bIsMajorStatusSet) b += qm::Sprintf("    MajorStatus:          %x\n", entry.m_uMajorStatus);
    if (entry.m_bIsMinorStatusSet) b += qm::Sprintf("    MinorStatus:          %x\n", entry.m_uMinorStatus);
    if (entry.m_bIsMinorTextSet) b += qm::Sprintf("    MinorStatusText:      %v\n", entry.m_sMinorText);
  }
  b += qm::Sprintf("    IsContextEstablished: %v\n", entry.m_bIsContextEstablished);
  b += qm::Sprintf("    IsPolicyApplied:      %v\n", policyApplied);
  b += qm::Sprintf("    NegState:             %v\n", qmnegoNegStateWord(negState));
  b += qm::Sprintf("    NegStateFromPeer:     %v\n", qmnegoNegStateWord(negStateFromPeer));
  // Taken from the steady clock, so setting the system time during a negotiation does not distort
  // it; startTime must come from the same clock.
  b += qm::Sprintf("    Elapsed Time:         %v\n",
                   qmnegoFormatElapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - startTime)));
  return r;
}

// Splits a desired name into user, profile and authentication id. For "alice@@pw user=bob
// profile=prod" the search starts at the blank after "pw", finds "bob" and "prod", and leaves
// "alice@@pw", from which "alice" becomes the authentication id. All three ids are cleared first,
// so nothing survives from an earlier name.
void qmnegoSecContext::qmnegoIntProcessNames(std::string_view name) {
  m_sUserID.clear();
  m_sProfileID.clear();
  m_sAuthID.clear();
  const std::size_t from = AfterPrincipal(name);
  // One running remainder: each property found leaves it, so what is left
  // (the principal) never carries another property's text.
  std::string remainder(name);
  for (std::string_view kw : kNameKeywords) {
    // Positions refer to the unchanged name, not to the shrinking remainder, so `from` stays valid
    // in every pass.
    const std::size_t pos = name.find(kw, from);
    if (pos == std::string_view::npos) continue;
    const std::size_t after = pos + kw.size();
    std::size_t end = std::string_view::npos;
    // A quoted value runs to its matching quote and may contain blanks; the quotes stay part of
    // the stored value. If the quote is not closed, the value ends at the next blank like an
    // unquoted one.
    if (after < name.size() && (name[after] == '"' || name[after] == '\'')) {
      const std::size_t close = name.find(name[after], after + 1);
      if (close != std::string_view::npos) end = close + 1;
    }
    if (end == std::string_view::npos) {
      end = name.find(' ', pos);
      if (end == std::string_view::npos) end = name.size();
    }
    const std::string_view prop = name.substr(pos, end - pos);
    for (std::string_view k : kNameKeywords) {
      const std::size_t at = prop.find(k);
      if (at == std::string_view::npos) continue;
      const std::string value(prop.substr(at + k.size()));
      if (k == "user=") {
        m_sUserID = value;
      } else if (k == "profile=") {
        m_sProfileID = value;
      } else {
        m_sAuthID = value;
      }
    }
    // The text may already be gone if it lay inside a property removed earlier; then nothing is
    // erased.
    if (const std::size_t at = remainder.find(prop); at != std::string::npos) remainder.erase(at, prop.size());
  }
  // What is left is the principal: its part before "@@" is the authentication id. Blanks left
  // between the properties are no principal and keep an id given by "authcid=".
  std::string_view left = TrimSpace(remainder);
  if (left.empty()) return;
  if (const std::size_t at = left.find("@@"); at != std::string_view::npos) left = left.substr(0, at);
  // A principal wins over "authcid=": "alice authcid=bob" ends with "alice".
  m_sAuthID = std::string(left);
}

}  // namespace hwquelgss
