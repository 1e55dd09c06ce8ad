/*
 * Implements the session's security object on top of one mechanism context. Mechanism parcels are
 * parsed into commonMechs first, then the user's mechanism name and logon data are stored, and
 * GssInit looks that name up, builds secContext, configures it and acquires the credential. After
 * that GssCall exchanges tokens, GssWrap and GssUnwrap handle messages, and GssTerm releases the
 * credential and drops the context. Token and message calls go through the qmgss tier, which fails
 * while secContext is empty. The mechanismInfo objects are shared between allMechs and
 * commonMechs, so a flag set through one is seen through the other.
 */
#include "hwquelgss/Qmgss.h"

#include <algorithm>
#include <cctype>

#include "hwquelgss/GsspQop.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"

namespace hwquelgss {

namespace {

QmgssStatus BareStatus(std::uint32_t major, std::uint32_t minor) { return QmgssStatus{major, minor, qm::Error()}; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Strips white space at both ends, then upper-cases byte by byte: " krb5 " becomes "KRB5". The
// cast to unsigned char is needed because toupper is undefined for negative values other than EOF.
std::string TrimUpper(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

class ApiTraceOp {
 public:
  ApiTraceOp(QmgssLogger* logger, std::string_view op, const davudorSecurity& sec)
      : name_(std::string(op) + " " + sec.String()), trace_(logger, name_) {}

 private:
  // Must be declared before trace_: members are built in this order and destroyed in reverse, and
  // trace_ keeps only a string_view into this text, which its destructor still reads.
  std::string name_;
  QmgssTrace trace_;
};

// Reads big-endian numbers from a bounded view.
class Reader {
 public:
  explicit Reader(ByteSpan b) : b_(b) {}
  // pos_ never passes b_.size(), because each read checks Left() before it advances, so this
  // subtraction cannot wrap.
  std::size_t Left() const { return b_.size() - pos_; }
  // On too few bytes it returns false and leaves both v and the position alone. The bytes 01 02
  // read as 258.
  bool U16(std::uint16_t& v) {
    if (Left() < 2) return false;
    v = static_cast<std::uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (Left() < 4) return false;
    v = (std::uint32_t{b_[pos_]} << 24) | (std::uint32_t{b_[pos_ + 1]} << 16) | (std::uint32_t{b_[pos_ + 2]} << 8) |
        b_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool Take(std::size_t n, ByteSpan& out) {
    if (Left() < n) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  ByteSpan b_;
  std::size_t pos_ = 0;
};

std::string CommonMechsText(const std::map<std::string, std::shared_ptr<mechanismInfo>>& mechs) {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, mi] : mechs) {
    if (!first) out += ' ';
    first = false;
    qm::Appendf(out, "%s:%p", name, static_cast<const void*>(mi.get()));
  }
  return out + "]";
}

}  // namespace

davudorSecurity::davudorSecurity(QmgssLogger* lg)
    : logger(lg), allMechs(makeMechanismInfoMap()), desiredCharSet(GSS_C_NT_QMRK_MECHDATA) {}

std::string davudorSecurity::String() const {
  return qm::Sprintf("davudorSecurity:%p", static_cast<const void*>(this));
}

std::string davudorSecurity::FormatAvailableMechs() {
  return qm::Sprintf("default=%v mechs=%v", serverDefaultMechName, CommonMechsText(commonMechs));
}

// Takes one parcel per call and adds its mechanism to commonMechs when allMechs knows the OID.
// Parcels of another flavor and unknown OIDs count as success and change nothing, apart from the
// grants cleared on a plain socket. After a failure in the property records, the mechanism and the
// properties already applied stay in place.
QmgssStatus davudorSecurity::GssAppendCommonMechsList(ByteSpan parcel, bool bTLSSocket) {
  ApiTraceOp trace(logger, "GssAppendCommonMechsList", *this);
  auto fail = [this](std::string_view why, std::uint32_t minor = DAVUDOR_BADPARM_FAIL,
                     const qm::Error& cause = qm::Error()) {
    qmgssDebugf(logger, "GssAppendCommonMechsList failed: %s", why);
    return qmgssStatus(GSS_S_FAILURE, minor, cause);
  };
  // A parcel read without TLS withdraws grants made by earlier parcels, so GssInit will clear
  // their bypass bits.
  if (!bTLSSocket) ciBypassGranted_.clear();
  if (parcel.empty()) return fail("The input authentication mechanism parcel is empty.");
  Reader head(parcel);
  std::uint16_t flavor = 0;
  if (!head.U16(flavor)) {
    return fail("Unable to retrieve the parcel flavor contained in the authentication mechanism parcel.");
  }
  if (flavor != PCLAUTHMECH) return BareStatus(GSS_S_COMPLETE, 0);
  std::uint16_t length = 0;
  if (!head.U16(length)) return fail("Unable to retrieve the authentication mechanism parcel's length.");
  // The parcel length includes its own 4-byte head of flavor and length, so a length of 20 leaves
  // 16 body bytes.
  const auto count = static_cast<std::uint16_t>(length - 4);
  if (count > head.Left()) return fail("length of authparcel is larger than buffer.");
  // Everything further is read within the parcel's own bytes.
  ByteSpan body;
  head.Take(count, body);
  Reader r(body);
  std::uint32_t extension = 0;
  if (!r.U32(extension)) {
    return fail(
        "Unable to retrieve the mechanism configuration extension contained in the authentication mechanism parcel.");
  }
  std::uint32_t oidLength = 0;
  if (!r.U32(oidLength)) {
    return fail("Unable to retrieve the length of the mechanism OID contained in the authentication mechanism parcel.");
  }
  if (oidLength > 127) return fail("The mechanism OID is longer than 127 bytes.");
  ByteSpan oidContent;
  if (!r.Take(oidLength, oidContent)) {
    return fail("Unable to retrieve the mechanism OID contained in the authentication mechanism parcel.");
  }
  std::vector<std::uint64_t> arcs;
  QmgssStatus st = readASN1ObjectIdentifier(oidContent, arcs);
  if (st.Major != GSS_S_COMPLETE) return fail("Unable to unmarshal the mechanism OID.", 0, st.Err);
  const std::string oidText = oidToString(arcs);
  const auto found = allMechs.find(oidText);
  qmgssDebugf(logger, "GssAppendCommonMechsList mechOidString: %s exists: %v", oidText, found != allMechs.end());
  if (found == allMechs.end()) return BareStatus(GSS_S_COMPLETE, 0);
  const std::shared_ptr<mechanismInfo>& mi = found->second;
  // Keyed by mechName, while lookups use the upper-cased logon name, so only an upper-case
  // mechName can be found later.
  commonMechs[mi->mechName] = mi;
  qmgssDebugf(logger, "GssAppendCommonMechsList mechname: %s", mi->mechName);

  if (extension == PCLGTWEXTSELFDEF) {
    // Each record starts with 12 fixed bytes: id, length, data type and value. Trailing bytes too
    // few for that are an error, not padding.
    while (r.Left() > 0) {
      std::uint16_t id = 0, propLength = 0;
      std::uint32_t dataType = 0, value = 0;
      // Fields that fit are consumed before the failure, so the count in the text is what remains
      // after them: with 6 bytes left, id and propLength are read and the text says 2.
      if (!(r.U16(id) && r.U16(propLength) && r.U32(dataType) && r.U32(value))) {
        return fail("Unable to read the mechanism properties of the authentication mechanism parcel: " +
                        qm::Sprintf("%d bytes left for a property record", r.Left()),
                    DAVUDOR_BADPARM_FAIL, qm::Error::New("short property record"));
      }
      // propLength covers the whole record, so the lower bound must be tested first; otherwise the
      // subtraction would turn into a huge size.
      if (propLength < AUTH_MECH_PROPERTY_LENGTH || static_cast<std::size_t>(propLength - AUTH_MECH_PROPERTY_LENGTH) > r.Left()) {
        return fail("Unable to read the mechanism properties of the authentication mechanism parcel: " +
                        qm::Sprintf("property %d has the invalid length %d", id, propLength),
                    DAVUDOR_BADPARM_FAIL, qm::Error::New("invalid property length"));
      }
      // A zero value leaves the setting as it was; it does not withdraw a default set by an
      // earlier parcel.
      if (value != 0) {
        if (id == MECHANISMPROPERTIES_DEFAULTMECHANISM_VALUE) {
          serverDefaultMechName = mi->mechName;
        } else if (id == MECHANISMPROPERTIES_DEFAULTNEGOTIATINGMECHANISM_VALUE) {
          // The bypass needs both a TLS socket and a mechanism that supports it. The bit lives on
          // the shared mechanismInfo and outlasts this configuration, so the name is also recorded
          // for GssInit to tell a fresh grant from an old one.
          serverDefaultNegoMechName = mi->mechName;
        } else if (id == MECHANISMPROPERTIES_DHCIBYPASS_VALUE && bTLSSocket &&
                   mi->mechProperties.CIBypassSupported) {
          mi->desiredServices |= QMGSS_C_CI_BYPASS_FLAG;
          ciBypassGranted_.insert(mi->mechName);
        }
      }
      ByteSpan skip;
      // Cannot fail, as the length was checked above; it steps over bytes beyond the fixed part so
      // that the next record starts at the right place.
      r.Take(propLength - AUTH_MECH_PROPERTY_LENGTH, skip);
    }
  }
  return BareStatus(GSS_S_COMPLETE, 0);
}

QmgssStatus davudorSecurity::GssCall(ByteSpan in, Bytes& out) {
  ApiTraceOp trace(logger, "GssCall", *this);
  return qmgssInitSecContext(in, out);
}

// Prefers the mechanism that a negotiation has actually selected. Without a context, with a
// context that is no negotiation, or before a selection is made, it falls back to the logon
// mechanism; a name not in commonMechs gives false.
bool davudorSecurity::GssGenCredFromLogon() {
  ApiTraceOp trace(logger, "GssGenCredFromLogon", *this);
  if (secContext) {
    if (auto* nego = dynamic_cast<gsspNegotiation*>(secContext.get()); nego != nullptr) {
      if (gssp* selected = nego->selectedContext(); selected != nullptr) {
        const std::shared_ptr<mechanismInfo> mi = selected->gsspGetMechInfo();
        if (mi) return mi->mechProperties.GenerateCredentialFromLogon;
      }
    }
  }
  const auto it = commonMechs.find(TrimUpper(userLgnMechName));
  return it != commonMechs.end() && it->second->mechProperties.GenerateCredentialFromLogon;
}

QmgssStatus davudorSecurity::GssGetActualMechName(std::string& mechName) {
  ApiTraceOp trace(logger, "GssGetActualMechName", *this);
  mechName = userLgnMechName;
  return BareStatus(GSS_S_COMPLETE, 0);
}

// Can be called again for a reconnect: the state of the former connection is reset first, while
// commonMechs, userLgnMechName and userLgnData must already have been filled in. A failure while
// configuring or acquiring the credential leaves secContext set, so GssTerm still has something to
// release.
QmgssStatus davudorSecurity::GssInit(std::string_view QMPid, std::string_view userName, std::string_view password,
                                     std::uint32_t& maxTokenSizeOut) {
  ApiTraceOp trace(logger, "GssInit", *this);
  maxTokenSizeOut = 0;
  actualServices = actualCtxTime = actualCredTime = 0;
  minStat = maxTokenSize = ioBuffersLocal = 0;
  davudorStatus.clear();
  credHdl.clear();
  targetName.clear();
  secContext.reset();
  // The CI bypass holds only for what the configuration of this connection
  // granted over TLS; a reconnect over a plain socket runs the full exchange.
  for (auto& [oid, mi] : allMechs) {
    // Only bits without a grant from the parcels read since the last GssInit are cleared. Because
    // the set is emptied right after, calling GssInit twice with no new parcels in between drops
    // the bypass on the second call.
    if ((mi->desiredServices & QMGSS_C_CI_BYPASS_FLAG) != 0 && ciBypassGranted_.count(mi->mechName) == 0) {
      mi->desiredServices &= ~QMGSS_C_CI_BYPASS_FLAG;
    }
  }
  ciBypassGranted_.clear();

  qmgssDebugf(logger, "GssInit: sec.commonMechs = %v", CommonMechsText(commonMechs));
  const auto it = commonMechs.find(TrimUpper(userLgnMechName));
  if (it == commonMechs.end()) {
    QmgssStatus st = qmgssStatus(DAVUDOR_MECHUNAVAILABLE, 0);
    qmgssDebugf(logger, "%v", formatMajorStatusErrOnly(st));
    return st;
  }
  QmgssStatus st = newSecContext(logger, it->second, secContext);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "GssInit: Failed to create security context for mech = %s", userLgnMechName);
    return qmgssStatus(DAVUDOR_MECHUNAVAILABLE, st.Minor, st.Err);
  }
  st = qmgssConfigure();
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "GssInit: configure failed for mech = %s", userLgnMechName);
    return qmgssStatus(DAVUDOR_MECHUNAVAILABLE, st.Minor, st.Err);
  }
  std::string desiredName;
  // Both parts are needed for a direct sign-on; a user name without a password falls through to
  // the logon data alone. Only the length is logged, because the text contains the password.
  if (!userName.empty() && !password.empty()) {
    desiredName = getSPN(userName, password, userLgnData);
    qmgssDebugf(logger, "GssInit: desiredName from user name and password, length %d", desiredName.size());
  } else if (!userLgnData.empty()) {
    desiredName = userLgnData;
    qmgssDebugf(logger, "GssInit: desiredName from logon data, length %d", desiredName.size());
  } else {
    qmgssDebugf(logger, "GssInit: desiredName not initialized");
  }
  qmgssDebugf(logger, "GssInit: userLgnMechName = %s", userLgnMechName);
  st = qmgssAcquireCred(desiredName);
  // Runs even when qmgssAcquireCred failed, so st must not be overwritten before the check below.
  // The name is handed to the mechanism later, in qmgssInitSecContext; for QMPid "sys1" it is
  // "QUELMARK/sys1".
  if (!QMPid.empty() && (EqualFold(userLgnMechName, gKrb5MechName) || EqualFold(userLgnMechName, gQmnegoMechName))) {
    targetName = "QUELMARK/" + std::string(QMPid);
    qmgssDebugf(logger, "GssInit: sec.targetName = %s", targetName);
  }
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "GssInit: status.Major = %d, status.Minor = %d", st.Major, st.Minor);
    qmgssDebugf(logger, "%v", formatMajorStatusErrOnly(st));
    return qmgssStatus(st.Major, st.Minor, st.Err);
  }
  return BareStatus(GSS_S_COMPLETE, st.Minor);
}

QmgssStatus davudorSecurity::GssSetGtwNegomechLevel(std::uint32_t level) {
  ApiTraceOp trace(logger, "GssSetGtwNegomechLevel", *this);
  gtwNegomechLevel = level;
  return BareStatus(GSS_S_COMPLETE, 0);
}

// An unsupported code returns an error and leaves the previous desiredCharSet in force.
QmgssStatus davudorSecurity::GssSetMechCharSet(std::uint8_t code) {
  ApiTraceOp trace(logger, "GssSetMechCharSet", *this);
  switch (code) {
    case DAVUDOR_CS_RAWDATA_CODE:
      desiredCharSet = GSS_C_NT_QMRK_MECHDATA;
      break;
    case DAVUDOR_CS_UTF16_CODE:
      desiredCharSet = GSS_C_NT_QMRK_MECHDATA_UTF16;
      break;
    case DAVUDOR_CS_UTF8_CODE:
      desiredCharSet = GSS_C_NT_QMRK_MECHDATA_UTF8;
      break;
    default:
      return BareStatus(DAVUDOR_CHARSETNOTSUPP, 0);
  }
  return BareStatus(GSS_S_COMPLETE, 0);
}

QmgssStatus davudorSecurity::GssSetUserMechInfo(std::string_view mechName, std::string_view logonData) {
  ApiTraceOp trace(logger, "GssSetUserMechInfo", *this);
  userLgnMechName = std::string(mechName);
  // On oversized logon data the new name is already stored and userLgnData keeps its former value.
  if (logonData.size() > DAVUDOR_MAX_LOGON_DATA) {
    QmgssStatus st = qmgssStatus(DAVUDOR_BADPARM_FAIL, 0);
    qmgssDebugf(logger, "%v", formatMajorStatusErrOnly(st));
    return st;
  }
  userLgnData = std::string(logonData);
  qmgssDebugf(logger, "GssSetUserMechInfo: userLgnMechName = %s, length of userLgnData = %d", userLgnMechName,
              userLgnData.size());
  return BareStatus(GSS_S_COMPLETE, 0);
}

QmgssStatus davudorSecurity::GssTerm() {
  ApiTraceOp trace(logger, "GssTerm", *this);
  return qmgssRelease();
}

QmgssStatus davudorSecurity::GssUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) {
  ApiTraceOp trace(logger, "GssUnwrap", *this);
  return qmgssUnwrap(in, confState, qopState, out);
}

QmgssStatus davudorSecurity::GssWrap(std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in,
                                     std::int32_t& confState, Bytes& out) {
  ApiTraceOp trace(logger, "GssWrap", *this);
  return qmgssWrap(confReqFlag, qopReq, in, confState, out);
}

// ---------------------------------------------------------------- internal tier

QmgssStatus davudorSecurity::NoContext() {
  QmgssStatus st = qmgssStatus(GSS_S_FAILURE, QMGSS_ERR_INVALID_CONTEXT);
  qmgssDebugf(logger, "%v", formatMajorStatusErrOnly(st));
  return st;
}

QmgssStatus davudorSecurity::qmgssConfigure() {
  ApiTraceOp trace(logger, "qmgssConfigure", *this);
  if (!secContext) return NoContext();
  QmgssStatus st = secContext->gsspConfigure();
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "%v", formatMajorStatusErrOnly(st));
    return qmgssStatus(st.Major, st.Minor, st.Err);
  }
  return st;
}

// Runs one round of the token exchange. GSS_S_CONTINUE_NEEDED is no failure: it means another
// token must come from the peer, and it reaches the caller unchanged. Apart from it and
// GSS_S_COMPLETE, a major becomes GSS_S_FAILURE with the minor kept. in must not view out, since
// out is cleared before in is read.
QmgssStatus davudorSecurity::qmgssInitSecContext(ByteSpan in, Bytes& out) {
  ApiTraceOp trace(logger, "qmgssInitSecContext", *this);
  out.clear();
  if (!secContext) return NoContext();
  bool needTrailer = false;
  QmgssStatus st = secContext->gsspInitSecContext(targetName, in, actualServices, actualCtxTime, needTrailer, out);
  if (st.Major != GSS_S_COMPLETE && st.Major != GSS_S_CONTINUE_NEEDED) {
    QmgssStatus failed = qmgssStatus(GSS_S_FAILURE, st.Minor, st.Err);
    qmgssDebugf(logger, "%v", formatMajorStatusErrOnly(failed));
    return failed;
  }
  if (needTrailer) {
    Bytes trailer;
    const std::shared_ptr<mechanismInfo> mi = secContext->gsspGetMechInfo();
    QmgssStatus ts = mi ? mi->buildTrailer(logger, trailer) : qmgssStatus(GSS_S_FAILURE, QM2_ERR_TRAILERERROR);
    if (ts.Major != GSS_S_COMPLETE) {
      QmgssStatus failed = qmgssStatus(GSS_S_FAILURE, QM2_ERR_TRAILERERROR, ts.Err);
      qmgssDebugf(logger, "%v", formatMajorStatusErrOnly(failed));
      return failed;
    }
    out.insert(out.end(), trailer.begin(), trailer.end());
    if (logger != nullptr && logger->HasDebugLog()) {
      // A first token holds header, init message, cipher-suite offer and
      // trailer, except JWT's over TLS with the CI bypass, which carries the
      // token itself, and Kerberos's (also inside a QMNEGO offer), which
      // carries the ticket and authenticator: those are named by length only.
      const bool bearsCredential =
          (mi->mechName == gJwtMechName && (mi->desiredServices & QMGSS_C_CI_BYPASS_FLAG) != 0) ||
          mi->mechName == gKrb5MechName || mi->mechName == gQmnegoMechName;
      if (bearsCredential) {
        logger->DebugLog(qm::Sprintf("Initial token with trailer: %d bytes, not dumped", out.size()));
      } else {
        logger->DebugLog("Initial token with trailer:\n" + algHexDump(out));
      }
    }
  }
  return st;
}

QmgssStatus davudorSecurity::qmgssWrap(std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in,
                                       std::int32_t& confState, Bytes& out) {
  ApiTraceOp trace(logger, "qmgssWrap", *this);
  confState = 0;
  out.clear();
  if (!secContext) return NoContext();
  return secContext->gsspWrap(confReqFlag, qopReq, in, confState, out);
}

QmgssStatus davudorSecurity::qmgssUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) {
  ApiTraceOp trace(logger, "qmgssUnwrap", *this);
  confState = 0;
  qopState = 0;
  out.clear();
  if (!secContext) return NoContext();
  return secContext->gsspUnwrap(in, confState, qopState, out);
}

// Passes the mechanism name and principal to the context and has it fill actualCredTime. On
// success st is returned as received, which is how its Minor reaches GssInit.
QmgssStatus davudorSecurity::qmgssAcquireCred(std::string_view desiredName) {
  ApiTraceOp trace(logger, "qmgssAcquireCred", *this);
  if (!secContext) return NoContext();
  QmgssStatus st = secContext->gsspAcquireCred(userLgnMechName, GSS_C_INITIATE, desiredName, actualCredTime);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "%v", formatMajorStatusErrOnly(st));
    return qmgssStatus(st.Major, st.Minor, st.Err);
  }
  return st;
}

// Deletes the context before releasing its credential. A failed delete is only logged; the status
// returned is that of the credential release. The context object is destroyed in either case, so a
// second call reports a missing context.
QmgssStatus davudorSecurity::qmgssRelease() {
  ApiTraceOp trace(logger, "qmgssRelease", *this);
  if (!secContext) return NoContext();
  QmgssStatus del = secContext->gsspDeleteContext();
  if (del.Major != GSS_S_COMPLETE) qmgssDebugf(logger, "%v", formatMajorStatusErrOnly(del));
  QmgssStatus st = secContext->gsspReleaseCred();
  if (st.Major != GSS_S_COMPLETE) qmgssDebugf(logger, "%v", formatMajorStatusErrOnly(st));
  secContext.reset();
  return st;
}

// ---------------------------------------------------------------- principal

std::string getSPN(std::string_view userName, std::string_view password, std::string_view logdata) {
  if (userName.empty() || password.empty()) return std::string();
  std::string escaped;
  // Escaping keeps a password from producing the "@@" that separates it from the user: a@b becomes
  // a\@b. Double quotes are not escaped.
  for (char c : password) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\x08': escaped += "\\b"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '@': escaped += "\\@"; break;
      case '/': escaped += "\\/"; break;
      default: escaped += c; break;
    }
  }
  // A value that is a lone double quote has nothing between its quotes.
  auto unquote = [](std::string_view s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : std::string_view(); };
  bool quoted = false;
  std::string_view user = userName;
  if (user.front() == '"') {
    user = unquote(user);
    quoted = true;
  }
  std::string_view pass = escaped;
  // Looks at the raw password but strips the escaped one; a double quote passes through escaping
  // unchanged, so the opening quote is first in both.
  if (password.front() == '"') {
    pass = unquote(pass);
    quoted = true;
  }
  std::string spn;
  // One quoted part is enough to quote the whole pair: user "bob" with its quotes and password pw
  // without any give "bob@@pw". The logon data follows outside the quotes.
  if (quoted) {
    spn = "\"" + std::string(user) + "@@" + std::string(pass) + "\"";
  } else {
    spn = std::string(user) + "@@" + std::string(pass);
  }
  if (!logdata.empty()) spn += " " + std::string(logdata);
  return spn;
}

}  // namespace hwquelgss
