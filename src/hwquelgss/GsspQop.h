// Quality-of-protection negotiation and the package's ASN.1 values.
//
// The client offers a fixed cipher-suite list (composeCipherSuites); the
// server answers with the QOPs it selected (a 0xE3 value whose children
// 0xE4..0xE7 hold property values 0xD0..0xD6), which gsspGetSelectedQops
// turns into QOP records in the server's order.
//
// The ASN.1 reader is strict DER: definite lengths in their shortest form
// only, tag numbers in their shortest form, no value reaching past its
// enclosing value, at most kMaxASN1Depth levels of nesting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hwquelgss/Qop.h"
#include "hwquelgss/QmgssStatus.h"
#include "platform/Error.h"

namespace hwquelgss {

// Tag bytes: private class plus (for constructed values) the compound bit
// plus the tag number.
inline constexpr std::uint8_t GSSP_TAG_APPLICATION = 64;
inline constexpr std::uint8_t GSSP_TAG_PRIVATE = 192;
inline constexpr std::uint8_t GSSP_TAG_COMPOUND = 32;
inline constexpr std::uint8_t GSSP_TAG_CIPHER_SUITES = 1;
inline constexpr std::uint8_t GSSP_TAG_CIPHER_SUITE = 2;
inline constexpr std::uint8_t GSSP_TAG_QOP_DEFINITIONS = 3;
inline constexpr std::uint8_t GSSP_TAG_SET_DEFAULT_QOP = 4;
inline constexpr std::uint8_t GSSP_TAG_SET_LOW_QOP = 5;
inline constexpr std::uint8_t GSSP_TAG_SET_MEDIUM_QOP = 6;
inline constexpr std::uint8_t GSSP_TAG_SET_HIGH_QOP = 7;
inline constexpr std::uint8_t GSSP_TAG_CONF_ALG = 16;
inline constexpr std::uint8_t GSSP_TAG_INTEG_ALG = 17;
inline constexpr std::uint8_t GSSP_TAG_KEY_EXCH_ALG = 18;
inline constexpr std::uint8_t GSSP_TAG_MODE = 19;
inline constexpr std::uint8_t GSSP_TAG_PADDING = 20;
inline constexpr std::uint8_t GSSP_TAG_KEY_LEN = 21;
inline constexpr std::uint8_t GSSP_TAG_KEY_LEN_P = 22;

// ASN.1 classes.
inline constexpr int ASN1_CLASS_UNIVERSAL = 0;
inline constexpr int ASN1_CLASS_APPLICATION = 1;
inline constexpr int ASN1_CLASS_CONTEXT_SPECIFIC = 2;
inline constexpr int ASN1_CLASS_PRIVATE = 3;
inline constexpr std::uint32_t ASN1_TAG_OID = 6;

inline constexpr int kMaxASN1Depth = 64;

// One value as the DER reader gives it.
struct asn1RawValue {
  int Class = 0;
  std::uint32_t Tag = 0;
  bool IsCompound = false;
  std::vector<std::uint8_t> Bytes;      // the content octets
  std::vector<std::uint8_t> FullBytes;  // tag, length and content
};

// One decoded value with its children (filled when constructed).
struct asn1Value {
  asn1RawValue parent;
  std::vector<asn1Value> children;
};

// Reads one DER value from the start of `in`; `consumed` is its full
// length. Errors leave `out` unspecified.
qm::Error parseDERValue(std::span<const std::uint8_t> in, asn1RawValue& out, std::size_t& consumed);

// Encodes one value: the complete tag byte, the DER length, the body.
std::vector<std::uint8_t> makeASN1Value(std::uint8_t byTag, std::span<const std::uint8_t> abyBody);
// Encodes one value of any class and tag number (high tag numbers in the
// multi-byte form).
std::vector<std::uint8_t> makeDERValue(int cls, bool constructed, std::uint32_t tag,
                                       std::span<const std::uint8_t> body);

// All top-level values of `abyInput`, children filled in. On a reader error
// the values read before it are returned with the error.
qm::Error readASN1Values(std::span<const std::uint8_t> abyInput, std::vector<asn1Value>& aOutput);

// A non-negative integer of at most eight content bytes.
QmgssStatus readASN1Uint64Payload(std::span<const std::uint8_t> aby, std::uint64_t& n);
// The first four content bytes, big-endian (shorter contents are left-padded).
QmgssStatus readASN1Uint32(std::span<const std::uint8_t> aby, std::uint32_t& n);
// The content octets of an object identifier (fewer than 128 bytes) as arcs.
QmgssStatus readASN1ObjectIdentifier(std::span<const std::uint8_t> aby, std::vector<std::uint64_t>& oid);
// Dotted text of an identifier ("1.2.840.113554.1.2.2").
std::string oidToString(const std::vector<std::uint64_t>& oid);
// The content octets of the identifier in dotted text; fails (Major
// GSS_S_FAILURE, minor 0) for text that is not a valid identifier.
QmgssStatus makeASN1ObjectIdentifier(std::string_view dotted, std::vector<std::uint8_t>& content);

// The client's fixed 70-byte cipher-suite offer.
std::vector<std::uint8_t> composeCipherSuites();
// One child of the server's 0xE3 value as a QOP record.
QmgssStatus asn1ToAlgQopEx(const asn1Value& qop, algQOPEx& out);
// The server's QOP definitions as new QOP records, in the server's order.
QmgssStatus gsspGetSelectedQops(std::span<const std::uint8_t> qopsParcel, std::vector<algQOPEx>& selectedQops);

}  // namespace hwquelgss
