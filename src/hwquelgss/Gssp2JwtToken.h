// The tokens of the JWT mechanism: trees of private-class elements (tag
// byte 0xC0 + n primitive, 0xE0 + n constructed, a DER length, contents).
//
// Header element 0xE0 { 0xC0 version, 0xC1 msgType, 0xC2 clientOrServer,
// 0xC3 capabilities, 0xC4 requestFlags, 0xC5 newCapabilities }.
//
// Client tokens:
//   client information      0xE0 { header, 0xC1 cipher-suite offer }
//   TLS client information  0xE0 { header, 0xC2 JWT }
//   JWT element             0xE0 { 0xC0 JWT }            (only ever sent protected)
//   key exchange            0xE1 { 0xC0 00, 0xE1 { 0xC2 public value } }
//   encrypted token         0xE2 { header, key exchange, 0xC2 protected JWT element }
// Server tokens:
//   server information      0xE1 { 0xE0 header, 0xE1 { 0xC0 00, 0xE1 { 0xC0 P,
//                           0xC1 G, 0xC2 Y } }, 0xC2 QOP selection } in any order
//   TLS server information  0xE1 { 0xE0 header }
//
// The decoders read the server's 32-bit header fields in either byte order
// when they come as four bytes (see jwtDecodeHdr). Failures carry major
// GSS_S_FAILURE and the minors of the JWT family.
#pragma once

#include <cstdint>
#include <string_view>

#include "hwquelgss/Alg.h"
#include "hwquelgss/GsspQop.h"
#include "hwquelgss/QmgssStatus.h"

namespace hwquelgss {

// Tag numbers.
inline constexpr std::uint8_t JWT_HDR_VERSION_TAG = 0;
inline constexpr std::uint8_t JWT_HDR_MSGTYPE_TAG = 1;
inline constexpr std::uint8_t JWT_HDR_CLIENTORSERVER_TAG = 2;
inline constexpr std::uint8_t JWT_HDR_CAPABILITIES_TAG = 3;
inline constexpr std::uint8_t JWT_HDR_REQUESTFLAGS_TAG = 4;
inline constexpr std::uint8_t JWT_HDR_NEWCAPABILITIES_TAG = 5;
inline constexpr std::uint8_t JWT_KEYEXCH_DH = 0;

// The CI-bypass bit of newCapabilities.
inline constexpr std::uint32_t JWT_NEWCAP_CIBYPASS = 0x80000000u;

struct jwtTokenHeader {
  std::uint8_t version = 0;
  std::uint8_t msgType = 0;
  std::uint8_t clientOrServer = 0;
  std::uint32_t capabilities = 0;
  std::uint8_t requestFlags = 0;
  std::uint32_t newCapabilities = 0;
};

// Encoders. Each fails with {GSS_S_FAILURE, QMGSS_ERR_INVALID_ARGUMENT} when
// given empty contents (key, JWT text, protected element, cipher suites).
QmgssStatus jwtEncodeHdr(const jwtTokenHeader& hdr, Bytes& out);
QmgssStatus jwtEncodeKeyExchange(ByteSpan publicKey, Bytes& out);
QmgssStatus jwtEncodeJWT(std::string_view jwt, Bytes& out);
QmgssStatus jwtEncodeEncryptedJWT(const jwtTokenHeader& hdr, ByteSpan publicKey, ByteSpan protectedJwt, Bytes& out);
QmgssStatus jwtEncodeClientInfo(const jwtTokenHeader& hdr, ByteSpan cipherSuites, Bytes& out);
QmgssStatus jwtEncodeClientInfoTls(const jwtTokenHeader& hdr, std::string_view jwt, Bytes& out);

// Decoders of the server's tokens. The byte strings returned are copies.
QmgssStatus jwtDecodeHdr(const asn1Value& hdrElement, jwtTokenHeader& hdr);
QmgssStatus jwtDecodeKeyExchange(const asn1Value& keyExchange, Bytes& p, Bytes& g, Bytes& serverPublicKey);
QmgssStatus jwtDecodeServerInfo(ByteSpan in, jwtTokenHeader& hdr, Bytes& p, Bytes& g, Bytes& serverPublicKey,
                                Bytes& qops);
QmgssStatus jwtDecodeServerInfoTls(ByteSpan in, jwtTokenHeader& hdr);

}  // namespace hwquelgss
