// What the log and error writers know of a session: its log bits, its
// number and the text that names it in log lines. The session object makes
// this small value (its Tag member) for each call; the writers and the
// lower folders of the core never see the session itself.
//
// Anything that names itself with a Tag() member converts to a tag, by
// reference or by pointer (a null pointer gives the empty tag: no session,
// no log bits, session number 0), so a session is passed where a tag is
// expected:
//
//   qm::Error err = makeDriverError(&con, {}, E_570);   // con: the session object
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quelmarksql {

// Log bits (the log connection parameter; the first argument of every call
// of the host families).
inline constexpr std::uint64_t LOG_TRACE = 1;   // "> enter" and "< leave" lines
inline constexpr std::uint64_t LOG_DEBUG = 2;
inline constexpr std::uint64_t LOG_DUMP = 4;    // hex dumps of messages and web traffic
inline constexpr std::uint64_t LOG_TIMING = 8;

struct SessionTag {
  std::uint64_t uLog = 0;             // log bits
  std::uint32_t uSessionNumber = 0;   // assigned by the database at logon; 0 before
  const void* pSession = nullptr;     // the session's identity in log lines; null: no session
  std::string_view sHostName;         // the host parameter (valid while the session lives)

  SessionTag() = default;
  SessionTag(std::nullptr_t) {}
  SessionTag(std::uint64_t uLogBits, std::uint32_t uSession, const void* pIdentity, std::string_view sHost)
      : uLog(uLogBits), uSessionNumber(uSession), pSession(pIdentity), sHostName(sHost) {}
  template <class S, class = decltype(std::declval<const S&>().Tag())>
  SessionTag(const S* p) : SessionTag(p != nullptr ? p->Tag() : SessionTag()) {}
  template <class S, class = decltype(std::declval<const S&>().Tag())>
  SessionTag(const S& s) : SessionTag(s.Tag()) {}

  bool Has(std::uint64_t uBit) const { return (uLog & uBit) != 0; }
  // "<version> con=0x… host=… sess=…": how log lines name the session.
  std::string String() const;
};

}  // namespace quelmarksql
