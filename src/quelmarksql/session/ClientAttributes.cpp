/*
 * Composes the description of the client that a session gives the database: a parcel of
 * attributes, each an id, a length and a value, and a separate one-line summary. The body is built
 * in a fixed sequence from the connection's parameters, socket and extras, and two of its
 * attributes are themselves texts of KEY=value; items. The connection is only read, so the result
 * reflects its state at the time of the call. The state kept between calls is a process-wide cache
 * of the crypto library text, guarded by a mutex.
 */
#include "quelmarksql/session/ClientAttributes.h"

#include <link.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>

#include "platform/Format.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Locale.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/NativeCrypto_linux.h"
#include "quelmarksql/session/LogonController.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/TlsSocket.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/base/StringUtil.h"

namespace quelmarksql {

namespace {

// Byte length of the first `uMaxChars` UTF-8 characters of `s` (a character
// begins at every byte that is not a continuation byte).
std::size_t prefixOfChars(std::string_view s, std::size_t uMaxChars) {
  std::size_t nChars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls where the first character too many begins, so the last one kept has its
      // continuation bytes: "aéb" with a limit of 2 gives 3 bytes.
      if (nChars == uMaxChars) return i;
      ++nChars;
    }
  }
  return s.size();
}

// Appends id and length as big-endian 16-bit numbers: id 7 with length 5 is 00 07 00 05. The
// caller must append exactly uLen bytes of value next.
void putHeader(Bytes& a, std::uint16_t uId, std::uint16_t uLen) {
  const std::size_t at = a.size();
  a.resize(at + 4);
  putUint16BE(a, at, uId);
  putUint16BE(a, at + 2, uLen);
}

// The attribute is written in any case: a port that does not parse or exceeds 65535 goes out as 0.
void portAttribute(Bytes& a, std::uint16_t uId, const std::string& sAddr) {
  std::uint16_t uPort = 0;
  if (auto r = parse10Uint32(portFromAddr(sAddr)); r && *r <= 65535) uPort = static_cast<std::uint16_t>(*r);
  putHeader(a, uId, 2);
  const std::size_t at = a.size();
  a.resize(at + 2);
  putUint16BE(a, at, uPort);
}

void textIfAny(Bytes& a, std::uint16_t uId, const std::string& s) {
  if (!s.empty()) serializeStringAttribute(a, uId, s);
}

const char* yn(bool b) { return b ? "Y" : "N"; }

// The libraries loaded and unloaded so far in the process (the same in
// every entry of dl_iterate_phdr).
std::pair<unsigned long long, unsigned long long> libraryLoadCounts() {
  std::pair<unsigned long long, unsigned long long> counts{0, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t size, void* arg) {
        // size is how much of the structure this C library fills in; where it ends before
        // dlpi_subs does, the counts stay 0, 0.
        if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
          *static_cast<std::pair<unsigned long long, unsigned long long>*>(arg) = {info->dlpi_adds, info->dlpi_subs};
        return 1;
      },
      &counts);
  return counts;
}

// The crypto libraries mapped into the process, found again only when a
// library was loaded or unloaded since: finding them reads every entry of
// the process's mapped-file list. With debug or trace logging on, every
// connect looks afresh, so that the log shows what was found.
std::string nativeCryptoLibOf(const QuelmarkConnection& con) {
  if (hasLog(&con, LOG_DEBUG) || hasLog(&con, LOG_TRACE)) return getNativeCryptoLib(&con);
  static std::mutex mutex;
  static std::pair<unsigned long long, unsigned long long> counts{0, 0};
  static std::string* cached = nullptr;
  // Taken before the search, so that a library loaded while it runs makes the next call's counts
  // differ and the search is done again.
  const auto now = libraryLoadCounts();
  std::lock_guard<std::mutex> lock(mutex);
  // Counts of 0, 0 mean that none were available; a change could not be noticed then, so each call
  // searches.
  if (!cached || counts != now || now == std::pair<unsigned long long, unsigned long long>{0, 0}) {
    if (!cached) cached = new std::string;  // never destroyed: connects may run at exit
    *cached = getNativeCryptoLib(&con);
    counts = now;
  }
  // The copy is made while the lock is still held, so a search in another thread cannot change the
  // text under it.
  return *cached;
}

// "DEFAULT" leaves the choice to the connection's configuration; any other mode but "ANSI" counts
// as not ANSI.
bool isAnsiSession(const QuelmarkConnection& con) {
  const std::string& t = con.m_params.M_sTMode;
  return t == "ANSI" || (t == "DEFAULT" && con.m_config.M_sDefaultTransactionSemantics == "A");
}

}  // namespace

// The length counts the leading byte 191 as well: "ab" under id 8 is 00 08 00 03 BF 61 62, and an
// empty value still has length 1.
void serializeStringAttribute(Bytes& aby, std::uint16_t uId, std::string_view sValue) {
  // A cut at 1000 characters keeps the length (at most 4000 bytes + 1) in 16 bits.
  const std::size_t n = prefixOfChars(sValue, CA_MAX_CHARS);
  putHeader(aby, uId, static_cast<std::uint16_t>(n + 1));
  aby.push_back(191);
  aby.insert(aby.end(), sValue.begin(), sValue.begin() + static_cast<std::ptrdiff_t>(n));
}

// C is present in every case, D only over a TLS socket; with no cipher set and no TLS the text is
// just "C=N;".
std::string composeClientTLSText(const QuelmarkConnection& con) {
  std::string s = std::string("C=") + yn(!con.m_params.M_sSSLCipher.empty()) + ";";
  if (con.m_socket && con.m_socket->IsTLS()) s += "D=" + getTLSProtocol(con.m_socket.get()).second + ";";
  if (!con.m_extra.m_sIdpCipher.empty()) s += "I=" + con.m_extra.m_sIdpCipher + ";";
  return s;
}

std::string composeClientFactText(const QuelmarkConnection& con) {
  const ConParams& p = con.m_params;
  const clientAttributesExtra& x = con.m_extra;
  // The extra text comes first, as it stands and with no separator added. The whole goes out as
  // attribute 30, cut at CA_MAX_CHARS characters, so a long extra text pushes out the last keys
  // first.
  std::string s = p.M_sClientExtra;
  // add writes an empty value too, as in "CRC=;", while addIf leaves the key out.
  auto add = [&](std::string_view sKey, const std::string& sValue) {
    s += sKey;
    s += '=';
    s += sValue;
    s += ';';
  };
  auto addIf = [&](std::string_view sKey, const std::string& sValue) {
    if (!sValue.empty()) add(sKey, sValue);
  };
  addIf("AS", p.M_sApplicationESN);
  add("BA", yn(p.M_sLogMech == "BROWSER"));
  s += "CCS=UTF8;";
  add("CERT", con.m_sCertStatus.empty() ? std::string("U") : con.m_sCertStatus);
  add("CF", std::to_string(p.M_uConnectFunction));
  add("CRC", p.M_sSSLCRC);
  add("CRL", yn(p.M_bSSLCRL));
  addIf("CS", p.M_sControlESN);
  addIf("DL", p.M_sDatabaseLSN);
  add("DP", std::to_string(p.M_uDbsPort));
  if (p.M_uLogonSequenceNumber != 0) add("EL", std::to_string(p.M_uLogonSequenceNumber));
  add("ENC", yn(p.M_bEncryptData));
  add("ES", std::to_string(con.m_uSessionNumber));
  add("FIPS", yn(isCryptoFIPSMode()));
  s += "GD=M;";
  add("HW", G_sHwRuntime());
  add("GOV", yn(p.M_bGovern));
  add("HP", std::to_string(p.M_uHTTPSPort));
  add("HR", qm::Sprintf("%v,%v", p.M_uHTTPSRetry, con.m_nHTTPSRetries));
  addIf("IDPC", x.m_sIdpCertStatus);
  addIf("JH", x.m_sJWTHeaderParams);
  addIf("JWS", x.m_sJWSAlgorithm);
  add("LM", p.M_sLogMech);
  // Y needs both the parameter and a nonzero support value in the connection's configuration; SIP
  // below follows the same rule.
  add("LOB", yn(p.M_bLOBSupport && con.m_config.M_uMultipartParcelAndLOBSupport != 0));
  add("OA", std::to_string(p.M_uOAuthLevel));
  addIf("OAC", x.m_sOAuthReuseCounts);
  addIf("OAR", x.m_sOAuthRefreshAvail);
  addIf("OC", x.m_sTokenCacheStatus);
  add("OCSP", yn(p.M_bSSLOCSP));
  add("OP", yn(!p.M_sOIDCPrompt.empty()));
  add("OSL", std::to_string(p.m_nOIDCSSLModeLevel));
  add("OSM", p.M_sOIDCSSLMode.empty() ? std::string("DEFAULT") : p.M_sOIDCSSLMode);
  add("PART", p.M_sPartition);
  add("RED", qm::Sprintf("%v,%v", p.M_uRedrive, databaseCapableOfRedriveLevel(con)));
  addIf("RP", x.m_sOIDCRedirectPort);
  addIf("RT", x.m_sRefreshTokenAvail);
  add("SC", qm::Sprintf("%v,%v", con.m_nConnectAttempts, con.m_nConnectFailures));
  s += "SCS=UTF8;";
  add("SIP", yn(p.M_bSIPSupport && con.m_config.M_uSIPResponseSupport != 0));
  add("SSL", std::to_string(p.m_nSSLModeLevel));
  add("SSLM", p.M_sSSLMode);
  add("SSLP", p.M_sSSLProtocol);
  addIf("TC", x.m_sTokenReuseCount);
  add("TM", isAnsiSession(con) ? "A" : "T");
  addIf("TT", x.m_sTokenTTLSecs);
  add("TVD", getTLSProtocol(con.m_socket.get()).first);
  addIf("TVI", x.m_sIdpProtocol);
  return s;
}

// The order of the tests decides. Levels 6 and 5 come before the socket, so TLS does not turn them
// into R; level 3 with encryption gives R over TLS and F without it, and level 1 with neither
// gives U.
char clientConfigurationType(const QuelmarkConnection& con) {
  const std::int64_t nLevel = con.m_params.m_nSSLModeLevel;
  const bool bEnc = con.m_params.M_bEncryptData;
  if (nLevel == 6) return 'V';
  if (nLevel == 5) return 'C';
  if (con.m_socket && con.m_socket->IsTLS()) return 'R';
  if (nLevel > 2) return bEnc ? 'F' : 'H';
  return bEnc ? 'E' : 'U';
}

Bytes composeClientAttributesBody(const QuelmarkConnection& con) {
  const ConParams& p = con.m_params;
  const clientAttributesExtra& x = con.m_extra;
  Bytes a;
  serializeStringAttribute(a, 7, p.M_sHostName);
  serializeStringAttribute(a, 8, std::to_string(::getpid()));
  serializeStringAttribute(a, 9, getOSUserName());
  std::string sProgram = getOSProgramName(&con);
  if (!p.M_sClientStack.empty()) sProgram += " " + p.M_sClientStack;
  if (std::string sStack = simpleHwStack(" "); !sStack.empty()) sProgram += " " + sStack;
  serializeStringAttribute(a, 10, sProgram);
  serializeStringAttribute(a, 11, p.M_sClientOsName.empty() ? std::string(G_sHwPlatform) : p.M_sClientOsName);
  serializeStringAttribute(a, 22, p.M_sClientVmName.empty() ? G_sHwRuntime() : p.M_sClientVmName);
  serializeStringAttribute(a, 16, joinStrings(getCryptoLibDesc(), " ", nativeCryptoLibOf(con)));
  textIfAny(a, 17, con.m_sProxyUsed);
  textIfAny(a, 19, x.m_sIdpProxyUsed);
  serializeStringAttribute(a, 25, composeClientTLSText(con));
  serializeStringAttribute(a, 28, p.M_sClientKind.empty() ? std::string("G") : p.M_sClientKind);
  serializeStringAttribute(a, 29, GetVersionNumber());
  textIfAny(a, 14, x.m_sOIDCMetadataURL);
  textIfAny(a, 21, x.m_sOIDCClientID);
  textIfAny(a, 13, x.m_sLogonOIDCScope);
  textIfAny(a, 27, x.m_sOIDCLoginHint);
  textIfAny(a, 20, x.m_sOIDCTokenKind);
  textIfAny(a, 26, x.m_sOAuthScopes);
  serializeStringAttribute(a, 30, composeClientFactText(con));
  // Without a socket both addresses are empty; attributes 31 to 34 are written all the same.
  const std::string sLocal = con.m_socket ? con.m_socket->LocalAddr() : std::string();
  const std::string sRemote = con.m_socket ? con.m_socket->RemoteAddr() : std::string();
  serializeStringAttribute(a, 31, hostFromAddr(sLocal));
  portAttribute(a, 32, sLocal);
  serializeStringAttribute(a, 33, hostFromAddr(sRemote));
  portAttribute(a, 34, sRemote);
  // Sent only when the name connected to differs from the one given, which attribute 7 already
  // carries.
  if (!con.m_sConnectedHostName.empty() && con.m_sConnectedHostName != p.M_sHostName)
    serializeStringAttribute(a, 45, con.m_sConnectedHostName);
  textIfAny(a, 51, p.M_sClientDataSource);
  // One bare byte, without the leading 191 of the string attributes, hence the header written
  // separately.
  putHeader(a, CA_CONFIG_TYPE, 1);
  a.push_back(static_cast<std::uint8_t>(clientConfigurationType(con)));
  // The end mark has no value and must stay last; new attributes go above it.
  putHeader(a, CA_END, 0);
  return a;
}

Bytes composeClientAttributesParcel(const QuelmarkConnection& con) {
  Bytes a = composeClientAttributesBody(con);
  return makeParcel(PCLCLIENTATTRIBUTES, {ByteView(a)});
}

// Host, user and program names are limited to 30, 20 and 32; the process id is not. Short names
// give a line like "db1 4711 ann load 01 LSS".
std::string composeClientLine(const QuelmarkConnection& con) {
  return limitWidthUTF8(con.m_params.M_sHostName, 30) + " " + std::to_string(::getpid()) + " " +
         limitWidthUTF8(getOSUserName(), 20) + " " + limitWidthUTF8(getOSProgramBaseName(&con), 32) + " 01 LSS";
}

}  // namespace quelmarksql
