// The two message-protection formats and the Diffie-Hellman step of the
// logon.
//
// New format (peer with ASN1WRAPTOKEN): 0xE0 { 0xC0 body-or-ciphertext,
// 0xE1 { six header fields }, 0xC2 HMAC if any, 0xC3 GCM tag if any }.
// Old format: body, keyed digest and header, optionally encrypted as a
// whole, then the 16-byte header in clear.
#pragma once

#include <cstdint>

#include "hwquelgss/Alg.h"
#include "hwquelgss/AlgDH.h"
#include "hwquelgss/GsspQop.h"
#include "hwquelgss/Qop.h"
#include "hwquelgss/QmgssStatus.h"

namespace hwquelgss {

// ASN.1 tags of the new format (private class; constructed values add 0x20).
inline constexpr std::uint8_t WRAPUNWRAPTOKEN_TAG = 0;
inline constexpr std::uint8_t WRAPUNWRAPTOKEN_MESSAGE_TAG = 0;
inline constexpr std::uint8_t WRAPUNWRAPTOKEN_TOKENHEADER_TAG = 1;
inline constexpr std::uint8_t WRAPUNWRAPTOKEN_COMPUTEDMAC_TAG = 2;
inline constexpr std::uint8_t WRAPUNWRAPTOKEN_AUTH_TAG = 3;
inline constexpr std::uint8_t TOKENHEADER_VERSION_TAG = 0;
inline constexpr std::uint8_t TOKENHEADER_MSGTYPE_TAG = 1;
inline constexpr std::uint8_t TOKENHEADER_FLAGS_TAG = 2;
inline constexpr std::uint8_t TOKENHEADER_FQOP_TAG = 3;
inline constexpr std::uint8_t TOKENHEADER_ULMSGLENGTH_TAG = 4;
inline constexpr std::uint8_t TOKENHEADER_SEQNUMBER_TAG = 5;

// `tokenHdr` (16 bytes) gets its length field set in place.
QmgssStatus qmrkGenericNewWrap(QmgssLogger* logger, Bytes& tokenHdr, const algQOP& qop, ByteSpan inMsg,
                               Bytes& outMsg, Bytes& outMac, Bytes& authTag);
QmgssStatus qmrkCryptoASN1Encode(ByteSpan message, ByteSpan tokenHdr, ByteSpan hmac, ByteSpan authTag,
                                 Bytes& wrappedMsg);
QmgssStatus qmrkASN1EncodeHdr(ByteSpan tokenHdr, Bytes& wrappedHdr);
QmgssStatus qmrkCryptoASN1Decode(ByteSpan wrappedMsg, Bytes& message, Bytes& tokenHdr, Bytes& hmac, Bytes& authTag);
QmgssStatus qmrkASN1DecodeHdr(const asn1Value& tokenHdrParcel, Bytes& tokenHdr);
QmgssStatus qmrkGenericNewUnwrap(QmgssLogger* logger, ByteSpan tokenHdr, const algQOP& qop, ByteSpan inMsg,
                                 ByteSpan inMac, ByteSpan authTag, Bytes& outMsg);
QmgssStatus qmrkGenericOldWrap(QmgssLogger* logger, Bytes& tokenHdr, const algQOP& qop, ByteSpan inMsg,
                               ByteSpan hashKey, std::uint32_t peerCapabilities, Bytes& outMsg);
QmgssStatus qmrkGenericOldUnwrap(QmgssLogger* logger, const algQOP& qop, ByteSpan inMsg, ByteSpan hashKey,
                                 std::uint32_t peerCapabilities, Bytes& outMsg);

// Stores P and G, makes the client's key pair, computes the shared secret
// (kept in `algDH`) and returns the client's public value (as long as P).
QmgssStatus qmrkComputeKeys(QmgssLogger* logger, algDHCtx& algDH, ByteSpan pValue, ByteSpan gValue,
                            ByteSpan peerPublicKey, Bytes& abyPublicKey);

}  // namespace hwquelgss
