// The shared token toolkit of the Diffie-Hellman based mechanisms: the
// 16-byte token headers, the 64-byte init message, the readers of the
// server's first logon token, the per-QOP key set-up, the protection state
// of a context (confInteg), the logon-data parser and the protection
// dispatch with its message numbering.
//
// Operations report the generic minor codes QMRK_* (MinorStatusConst.h),
// which each mechanism translates into its own family.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hwquelgss/Alg.h"
#include "hwquelgss/AlgDH.h"
#include "hwquelgss/Qop.h"
#include "hwquelgss/QmgssStatus.h"

namespace hwquelgss {

// Header versions.
inline constexpr std::uint8_t VERSION1 = 1;
inline constexpr std::uint8_t VERSION2 = 2;
inline constexpr std::uint8_t VERSION3 = 3;
// Message types.
inline constexpr std::uint8_t INITCTXMSG = 1;
inline constexpr std::uint8_t ACCEPTCTXMSG = 2;
inline constexpr std::uint8_t ENCRYPTMSG = 3;
inline constexpr std::uint8_t SIGNATUREMSG = 4;
inline constexpr std::uint8_t LOGINMSG = 5;
inline constexpr std::uint8_t ENCRYPTMSG2 = 7;
inline constexpr std::uint8_t SIGNATUREMSG2 = 8;
// Byte variants.
inline constexpr std::uint8_t INITMSG = 1;
inline constexpr std::uint8_t CONTMSG = 2;
inline constexpr std::uint8_t KEYMSG = 3;
inline constexpr std::uint8_t CONFMSG = 4;
inline constexpr std::uint8_t LOGDATAMSG = 5;
inline constexpr std::uint8_t CLIENT = 0;
// Capability bits.
inline constexpr std::uint32_t NOCAPABILITIES = 0;
inline constexpr std::uint32_t UNIQUEIVKEYEDMIC = 1;
inline constexpr std::uint32_t LOGDATA = 2;
inline constexpr std::uint32_t ENHANCEDQOP = 4;
inline constexpr std::uint32_t ELIMINATETOKEN = 8;
inline constexpr std::uint32_t ASN1WRAPTOKEN = 16;
inline constexpr std::uint32_t EXPIMPORTCRED = 32;
inline constexpr std::uint32_t DHCIBYPASS = 0x80000000u;
inline constexpr std::uint32_t NOTAPPLICABLE = 255;
// Flag bit of a header.
inline constexpr std::uint8_t CONFIDENTIALITY = 4;

inline constexpr std::size_t QMRK_TOKEN_HEADER_LENGTH = 16;
inline constexpr std::size_t QMRK_INIT_MESSAGE_LENGTH = 64;

// Version-1 layout header (16 bytes big-endian on the wire).
struct qmrkV1TokenHeader {
  std::uint8_t Version = 0;
  std::uint8_t MsgType = 0;
  std::uint8_t ByteVar = 0;
  std::uint8_t ClientOrServer = 0;
  std::uint32_t MsgLength = 0;
  std::uint32_t FQop = 0;
  std::uint8_t Flags = 0;
};

// Version-3 layout header (16 bytes big-endian on the wire).
struct qmrkV3TokenHeader {
  std::uint8_t Version = 0;
  std::uint8_t MsgType = 0;
  std::uint8_t Flags = 0;
  std::uint8_t FQop = 0;
  std::uint32_t UlMsgLength = 0;
  std::uint64_t SeqNum = 0;
};

// The init message (64 bytes big-endian on the wire).
struct qmrkInitMessage {
  std::uint8_t MajorVersion = 0;
  std::uint8_t MinorVersion = 0;
  std::uint8_t MaintVersion = 0;
  std::uint8_t EfixVersion = 0;
  std::uint32_t PKeyLength = 0;
  std::uint32_t GKeyLength = 0;
  std::uint32_t PublicKeyLength = 0;
  std::uint32_t VerifyDHKeyFlag = 0;
  std::uint32_t CipherSuitesLength = 0;
  std::uint32_t EncLogDataLength = 0;
};

// The protection state of a QM2, LDAP, JWT or Kerberos context.
struct confInteg {
  algDHCtx algDH;
  std::vector<algQOPEx> algQopEx;
  std::uint64_t mySeqNum = 0;
  std::uint64_t peerSeqNum = 0;
  std::uint32_t cbPKeySize = 0;
  bool conf = false;
  bool integ = false;
  bool verifyDHKey = false;
  bool replay = false;
  bool sequence = false;
  bool deleg = false;
  bool mutual = false;
  bool protReady = false;
};

// A mechanism's credential: the principal (QM2: the mechanism name; LDAP:
// the logon principal; JWT: the token), its lifetime and its usage.
struct qmrkCred {
  std::string principalName;
  std::uint32_t lifeTime = 0;
  std::int64_t credUsage = 0;
};

QmgssStatus qmrkIntBuildTokenHdr(QmgssLogger* logger, std::uint8_t version, std::uint8_t msgType,
                                 std::uint8_t byteVar, std::uint32_t fCapabilities, std::uint8_t reqFlags,
                                 std::uint32_t fQop, std::uint32_t tokenLength, std::uint64_t seqNum,
                                 Bytes& tokenHdr);
// Writes the package's version bytes into `qmrkInitMsg` and serialises it.
QmgssStatus qmrkIntBuildInitMsg(QmgssLogger* logger, qmrkInitMessage& qmrkInitMsg, Bytes& out);

// Readers of the server's first logon token. The spans returned point into `in`.
QmgssStatus qmrkIntRetrieveHeadersV1(ByteSpan in, qmrkV1TokenHeader& hdr, qmrkInitMessage& initMsg);
QmgssStatus qmrkIntRetrievePGAndPublicKeys(const qmrkInitMessage& qmrkInitMsg, ByteSpan in, ByteSpan& pValue,
                                           ByteSpan& gValue, ByteSpan& peerPublicKey);
QmgssStatus qmrkIntRetrieveQOPs(const qmrkInitMessage& qmrkInitMsg, ByteSpan in, ByteSpan& qOPs);

// Keys every selected QOP from the Diffie-Hellman shared secret.
QmgssStatus qmrkIntSetAlgCtx(QmgssLogger* logger, algDHCtx* algDH, std::vector<algQOPEx>& algQopEx,
                             std::uint32_t peerCapabilities);

// The key step of a token mechanism once the server's P, G, public key and
// offered QOPs are read: selects the QOPs (into cI.algQopEx), computes the
// keys (myPublic gets the client's public value) and keys the selected QOPs.
// A failed step is logged as "<logPrefix>gsspInitSecContext ..."; the minor
// status of the last step goes through translateMinor, and failureMajor, when
// not 0, stands for the major status of every failed step.
struct qmrkKeyStepStyle {
  std::string_view logPrefix;
  std::uint32_t (*translateMinor)(std::uint32_t);
  std::uint32_t failureMajor = 0;
};
QmgssStatus qmrkEstablishKeys(QmgssLogger* logger, const qmrkKeyStepStyle& style, ByteSpan qops, ByteSpan pValue,
                              ByteSpan gValue, ByteSpan peerPublicKey, std::uint32_t peerCapabilities,
                              confInteg& cI, Bytes& myPublic);

// Field readers of a 16-byte header.
QmgssStatus qmrkIntGetFlags(ByteSpan tokenHdr, std::uint8_t& flags);
QmgssStatus qmrkIntGetVersion(ByteSpan tokenHdr, std::uint32_t& version);
QmgssStatus qmrkIntGetMsgType(ByteSpan tokenHdr, std::uint32_t& msgType);
QmgssStatus qmrkIntGetSequenceNumber(ByteSpan tokenHdr, std::uint64_t& seqNum);
QmgssStatus qmrkIntGetQOP(ByteSpan tokenHdr, std::uint32_t& qop);
QmgssStatus qmrkIntSetMsgLength(std::uint32_t msgLength, Bytes& tokenHdr);

// Position of the double quote closing a quoted value that starts just
// before `pastQuote` ("" inside stands for one quote), or -1.
std::int64_t findCloseQuote(std::string_view input, std::int64_t pastQuote);
// Takes a logon-data text apart: [principal] [key=value ...], where the
// principal is user[@domain][@@escaped-password], optionally in quotes.
QmgssStatus qmrkParseLogData(QmgssLogger* logger, std::string_view input, const std::vector<std::string>& extraKeys,
                             std::string& user, std::string& domain, std::string& password,
                             std::map<std::string, std::string>& mapExtra);

// The protection dispatch.
QmgssStatus qmrkWrap(QmgssLogger* myLogger, confInteg& myCI, std::uint32_t peerCapabilities,
                     std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in, std::int32_t& confState,
                     Bytes& out);
QmgssStatus qmrkUnwrap(QmgssLogger* myLogger, confInteg& myCI, std::uint32_t peerCapabilities, ByteSpan in,
                       std::int32_t& confState, std::uint32_t& qopState, Bytes& out);
// Supplementary status bits for a received sequence number R when E was expected.
std::uint32_t qmrkIntCheckTokenSequence(std::uint64_t expected, std::uint64_t received, bool replayDetection,
                                        bool outOfSequenceDetection);

}  // namespace hwquelgss
