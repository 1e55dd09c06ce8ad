// Parcel flavors the driver writes or reads, by their protocol names.
#pragma once

#include <cstdint>

namespace quelmarksql {

// Readers switch on these numbers after the raw flavor has lost its top bit, 0x8000, which only
// marks the long header form. A raw 0x8008 therefore matches PCLSUCCESS just as 0x0008 does, and a
// number added here has to stay below 0x8000 or no cooked flavor can equal it.
inline constexpr std::uint16_t PCLSUCCESS = 8;
inline constexpr std::uint16_t PCLFAILURE = 9;
inline constexpr std::uint16_t PCLENDSTATEMENT = 11;
inline constexpr std::uint16_t PCLENDREQUEST = 12;
// Shares its body layout with PCLFAILURE, so processMessageSuccessOrError handles both in one
// branch.
inline constexpr std::uint16_t PCLERROR = 49;
inline constexpr std::uint16_t PCLLSN = 89;
// The flavor alone does not tell success from failure: the first body byte does, and a nonzero
// value there means the statement failed.
inline constexpr std::uint16_t PCLSTMTSTATUS = 205;
inline constexpr std::uint16_t PCLSECURITYPOLICY = 206;
inline constexpr std::uint16_t PCLREQUEST = 1;
inline constexpr std::uint16_t PCLRUNSTARTUP = 2;
inline constexpr std::uint16_t PCLDATA = 3;
inline constexpr std::uint16_t PCLRESP = 4;
inline constexpr std::uint16_t PCLCANCEL = 7;
inline constexpr std::uint16_t PCLRECORD = 10;
inline constexpr std::uint16_t PCLPROMPT = 29;
inline constexpr std::uint16_t PCLINDICDATA = 68;
inline constexpr std::uint16_t PCLINDICREQ = 69;
inline constexpr std::uint16_t PCLDATAINFO = 71;
inline constexpr std::uint16_t PCLOPTIONS = 85;
inline constexpr std::uint16_t PCLPREPINFO = 86;
inline constexpr std::uint16_t PCLPREPINFOX = 125;
inline constexpr std::uint16_t PCLMULTITSR = 128;
inline constexpr std::uint16_t PCLSPOPTIONS = 129;
inline constexpr std::uint16_t PCLMULTIPARTDATA = 140;
inline constexpr std::uint16_t PCLENDMULTIPARTDATA = 141;
inline constexpr std::uint16_t PCLMULTIPARTINDICDATA = 142;
inline constexpr std::uint16_t PCLENDMULTIPARTINDICDATA = 143;
inline constexpr std::uint16_t PCLMULTIPARTRECORD = 144;
inline constexpr std::uint16_t PCLENDMULTIPARTRECORD = 145;
inline constexpr std::uint16_t PCLDATAINFOX = 146;
inline constexpr std::uint16_t PCLELICITDATA = 150;
inline constexpr std::uint16_t PCLELICITFILE = 151;
inline constexpr std::uint16_t PCLELICITDATARECEIVED = 152;
inline constexpr std::uint16_t PCLBIGRESP = 153;
inline constexpr std::uint16_t PCLBIGKEEPRESP = 154;
inline constexpr std::uint16_t PCLSTATEMENTINFO = 169;
inline constexpr std::uint16_t PCLSTATEMENTINFOEND = 170;
inline constexpr std::uint16_t PCLRESULTSET = 172;
inline constexpr std::uint16_t PCLSESSIONSTATUSRESP = 195;
inline constexpr std::uint16_t PCLCONTINUECONTEXT = 196;
inline constexpr std::uint16_t PCLCONTROLDATASTART = 197;
inline constexpr std::uint16_t PCLCONTROLDATAEND = 198;
inline constexpr std::uint16_t PCLRECOVERABLEPROTOCOL = 200;
inline constexpr std::uint16_t PCLREDRIVE = 201;
// Lies past the 216 slots that ProtocolNames.h states for FLAVOR, and flavorName answers "unknown"
// for such a number. Messages that print the number beside the name still identify the parcel.
inline constexpr std::uint16_t PCLOAUTHTOKENS = 228;

// Statement-information item layouts and contents.
inline constexpr std::uint16_t LAYOUT_TYPE_FULL_CONTENT = 1;
// Layout numbers form a space of their own, so 2 here has nothing to do with PCLRUNSTARTUP, which
// is also 2. No constant is defined for layout 3.
inline constexpr std::uint16_t LAYOUT_TYPE_LIMITED_CONTENT = 2;
inline constexpr std::uint16_t LAYOUT_TYPE_END_OF_LIST = 4;
inline constexpr std::uint16_t LAYOUT_TYPE_STRUCT_CONTENT = 5;
// Content numbers are separate from layout numbers: 1 and 2 occur in both sets, so the two fields
// of an item must not be compared with each other's constants. No constant is defined for content
// 7.
inline constexpr std::uint16_t CONTENT_TYPE_PARAM_MARKER = 1;
inline constexpr std::uint16_t CONTENT_TYPE_RS_COLUMN = 2;
inline constexpr std::uint16_t CONTENT_TYPE_RS_SUMMARY = 3;
inline constexpr std::uint16_t CONTENT_TYPE_AGK_COLUMN = 4;
inline constexpr std::uint16_t CONTENT_TYPE_SP_PARAMETER = 5;
inline constexpr std::uint16_t CONTENT_TYPE_SPRS_COLUMN = 6;
inline constexpr std::uint16_t CONTENT_TYPE_PARAM_VALUE = 8;

inline constexpr std::uint16_t PCLCONNECT = 88;
inline constexpr std::uint16_t PCLASSIGN = 100;
inline constexpr std::uint16_t PCLASSIGNRSP = 101;
inline constexpr std::uint16_t PCLSESSOPT = 114;
inline constexpr std::uint16_t PCLSSORESP = 134;
inline constexpr std::uint16_t PCLCONFIGRESP = 43;
inline constexpr std::uint16_t PCLGTWCONFIG = 165;
inline constexpr std::uint16_t PCLCLIENTCONFIG = 166;
inline constexpr std::uint16_t PCLAUTHMECH_FLAVOR = 167;
inline constexpr std::uint16_t PCLCLIENTATTRIBUTES = 189;
inline constexpr std::uint16_t PCLABORT = 6;
inline constexpr std::uint16_t PCLLOGON = 36;
inline constexpr std::uint16_t PCLLOGOFF = 37;
inline constexpr std::uint16_t PCLUCABORT = 40;
inline constexpr std::uint16_t PCLSSOREQ = 132;
inline constexpr std::uint16_t PCLACKREQUESTED = 202;
inline constexpr std::uint16_t PCLREDRIVESUPPORTED = 204;
inline constexpr std::uint16_t PCLRECOVERABLENPSUPPORTED = 214;

// Item numbers inside the client-configuration parcel.
inline constexpr std::uint16_t PCLCLIENTCONFIGQMUVERSION = 1;
inline constexpr std::uint16_t PCLCLIENTCONFIGQMGSS = 2;
// An item number, not to be swapped with the parcel flavor PCLRECOVERABLEPROTOCOL, which is 200.
// Both are uint16_t, so the compiler accepts either one.
inline constexpr std::uint16_t PCLCLIENTCONFIGRECOVERABLEPROTOCOL = 3;
inline constexpr std::uint16_t PCLCLIENTCONFIGCONTROLDATA = 4;
// The parcel flavor of similar name, PCLREDRIVE, is 201.
inline constexpr std::uint16_t PCLCLIENTCONFIGREDRIVE = 5;
// Equal to PCLSUCCESS as a bare number and distinct from the flavor PCLSECURITYPOLICY, 206; only
// the place it is read from gives 8 its meaning.
inline constexpr std::uint16_t PCLCLIENTCONFIGSECURITYPOLICY = 8;
inline constexpr std::uint16_t PCLCLIENTCONFIGESS = 9;
inline constexpr std::uint16_t PCLCLIENTCONFIGNEGOMECH = 11;
inline constexpr std::uint16_t PCLCLIENTCONFIGIDP = 14;
inline constexpr std::uint16_t PCLCLIENTCONFIGTLS = 15;

}  // namespace quelmarksql
