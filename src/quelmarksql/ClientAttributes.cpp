/*
 * Collects facts about the running process and its connection and encodes them in two forms, a
 * binary parcel of tagged attributes and one line of text. The process helpers ask the operating
 * system and fall back to an empty name or "-" instead of failing. The parcel composer appends
 * each attribute to one buffer, fills in defaults for some empty parameters, and wraps the buffer
 * at the end.
 */
#include "quelmarksql/ClientAttributes.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>

#include "platform/Format.h"
#include "quelmarksql/ErrorUtil.h"
#include "quelmarksql/NetUtil.h"
#include "quelmarksql/QuelmarkConnection.h"
#include "quelmarksql/StringUtil.h"

namespace quelmarksql {

std::string getOSUserName() {
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[1024];
  // The looked-up name points into buf, so it has to be copied into the returned string before buf
  // goes out of scope.
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name) return res->pw_name;
  return "";
}

std::string getOSProgramName(const QuelmarkConnection*) {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string must be built from the returned count.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "-";
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string getOSProgramBaseName(const QuelmarkConnection* con) {
  std::string s = getOSProgramName(con);
  auto pos = s.find_last_of('/');
  return pos == std::string::npos ? s : s.substr(pos + 1);
}

// The length field counts the charset byte too, so the value "G" gets length 2 and takes six bytes
// in all. Text is cut at 65534 bytes because one more still fits the 16-bit field.
void serializeStringAttribute(Bytes& aby, std::uint16_t uId, std::string_view sValue) {
  const std::size_t n = std::min<std::size_t>(sValue.size(), 65534);
  const std::size_t at = aby.size();
  aby.resize(at + 5 + n);
  putUint16BE(aby, at, uId);
  putUint16BE(aby, at + 2, static_cast<std::uint16_t>(n + 1));
  aby[at + 4] = 191;
  std::copy(sValue.begin(), sValue.begin() + static_cast<std::ptrdiff_t>(n), aby.begin() + static_cast<std::ptrdiff_t>(at + 5));
}

namespace {

// Splits at the last colon, so "[::1]:1025" yields 1025. A missing colon, an unparsable number or
// one above 65535 yields port 0, and the attribute is still written.
void portAttribute(Bytes& aby, std::uint16_t uId, const std::string& sAddr) {
  std::uint16_t uPort = 0;
  auto pos = sAddr.find_last_of(':');
  if (pos != std::string::npos) {
    auto r = parse10Uint32(sAddr.substr(pos + 1));
    if (r && *r <= 65535) uPort = static_cast<std::uint16_t>(*r);
  }
  const std::size_t at = aby.size();
  aby.resize(at + 6);
  putUint16BE(aby, at, uId);
  putUint16BE(aby, at + 2, 2);
  putUint16BE(aby, at + 4, uPort);
}

std::string hostPart(const std::string& sAddr) {
  auto pos = sAddr.find_last_of(':');
  std::string h = pos == std::string::npos ? sAddr : sAddr.substr(0, pos);
  // Brackets come off only as a pair: "[::1]:1025" has become "[::1]" here and ends as "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

}  // namespace

Bytes composeClientAttributesParcel(const QuelmarkConnection& con) {
  const ConParams& p = con.m_params;
  Bytes a;
  serializeStringAttribute(a, 7, p.M_sHostName);
  serializeStringAttribute(a, 8, std::to_string(::getpid()));
  serializeStringAttribute(a, 9, getOSUserName());
  std::string sProgram = getOSProgramName(&con);
  if (!p.M_sClientStack.empty()) sProgram += " " + p.M_sClientStack;
  serializeStringAttribute(a, 10, sProgram);
  serializeStringAttribute(a, 11, p.M_sClientOsName.empty() ? std::string("linux-amd64") : p.M_sClientOsName);
  serializeStringAttribute(a, 22, p.M_sClientVmName.empty() ? std::string("c++20") : p.M_sClientVmName);
  serializeStringAttribute(a, 28, p.M_sClientKind.empty() ? std::string("G") : p.M_sClientKind);
  serializeStringAttribute(a, 29, GetVersionNumber());
  // Without a socket both addresses are empty, which gives empty host texts and port 0 below
  // rather than leaving attributes out.
  const std::string sLocal = con.m_socket ? con.m_socket->LocalAddr() : std::string();
  const std::string sRemote = con.m_socket ? con.m_socket->RemoteAddr() : std::string();
  serializeStringAttribute(a, 31, hostPart(sLocal));
  portAttribute(a, 32, sLocal);
  serializeStringAttribute(a, 33, hostPart(sRemote));
  portAttribute(a, 34, sRemote);
  if (!p.M_sClientDataSource.empty()) serializeStringAttribute(a, 51, p.M_sClientDataSource);
  // Id 32767 with length 0 closes the list, so other attributes must be added before it.
  const std::size_t at = a.size();
  a.resize(at + 4);
  putUint16BE(a, at, 32767);
  putUint16BE(a, at + 2, 0);
  return makeParcel(PCLCLIENTATTRIBUTES, {ByteView(a)});
}

std::string composeClientLine(const QuelmarkConnection& con) {
  return limitWidthUTF8(con.m_params.M_sHostName, 30) + " " + std::to_string(::getpid()) + " " +
         limitWidthUTF8(getOSUserName(), 20) + " " + limitWidthUTF8(getOSProgramBaseName(&con), 32) + " 01 LSS";
}

}  // namespace quelmarksql
