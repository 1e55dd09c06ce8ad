// The Kerberos mechanism's token header and its calls into the GSS-API
// library. Every C record an operation makes is a holder that gives it back
// on every way out; credential and context handles belong to the caller.
#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "hwquelgss/Gssp2Gss.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"

namespace hwquelgss {

namespace {

// Appends the value with its highest byte first: 600 becomes 00 00 02 58.
void PutU32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The caller guarantees four readable bytes; p needs no alignment because they are read one by
// one. Widening each byte before its shift keeps a first byte of 0x80 or more out of the sign bit
// of an int.
std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

ByteSpan Span(const std::uint8_t* p, std::size_t n) { return ByteSpan(p, n); }

// The span only borrows the characters, so the text must outlive its use.
ByteSpan TextSpan(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Imports `principal` as a Kerberos principal name into `name`.
QmgssStatus ImportPrincipal(std::string_view principal, qmgssName& name) {
  // Both holders have to live until the import call below has returned, because the library reads
  // through their pointers.
  qmgssBuffer text = NewQmgssBufferFromBytes(TextSpan(principal));
  qmgssOID type = NewQmgssOID(Span(abyPrincipalNameOID, sizeof abyPrincipalNameOID));
  std::uint32_t minor = 0;
  const std::uint32_t major =
      qmgss_import_name_wrapper(&minor, text.C_qmgss_buffer_t, type.C_qmgss_OID, &name.C_qmgss_name_t);
  // The library's codes go back as they are; the callers log them and build the final status.
  return QmgssStatus{major, minor, qm::Error()};
}

}  // namespace

// Writes the fields one after another in wire order. Message type 1, ByteVar 1, length 600 and
// capabilities 2 give 02 01 01 00, 00 00 02 58, 03, 00 00 00 02, 00 00 00. The length is that of
// the data after the header, which the caller appends.
QmgssStatus gssIntBuildTokenHdr(QmgssLogger* logger, std::uint8_t msgType, std::uint8_t byteVar,
                                std::uint32_t length, std::uint32_t capabilities, Bytes& hdr) {
  QmgssTrace trace(logger, "gssIntBuildTokenHdr");
  hdr.clear();
  hdr.reserve(GSS_TOKEN_HEADER_LENGTH);
  hdr.push_back(GSS_HEADER_VERSION);
  hdr.push_back(msgType);
  hdr.push_back(byteVar);
  hdr.push_back(0);  // ClientOrServer: the client
  PutU32(hdr, length);
  hdr.push_back(GSS_HEADER_FLAGS);
  PutU32(hdr, capabilities);
  // The fields so far take 4 + 4 + 1 + 4 = 13 bytes; the three reserved ones complete the 16.
  hdr.insert(hdr.end(), 3, 0);
  return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()};
}

// Checks the size and the version only. MsgLength is taken as received and not compared with the
// input, so a caller that relies on it has to do that, as gsspUnwrap does.
QmgssStatus gssIntRetrieveHeader(QmgssLogger* logger, ByteSpan in, gssV2TokenHeader& hdr) {
  QmgssTrace trace(logger, "gssIntRetrieveHeader");
  // Resetting first means that a short input leaves a zeroed header and not the values of an
  // earlier token.
  hdr = gssV2TokenHeader{};
  if (in.size() < GSS_TOKEN_HEADER_LENGTH) {
    qmgssDebugf(logger, "gssIntRetrieveHeader: %d bytes, a header needs %d", in.size(), GSS_TOKEN_HEADER_LENGTH);
    return qmgssStatus(GSS_S_FAILURE, GSSP2GSS_ERR_INVALID_INPUT);
  }
  const std::uint8_t* p = in.data();
  // The fields are picked out by offset because the struct in memory does not match the wire:
  // Capabilities starts at byte 9, right after the one-byte Flags, where a compiler normally
  // inserts padding.
  hdr.Version = p[0];
  hdr.MsgType = p[1];
  hdr.ByteVar = p[2];
  hdr.ClientOrServer = p[3];
  hdr.MsgLength = GetU32(p + 4);
  hdr.Flags = p[8];
  hdr.Capabilities = GetU32(p + 9);
  std::copy(p + 13, p + 16, hdr.ResForExp);
  // This check comes after the fields are filled so that the caller can still look at a header of
  // another version.
  if (hdr.Version != GSS_HEADER_VERSION) {
    qmgssDebugf(logger, "gssIntRetrieveHeader: header version %d, %d expected", hdr.Version, GSS_HEADER_VERSION);
    return qmgssStatus(GSS_S_FAILURE, GSSP2GSS_ERR_CLIENT_VERSION);
  }
  return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()};
}

// Parses the logon data, turns user and domain into a principal, and asks the library for an
// initiator credential for it. extraLogdata is filled last, so it stays empty on every failure.
QmgssStatus gssIntAcquireCred(QmgssLogger* logger, std::string_view desiredName, std::uint32_t credTimeReq,
                              std::uint32_t& credTime, std::unique_ptr<qmgssCredId>& cred, std::string& extraLogdata) {
  QmgssTrace trace(logger, "gssIntAcquireCred");
  credTime = 0;
  extraLogdata.clear();
  // The holder is made before anything can fail, so cred is not null after any return, and a
  // credential from an earlier call is dropped here.
  cred = std::make_unique<qmgssCredId>();
  std::string user, domain, password;
  std::map<std::string, std::string> extra;
  QmgssStatus parsed{GSS_S_COMPLETE, 0, qm::Error()};
  // Empty logon data is valid: user stays empty, no name is imported and the library chooses its
  // default principal.
  if (!desiredName.empty()) {
    parsed = qmrkParseLogData(logger, desiredName, {"user", "profile"}, user, domain, password, extra);
    if (parsed.Major != GSS_S_COMPLETE) {
      qmgssDebugf(logger, "gssIntAcquireCred: qmrkParseLogData failed");
      return qmgssStatus(GSS_S_FAILURE, GSSP2GSS_ERR_INVALID_INPUT, parsed.Err);
    }
    // The password has no use here; it is named by its length only.
    qmgssDebugf(logger, "gssIntAcquireCred: user=%v domain=%v password length=%v properties=%v", user, domain,
                password.size(), extra);
  }
  qmgssName name;
  // A domain without a user has no effect, since the principal is built only around a user.
  if (!user.empty()) {
    std::string principal = user;
    if (!domain.empty()) {
      std::string realm = domain;
      std::transform(realm.begin(), realm.end(), realm.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      principal += "@" + realm;
    }
    const QmgssStatus st = ImportPrincipal(principal, name);
    if (st.Major != GSS_S_COMPLETE) {
      qmgssDebugf(logger, "gssIntAcquireCred: gss_import_name failed. Major = 0x%x Minor = 0x%x", st.Major, st.Minor);
      return qmgssStatus(st.Major, st.Minor);
    }
  }
  // Naming the mechanism set restricts the credential to Kerberos V5 instead of leaving the choice
  // of mechanism to the library.
  qmgssOIDSet mechs = NewQmgssOIDSet(Span(abyKRB5OID, sizeof abyKRB5OID));
  std::uint32_t minor = 0;
  const std::uint32_t major =
      qmgss_acquire_cred_wrapper(&minor, name.C_qmgss_name_t, credTimeReq, mechs.C_qmgss_OID_set,
                                 static_cast<int>(GSS_C_INITIATE), &cred->C_qmgss_cred_id_t, nullptr, &credTime);
  if (major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "gssIntAcquireCred: gss_acquire_cred failed. Major = 0x%x Minor = 0x%x", major, minor);
    return qmgssStatus(major, minor);
  }
  // Properties user=ann and profile=p1 become "profile=p1 user=ann ", in the key order of the map
  // and with a space after the last item too.
  for (const auto& [key, value] : extra) extraLogdata += key + "=" + value + " ";
  // The parser's minor code is passed up with the success, and gsspAcquireCred returns it to its
  // own caller.
  return QmgssStatus{GSS_S_COMPLETE, parsed.Minor, qm::Error()};
}

// May be called repeatedly and with a null holder. The library's result is not reported, since the
// function returns nothing.
void gssIntReleaseCred(QmgssLogger* logger, qmgssCredId* cred) {
  QmgssTrace trace(logger, "gssIntReleaseCred");
  if (cred == nullptr) return;
  qmgssDebugf(logger, "GSS gssIntReleaseCred for credId %+v", *cred);
  if (cred->C_qmgss_cred_id_t == nullptr) return;
  std::uint32_t minor = 0;
  gss_release_cred(&minor, *cred);
  // Clearing the handle makes a second call stop at the test above instead of releasing the same
  // credential twice.
  cred->C_qmgss_cred_id_t = nullptr;
}

QmgssStatus gssIntWrap(QmgssLogger* logger, qmgssCtxId* ctx, std::int32_t confReq, ByteSpan in, Bytes& out,
                       std::int32_t& confState) {
  QmgssTrace trace(logger, "gssIntWrap");
  out.clear();
  confState = 0;
  qmgssBuffer input = NewQmgssBufferFromBytes(in);
  // The library supplies the storage behind this buffer, so the result is taken from it only after
  // the call has succeeded.
  qmgssBuffer output = NewQmgssBuffer(QMGSS_BUFFER_LIBRARY);
  std::uint32_t minor = 0;
  int conf = 0;
  // A missing context is passed on as a null handle and left to the library to judge. The 0 after
  // confReq asks for the default quality of protection.
  const std::uint32_t major = qmgss_wrap_wrapper(&minor, ctx != nullptr ? ctx->C_qmgss_ctx_id_t : nullptr, confReq, 0,
                                                 input.C_qmgss_buffer_t, &conf, output.C_qmgss_buffer_t);
  // The state is handed over before the error check, so the caller gets what the library reported
  // on failure as well.
  confState = conf;
  if (major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "gssIntWrap: gss_wrap failed. Major = 0x%x Minor = 0x%x", major, minor);
    return qmgssStatus(major, minor);
  }
  out = output.Bytes();
  return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()};
}

// Expects the library's message alone; gsspUnwrap has removed the 16-byte header. The library is
// not asked for the quality of protection, hence the final null pointer.
QmgssStatus gssIntUnwrap(QmgssLogger* logger, qmgssCtxId* ctx, ByteSpan in, Bytes& out, std::int32_t& confState) {
  QmgssTrace trace(logger, "gssIntUnwrap");
  out.clear();
  confState = 0;
  qmgssBuffer input = NewQmgssBufferFromBytes(in);
  qmgssBuffer output = NewQmgssBuffer(QMGSS_BUFFER_LIBRARY);
  std::uint32_t minor = 0;
  int conf = 0;
  const std::uint32_t major = qmgss_unwrap_wrapper(&minor, ctx != nullptr ? ctx->C_qmgss_ctx_id_t : nullptr,
                                                   input.C_qmgss_buffer_t, output.C_qmgss_buffer_t, &conf, nullptr);
  confState = conf;
  if (major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "gssIntUnwrap: gss_unwrap failed. Major = 0x%x Minor = 0x%x", major, minor);
    return qmgssStatus(major, minor);
  }
  out = output.Bytes();
  return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()};
}

// Performs one library round. in is empty in the first one and holds the server's token without
// its header afterwards.
QmgssStatus gssIntInitSecContext(QmgssLogger* logger, qmgssCredId* cred, qmgssCtxId* ctx, std::string_view targetName,
                                 std::uint32_t reqFlags, std::uint32_t timeReq, ByteSpan in, Bytes& out) {
  QmgssTrace trace(logger, "gssIntInitSecContext");
  out.clear();
  // Without an acquired credential the holder is null, so a logon that skipped gsspAcquireCred
  // fails here.
  if (cred == nullptr || ctx == nullptr) {
    qmgssDebugf(logger, "gssIntInitSecContext: invalid credId or ctxId");
    return qmgssStatus(GSS_S_FAILURE, GSSP2GSS_ERR_INVALID_INPUT);
  }
  qmgssOID mech = NewQmgssOID(Span(abyKRB5OID, sizeof abyKRB5OID));
  qmgssName target;
  // An empty target is not imported; the library then gets the name holder as it was constructed.
  if (!targetName.empty()) {
    const QmgssStatus st = ImportPrincipal(targetName, target);
    if (st.Major != GSS_S_COMPLETE) {
      qmgssDebugf(logger, "gssIntInitSecContext: gss_import_name failed. Major = 0x%x Minor = 0x%x", st.Major,
                  st.Minor);
      return qmgssStatus(st.Major, st.Minor);
    }
  }
  qmgssBuffer input = NewQmgssBufferFromBytes(in);
  qmgssBuffer output = NewQmgssBuffer(QMGSS_BUFFER_LIBRARY);
  std::uint32_t minor = 0, retFlags = 0, timeRec = 0;
  // The context handle goes by address because the library creates it in the first round and
  // updates it in later ones. The null pointers stand for no channel bindings and no interest in
  // the mechanism actually used.
  const std::uint32_t major = qmgss_init_sec_context_wrapper(
      &minor, cred->C_qmgss_cred_id_t, &ctx->C_qmgss_ctx_id_t, target.C_qmgss_name_t, mech.C_qmgss_OID, reqFlags,
      timeReq, nullptr, input.C_qmgss_buffer_t, nullptr, output.C_qmgss_buffer_t, &retFlags, &timeRec);
  // Continue-needed is a normal result whose token must reach the server, so it takes the success
  // path and the caller tells the two apart by Major.
  if (major != GSS_S_COMPLETE && major != GSS_S_CONTINUE_NEEDED) {
    qmgssDebugf(logger, "gssIntInitSecContext: gss_init_sec_context failed. Major = 0x%x Minor = 0x%x", major, minor);
    return qmgssStatus(major, minor);
  }
  out = output.Bytes();
  return QmgssStatus{major, minor, qm::Error()};
}

void gssIntDeleteContext(QmgssLogger* logger, qmgssCtxId* ctx) {
  QmgssTrace trace(logger, "gssIntDeleteContext");
  if (ctx == nullptr) return;
  qmgssDebugf(logger, "GSS gssIntDeleteContext for ctxId %+v", *ctx);
  if (ctx->C_qmgss_ctx_id_t == nullptr) return;
  std::uint32_t minor = 0;
  gss_delete_sec_context(&minor, *ctx);
  // Step may already have deleted the context after a failed first round. With the handle cleared,
  // the later gsspDeleteContext finds nothing to delete.
  ctx->C_qmgss_ctx_id_t = nullptr;
}

}  // namespace hwquelgss
