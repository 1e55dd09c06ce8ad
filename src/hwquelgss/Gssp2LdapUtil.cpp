// Helpers of the LDAP context: the family's minor codes for the toolkit's
// step results and the reader of the server's user-property records.
#include "hwquelgss/Gssp2Ldap.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "platform/Startup.h"

namespace hwquelgss {

namespace {

// Builds the map during the SecurityTables stage instead of at the first translation. A call that
// comes earlier still works, because the map is created on first use.
const qm::StartupStep g_ldapMapStep(qm::StartupStage::SecurityTables, 11, "security LDAP minor map",
                                    [] { ldapMinorStatusMap(); });

constexpr std::size_t kPropertyHeadLength = 6;

// Big-endian: bytes 01 02 give 258. The caller checks that two bytes are there.
std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

// Step results 9 and 10 have no LDAP code and keep their own.
const std::map<std::uint32_t, std::uint32_t>& ldapMinorStatusMap() {
  // Allocated once and never destroyed, so the reference stays valid even while static objects are
  // being torn down at exit.
  static const auto& m = *new std::map<std::uint32_t, std::uint32_t>{
      {QMRK_S_COMPLETE, LDAPV3_S_COMPLETE},
      {QMRK_S_CONTINUE_NEEDED, LDAPV3_S_COMPLETE},
      {QMRK_ERR_INT_FAILURE, LDAPV3_ERR_INT_FAILURE},
      {QMRK_ERR_ALG_NO_CONTEXT, LDAPV3_ERR_INT_FAILURE},
      {QMRK_ERR_INVALID_NO_QOPS, LDAPV3_ERR_INVALID_NO_QOPS},
      {QMRK_ERR_LEGACY_QOP_DISABLED, LDAPV3_ERR_LEGACY_QOP_DISABLED},
      {QMRK_ERR_INVALID_TOKEN, LDAPV3_ERR_INVALID_TOKEN},
      {QMRK_ERR_CONTEXT_NOT_READY, LDAPV3_ERR_CONTEXT_NOT_READY},
      {QMRK_ERR_INVALID_INPUT, LDAPV3_ERR_INVALID_INPUT},
  };
  return m;
}

std::uint32_t ldapTranslateMinor(std::uint32_t minor) {
  const auto& m = ldapMinorStatusMap();
  const auto it = m.find(minor);
  return it == m.end() ? minor : it->second;
}

// Walks the records with pos, which never passes in.size(), so the subtractions below cannot wrap.
// A record is added only when its head, name and filler are all present.
QmgssStatus ldapIntNormalizeProps(QmgssLogger* logger, ByteSpan in, std::vector<ldapProperty>& props) {
  props.clear();
  if (in.empty()) {
    qmgssDebugf(logger, "ldapIntNormalizeProps: empty aby provided");
    return qmgssStatus(GSS_S_FAILURE, 0);
  }
  std::size_t pos = 0;
  // Captures pos by reference and so reports the offset at the time of the failure: a first record
  // with an 8-byte name and 3 bytes left gives "8 bytes needed at offset 6, 3 left".
  auto shortBy = [&](std::size_t need) {
    return qm::Error::New(qm::Sprintf("%d bytes needed at offset %d, %d left", need, pos, in.size() - pos));
  };
  while (pos < in.size()) {
    if (in.size() - pos < kPropertyHeadLength) {
      const qm::Error err = shortBy(kPropertyHeadLength);
      qmgssDebugf(logger, "Error with reading header of ldap property: %v", err);
      return qmgssStatus(GSS_S_FAILURE, 0, err);
    }
    ldapProperty prop;
    prop.dataId = GetU16(in.data() + pos);
    prop.frameLength = GetU16(in.data() + pos + 2);
    prop.userNameLength = GetU16(in.data() + pos + 4);
    pos += kPropertyHeadLength;
    // A name length of 0 passes and gives an empty userName.
    if (in.size() - pos < prop.userNameLength) {
      const qm::Error err = shortBy(prop.userNameLength);
      qmgssDebugf(logger, "Error with reading userName of ldap property: %v", err);
      return qmgssStatus(GSS_S_FAILURE, 0, err);
    }
    prop.userName.assign(reinterpret_cast<const char*>(in.data() + pos), prop.userNameLength);
    pos += prop.userNameLength;
    // The filler count is a 16-bit number: a frame shorter than its head
    // and name wraps around to a large count.
    const auto filler =
        static_cast<std::uint16_t>(prop.frameLength - prop.userNameLength - static_cast<std::uint16_t>(kPropertyHeadLength));
    // With frameLength 20 and userNameLength 8 the filler is 6, so the record takes 20 bytes in
    // all. With 10 and 8 the count wraps to 65532 and normally fails here for lack of input. The
    // last record needs its filler too.
    if (in.size() - pos < filler) {
      const qm::Error err = shortBy(filler);
      qmgssDebugf(logger, "Error with processing padding of ldap property: %v", err);
      return qmgssStatus(GSS_S_FAILURE, 0, err);
    }
    pos += filler;
    props.push_back(std::move(prop));
  }
  return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()};
}

}  // namespace hwquelgss
