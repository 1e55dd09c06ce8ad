// Client attributes sent at logon: who and what is connecting, and a fact
// text about the connection's settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quelmarksql/base/NativeCrypto_linux.h"
#include "quelmarksql/base/OSUtil.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

class QuelmarkConnection;

// Attribute ids of the client-attributes parcel body.
inline constexpr std::uint16_t CA_END = 32767;
inline constexpr std::uint16_t CA_CONFIG_TYPE = 58;
inline constexpr std::size_t CA_MAX_CHARS = 1000;

// Appends one text attribute: id, length (value bytes + 1), the UTF-8
// character-set byte 191, the value cut to its first 1000 characters.
void serializeStringAttribute(Bytes& aby, std::uint16_t uId, std::string_view sValue);

// The fact text of attribute 30 and the configuration-type letter of 58.
std::string composeClientFactText(const QuelmarkConnection& con);
char clientConfigurationType(const QuelmarkConnection& con);
// The TLS text of attribute 25.
std::string composeClientTLSText(const QuelmarkConnection& con);
// The attribute body (without the parcel header) and the whole
// PCLCLIENTATTRIBUTES parcel; never fails. The session's socket gives the
// local and remote addresses (empty and 0 without one).
Bytes composeClientAttributesBody(const QuelmarkConnection& con);
Bytes composeClientAttributesParcel(const QuelmarkConnection& con);
// "<host/30> <pid> <user/20> <program/32> 01 LSS".
std::string composeClientLine(const QuelmarkConnection& con);

}  // namespace quelmarksql
