// Client attributes and process facts sent at logon.
#pragma once

#include <cstdint>
#include <string>

#include "quelmarksql/WireProtocol.h"

namespace quelmarksql {

class QuelmarkConnection;


std::string getOSUserName();
std::string getOSProgramName(const QuelmarkConnection* con);
std::string getOSProgramBaseName(const QuelmarkConnection* con);
// Appends one text attribute (id, length, charset 191, UTF-8 value).
void serializeStringAttribute(Bytes& aby, std::uint16_t uId, std::string_view sValue);
// The whole PCLCLIENTATTRIBUTES parcel; never fails.
Bytes composeClientAttributesParcel(const QuelmarkConnection& con);
// "<host/30> <pid> <user/20> <program/32> 01 LSS".
std::string composeClientLine(const QuelmarkConnection& con);

}  // namespace quelmarksql
