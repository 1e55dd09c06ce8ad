// The Kerberos (KRB5) logon mechanism: single sign-on with Kerberos V5
// through the system's GSS-API library (Gssp2GssWrapper.h).
//
// Authentication, keys and message protection are the library's. The
// mechanism puts its 16-byte header (gssV2TokenHeader) in front of every
// token and protected message, reads the server's header on every token it
// receives, and, when the server announces that it accepts logon data,
// sends one more token: the extra properties of the logon data ("user",
// "profile"), protected by the established context.
//
// The exchange: client header (1, 1, capabilities 2) and the library's
// first token; the server's tokens go to the library without their header
// until the server's header says ByteVar 4 (end) or, with ByteVar 1 and
// capabilities 2, asks for the logon-data token (header 1, 5 and the
// wrap-protected properties).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hwquelgss/Gssp.h"
#include "hwquelgss/Gssp2GssWrapper.h"
#include "hwquelgss/Mechanism.h"
#include "hwquelgss/QmrkUtil.h"

namespace hwquelgss {

// ---------------------------------------------------------------- token header

inline constexpr std::size_t GSS_TOKEN_HEADER_LENGTH = 16;
inline constexpr std::uint8_t GSS_HEADER_VERSION = 2;
inline constexpr std::uint8_t GSS_HEADER_FLAGS = 3;
// MsgType.
inline constexpr std::uint8_t GSS_MSG_CONTEXT = 1;
inline constexpr std::uint8_t GSS_MSG_PROTECTED = 3;
// ByteVar of the client's tokens.
inline constexpr std::uint8_t GSS_BYTEVAR_FIRST = 1;
inline constexpr std::uint8_t GSS_BYTEVAR_NEXT = 2;
inline constexpr std::uint8_t GSS_BYTEVAR_LOGDATA = 5;
inline constexpr std::uint8_t GSS_BYTEVAR_PROTECTED = 255;
// ByteVar of the server's tokens.
inline constexpr std::uint8_t GSS_BYTEVAR_SERVER_ANSWER = 1;
inline constexpr std::uint8_t GSS_BYTEVAR_SERVER_END = 4;
// Capabilities: the client can send logon data; the server accepts it.
inline constexpr std::uint32_t GSS_CAP_LOGDATA = 2;

// The header, big-endian on the wire, fields in this order, no gaps.
struct gssV2TokenHeader {
  std::uint8_t Version = 0;
  std::uint8_t MsgType = 0;
  std::uint8_t ByteVar = 0;
  std::uint8_t ClientOrServer = 0;
  std::uint32_t MsgLength = 0;
  std::uint8_t Flags = 0;
  std::uint32_t Capabilities = 0;
  std::uint8_t ResForExp[3] = {0, 0, 0};
};

// The 16 bytes of a client header: version 2, flags 3.
QmgssStatus gssIntBuildTokenHdr(QmgssLogger* logger, std::uint8_t msgType, std::uint8_t byteVar,
                                std::uint32_t length, std::uint32_t capabilities, Bytes& hdr);
// Reads the first 16 bytes: fewer fail with {GSS_S_FAILURE, 0xE30002C2}, a
// version other than 2 with {GSS_S_FAILURE, 0xE30002DC} (header still filled).
QmgssStatus gssIntRetrieveHeader(QmgssLogger* logger, ByteSpan in, gssV2TokenHeader& hdr);

// ---------------------------------------------------------------- call layer
// One exchange with the library each; every C record made is released
// before they return. Library failures pass the library's major and minor.

// The Kerberos V5 mechanism and principal-name type OIDs (DER contents).
inline constexpr std::uint8_t abyKRB5OID[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
inline constexpr std::uint8_t abyPrincipalNameOID[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x01};

// An initiator credential for the principal of the desired name (user part,
// "@" and the upper-cased domain part; none: the library's default), and
// the extra properties "user" and "profile" as "key=value " items.
QmgssStatus gssIntAcquireCred(QmgssLogger* logger, std::string_view desiredName, std::uint32_t credTimeReq,
                              std::uint32_t& credTime, std::unique_ptr<qmgssCredId>& cred, std::string& extraLogdata);
void gssIntReleaseCred(QmgssLogger* logger, qmgssCredId* cred);
QmgssStatus gssIntWrap(QmgssLogger* logger, qmgssCtxId* ctx, std::int32_t confReq, ByteSpan in, Bytes& out,
                       std::int32_t& confState);
QmgssStatus gssIntUnwrap(QmgssLogger* logger, qmgssCtxId* ctx, ByteSpan in, Bytes& out, std::int32_t& confState);
// Majors 0 and 1 come with the library's output token (possibly empty).
QmgssStatus gssIntInitSecContext(QmgssLogger* logger, qmgssCredId* cred, qmgssCtxId* ctx, std::string_view targetName,
                                 std::uint32_t reqFlags, std::uint32_t timeReq, ByteSpan in, Bytes& out);
void gssIntDeleteContext(QmgssLogger* logger, qmgssCtxId* ctx);

// ---------------------------------------------------------------- context

// completionStatus.
inline constexpr std::uint8_t GSS_CTX_NEW = 0;
inline constexpr std::uint8_t GSS_CTX_IN_PROGRESS = 1;
inline constexpr std::uint8_t GSS_CTX_ESTABLISHED = 4;

class gssSecContext final : public gssp {
 public:
  gssSecContext(QmgssLogger* logger, std::shared_ptr<mechanismInfo> mi);
  ~gssSecContext() override;

  QmgssStatus gsspAcquireCred(std::string_view userLgnMechName, std::int64_t credUsage, std::string_view desiredName,
                              std::uint32_t& timeRec) override;
  QmgssStatus gsspConfigure() override;
  QmgssStatus gsspDeleteContext() override;
  std::shared_ptr<mechanismInfo> gsspGetMechInfo() override;
  QmgssStatus gsspInitSecContext(std::string_view targetName, ByteSpan in, std::uint32_t& retFlags,
                                 std::uint32_t& timeRec, bool& needTrailer, Bytes& out) override;
  bool gsspIsEstablished() override { return completionStatus == GSS_CTX_ESTABLISHED; }
  QmgssStatus gsspReleaseCred() override;
  QmgssStatus gsspUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) override;
  QmgssStatus gsspWrap(std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in, std::int32_t& confState,
                       Bytes& out) override;

  // "gssSecContext: 0x…".
  std::string String() const;

  std::shared_ptr<mechanismInfo> mechInfo;
  QmgssLogger* logger;
  confInteg cI;
  std::uint8_t completionStatus = GSS_CTX_NEW;
  std::string extraLogdata;  // "key=value " items of the logon data's extra properties
  std::unique_ptr<qmgssCredId> gssCred;
  std::unique_ptr<qmgssCtxId> gssCtx;

 private:
  QmgssStatus Step(std::string_view targetName, ByteSpan in, bool& needTrailer, Bytes& out);
};

}  // namespace hwquelgss
