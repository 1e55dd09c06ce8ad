/*
 * Builds the client's configuration request, sends it, and turns the answer into the session's
 * Config and gtwConfig records. configMessageHandshake wraps the body from makeClientConfigBody in
 * one parcel and returns the raw answer; processConfigResponse then walks the answer's parcels and
 * passes them to the two parsers or to the security context. Both parsers read through Cursor,
 * whose failure flag sticks, so a run of reads needs only one check at its end. Item lengths
 * differ between the two answers: the database's exclude the four-byte item header, the gateway's
 * include it.
 */
#include "quelmarksql/session/ConfigExchange.h"

#include <algorithm>

#include "hwquelgss/Davudor.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/wire/ProtocolNames.h"
#include "quelmarksql/wire/StatusParcels.h"

namespace quelmarksql {

namespace {

// Front-to-back reader over a byte view; every read is checked.
struct Cursor {
  // A view, not a copy: the bytes must outlive the cursor and the views that take returns.
  ByteView b;
  std::size_t pos = 0;
  // Once set it stays set, and need then refuses even reads that would fit, so nothing after a cut
  // is read from a wrong offset.
  bool bad = false;
  std::size_t left() const { return pos <= b.size() ? b.size() - pos : 0; }
  // A failed read leaves pos where it was and yields zero or an empty view. With three bytes left,
  // u32 returns 0 and sets bad, and a following u8 returns 0 too although a byte is there.
  bool need(std::size_t n) {
    if (bad || left() < n) {
      bad = true;
      return false;
    }
    return true;
  }
  std::uint8_t u8() { return need(1) ? b[pos++] : 0; }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    auto v = getUint16BE(b, pos);
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    auto v = getUint32BE(b, pos);
    pos += 4;
    return v;
  }
  ByteView take(std::size_t n) {
    if (!need(n)) return {};
    auto v = b.subspan(pos, n);
    pos += n;
    return v;
  }
};

// Zero bytes are trimmed along with white space, because the names sit in fixed-width fields.
// "ASCII" followed by 25 blanks or zeros in a 30-byte field gives "ASCII"; a field of padding
// alone gives an empty string.
std::string configTrimSpace(ByteView v) {
  std::string s(v.begin(), v.end());
  auto isWs = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0; };
  while (!s.empty() && isWs(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && isWs(s[i])) ++i;
  return s.substr(i);
}

// A zero byte gives a string of length one that holds it, not an empty string.
std::string oneChar(std::uint8_t c) { return std::string(1, static_cast<char>(c)); }

// A broken answer: the open reports it as error 375.
qm::Error malformed(std::string_view what) { return makeMalformedParcelError(qm::Sprintf("malformed %v", what)); }
qm::Error malformedParcel(const qm::Error& err) { return makeMalformedParcelError(err.Text()); }

}  // namespace

// One mutex for the whole process, so sessions that read mechanism lists at the same time take
// turns even though each uses its own security context.
std::mutex& mutexAppendMech() {
  static std::mutex m;
  return m;
}

qm::Result<Bytes> makeClientConfigBody(std::uint32_t uRedrive, std::string_view sVersion) {
  const std::vector<std::uint32_t> nums = parseAllUint32(sVersion);
  // Must come before the format below, which indexes the first two numbers.
  if (nums.size() < 2) return qm::Error::New(qm::Sprintf("driver version %v has fewer than two numbers", sVersion));
  const std::string sQMU = qm::Sprintf("QMU %02d.%02d.00", nums[0], nums[1]);
  Bytes b{0, 0, 0, 1};
  // Appends id, length and value, numbers high byte first. The length counts the value alone, so
  // the one-byte value 1 follows its id as 00 01 01. The length has 16 bits, so a value must stay
  // below 65536 bytes.
  auto item = [&](std::uint16_t id, ByteView v) {
    b.push_back(static_cast<std::uint8_t>(id >> 8));
    b.push_back(static_cast<std::uint8_t>(id));
    b.push_back(static_cast<std::uint8_t>(v.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
  };
  const std::uint8_t one[] = {1};
  const std::uint8_t ver[] = {20, 0, 0, 0};  // security package 20.0.0.0
  item(PCLCLIENTCONFIGQMGSS, ver);
  item(PCLCLIENTCONFIGQMUVERSION, ByteView(reinterpret_cast<const std::uint8_t*>(sQMU.data()), sQMU.size()));
  // Redrive levels add up: level 2 sends control data, security policy and recoverable protocol,
  // and level 3 adds redrive to these. An item with an empty value carries its meaning by being
  // present, with length 0.
  if (uRedrive >= 1) {
    item(PCLCLIENTCONFIGCONTROLDATA, {});
    item(PCLCLIENTCONFIGSECURITYPOLICY, one);
  }
  if (uRedrive >= 2) item(PCLCLIENTCONFIGRECOVERABLEPROTOCOL, {});
  if (uRedrive >= 3) item(PCLCLIENTCONFIGREDRIVE, {});
  item(PCLCLIENTCONFIGESS, one);
  item(PCLCLIENTCONFIGNEGOMECH, one);
  item(PCLCLIENTCONFIGIDP, {});
  item(PCLCLIENTCONFIGTLS, {});
  return b;
}

// For trailing fields that an answer may leave out: if the item ends first, the field keeps its
// default from Config and the cursor is not marked bad.
#define QM_CFG_READ_OPT(n)      \
  if (c.left() >= 1) cfg.M_u##n = c.u8();
#define QM_CFG_SKIP_OPT() \
  if (c.left() >= 1) c.u8();
#define QM_CFG_READ_LIMIT(n)    \
  if (c.left() >= 4) cfg.M_u##n = c.u32();

qm::Result<Config> parseConfigResponse(const QuelmarkConnection* con, ByteView body) {
  Config cfg;
  Cursor c{body};
  // The fixed part is read in wire order without checks in between. It takes 20 bytes when the
  // three counts are zero.
  cfg.M_uFirstSessionNumber = c.u32();
  cfg.M_uFirstRequestNumber = c.u32();
  cfg.M_uMaxSessionCount = c.u16();
  cfg.M_uIFPCount = c.u16();
  // The count comes from the answer, so the loop also stops at the first failed read; a large
  // count over a short body ends at the cut. An entry takes four bytes, the last of them skipped,
  // and is stored only if it was read whole.
  for (std::uint32_t i = 0; i < cfg.M_uIFPCount && !c.bad; ++i) {
    vproc v;
    v.M_uVProcNumber = c.u16();
    v.M_uVProcState = c.u8();
    c.u8();
    if (!c.bad) cfg.M_aVProcs.push_back(v);
  }
  cfg.M_uAMPCount = c.u16();
  for (std::uint32_t i = 0; i < cfg.M_uAMPCount && !c.bad; ++i) {
    auto n = c.u16();
    if (!c.bad) cfg.M_auAMPNumbers.push_back(n);
  }
  cfg.M_uDefaultCharsetCode = c.u8();
  c.u8();
  cfg.M_uCharsetCount = c.u16();
  // An entry takes 32 bytes: code, hash and a 30-byte padded name.
  for (std::uint32_t i = 0; i < cfg.M_uCharsetCount && !c.bad; ++i) {
    charset cs;
    cs.M_uCharsetCode = c.u8();
    cs.m_uInternationalHash = c.u8();
    cs.M_sCharsetName = configTrimSpace(c.take(30));
    if (!c.bad) cfg.M_aCharsets.push_back(std::move(cs));
  }
  cfg.M_sInDoubtSessionsExist = oneChar(c.u8());
  cfg.m_uExtensionAreaFollows = c.u8();
  // This one check covers all the reads above, since the flag sticks.
  if (c.bad) return malformed("Config Response parcel: fixed part cut off");

  // Items run to the end of the body; one to three leftover bytes cannot hold an item header and
  // are ignored.
  while (c.left() >= 4) {
    const std::uint16_t id = c.u16();
    const std::uint16_t len = c.u16();
    if (c.left() < len) return malformed(qm::Sprintf("Config Response item %v: length %v past the parcel", id, len));
    // The item gets its own cursor, so its fields cannot run into the next item, and c already
    // stands at the next header however much of this one is read.
    Cursor v{c.take(len)};
    auto required = [&](std::size_t n) { return v.left() >= n; };
    switch (id) {
      case 1:
        if (!required(1)) return malformed("Config Response item 1");
        cfg.M_sDefaultTransactionSemantics = oneChar(v.u8());
        break;
      case 6:
        if (!required(2)) return malformed("Config Response item 6");
        cfg.M_uANSIDateTimeSupport = v.u8();
        cfg.M_sDefaultDateForm = oneChar(v.u8());
        break;
      case 7: {
        // The eight bytes are one character, one skipped byte, a two-byte count and a four-byte
        // size. What follows is optional: a 12-byte item sets the row size but leaves the LOB size
        // at its default.
        if (!required(8)) return malformed("Config Response item 7");
        cfg.M_sDefaultRowSize = oneChar(v.u8());
        v.u8();
        cfg.M_uMaxMultiTSRSegmentCount = v.u16();
        cfg.M_uMaxMultiTSRSegmentSize = v.u32();
        if (v.left() >= 4) cfg.M_uMaxRowSizeInBytes = v.u32();
        if (v.left() >= 8) {
          // High word first, so the words 1 and 0 give 4294967296. Two statements fix the order of
          // the two reads, which a single expression would leave open.
          cfg.M_uMaxLOBSizeInBytes = (static_cast<std::uint64_t>(v.u32()) << 32);
          cfg.M_uMaxLOBSizeInBytes |= v.u32();
        }
        Cursor& c = v;  // the limit macro reads from `c`
        QM_CONFIG_LIMITS(QM_CFG_READ_LIMIT)
        break;
      }
      case 9:
        if (!required(1)) return malformed("Config Response item 9");
        cfg.M_uSSOSupported = v.u8();
        break;
      case 10: {
        if (!required(12)) return malformed("Config Response item 10");
        Cursor& c = v;
        QM_CONFIG_ITEM10(QM_CFG_READ_OPT, QM_CFG_SKIP_OPT)
        break;
      }
      case 11: {
        if (!required(3)) return malformed("Config Response item 11");
        Cursor& c = v;
        QM_CONFIG_ITEM11(QM_CFG_READ_OPT, QM_CFG_SKIP_OPT)
        break;
      }
      case 12: {
        if (!required(1)) return malformed("Config Response item 12");
        Cursor& c = v;
        QM_CONFIG_ITEM12(QM_CFG_READ_OPT, QM_CFG_SKIP_OPT)
        break;
      }
      case 13:
        // 62 is the two text fields together, 30 and 32 bytes.
        if (!required(62)) return malformed("Config Response item 13");
        cfg.M_sPDEVersion = configTrimSpace(v.take(30));
        cfg.M_sDatabaseVersion = configTrimSpace(v.take(32));
        cfg.M_uDatabaseVersionNumber = composeParseAllUint32(cfg.M_sDatabaseVersion, 2, 3);
        break;
      case 14:
        if (!required(4)) return malformed("Config Response item 14");
        cfg.M_uExtendedObjectNamesOnDisk = v.u8();
        cfg.M_uExtendedObjectNamesInViews = v.u8();
        cfg.M_uExtendedObjectNameProcessing = v.u8();
        cfg.M_uExtendedObjectNamesInParcels = v.u8();
        break;
      default:
        break;
    }
  }
  if (hasLog(con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", qm::Sprintf("Config Response = %+v", cfg));
  return cfg;
}

// Takes the whole parcel with its header, whereas parseConfigResponse takes the body alone.
qm::Result<gtwConfig> parseGtwConfig(const QuelmarkConnection* con, ByteView parcel) {
  auto body = parcelBody(parcel);
  if (!body) return malformedParcel(body.error());
  gtwConfig g;
  Cursor c{*body};
  const std::uint32_t word = c.u32();
  if (c.bad) return malformed("Gateway Config parcel: too short");
  // A zero first word ends the parse with the default record, whatever follows it.
  if (word == 0) return g;
  while (c.left() >= 4) {
    const std::uint16_t id = c.u16();
    const std::uint16_t len = c.u16();
    // The length includes the four header bytes, so a one-byte value has length 5. Testing for
    // less than 4 first keeps the subtraction from going negative and turning into a huge size.
    if (len < 4 || c.left() < static_cast<std::size_t>(len - 4))
      return malformed(qm::Sprintf("Gateway Config item %v: length %v", id, len));
    Cursor v{c.take(len - 4)};
    // Reads a two-byte length and that many bytes. If the length runs past the item, the text is
    // empty and v.bad is set for the check after the switch.
    auto text = [&]() {
      const std::uint16_t n = v.u16();
      ByteView t = v.take(n);
      return std::string(t.begin(), t.end());
    };
    switch (id) {
      case 1: g.M_uSSOSupport = v.u8(); break;
      case 2: {
        ByteView t = v.take(4);
        if (!v.bad) {
          std::copy(t.begin(), t.end(), g.m_abyQMGSSVersion.begin());
          g.M_sQMGSSVersion = qm::Sprintf("%02d.%02d.%02d.%02d", t[0], t[1], t[2], t[3]);
        }
        break;
      }
      // Items 3, 5, 6 and 7 are flags: their presence sets the field and their value is not read.
      case 3: g.M_bUTF16Credentials = true; break;
      case 4: g.M_uGatewayNodeId = v.u16(); break;
      case 5: g.M_bRecoverableProtocol = true; break;
      case 6: g.M_bControlData = true; break;
      case 7: g.M_bRedrive = true; break;
      case 10: g.M_uSecurityPolicy = v.u8(); break;
      case 12: g.M_uNegoMech = v.u8(); break;
      case 15:
        g.M_sIdentityProviderClientID = text();
        g.M_sIdentityProviderURL = text();
        break;
      case 16:
        g.M_bSupportsTLS = true;
        g.M_byOffersLegacyPort = v.u8();
        g.M_byOffersHTTPSPort = v.u8();
        break;
      case 17: g.M_sIdentityProviderOIDCScope = text(); break;
      default: break;
    }
    if (v.bad) return malformed(qm::Sprintf("Gateway Config item %v: value cut off", id));
  }
  if (hasLog(con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", qm::Sprintf("GtwConfig Response = %+v", g));
  return g;
}

qm::Result<Bytes> configMessageHandshake(QuelmarkConnection& con, Socket* socket, const qm::ContextPtr& ctx,
                                         std::uint64_t uNonce) {
  auto body = makeClientConfigBody(con.m_params.M_uRedrive, GetVersionNumber());
  if (!body) return body.error();
  std::vector<Bytes> parcels{makeParcel(PCLCLIENTCONFIG, {ByteView(*body)})};
  NetworkIO io;
  io.socket = socket;
  io.ctx = ctx;
  io.abyMsgToSend = makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_CONFIG, uNonce, 0, parcels);
  ExchangeResult r = sendAndReceive(con, io);
  if (!r.err.IsNil()) return r.err;
  return std::move(r.message);
}

qm::Error processConfigResponse(QuelmarkConnection& con, ByteView message, bool bTLS) {
  // Without this test the subspan below could start past the end of the message.
  if (message.size() < MESSAGE_HEADER_SIZE) return malformed("Config response: shorter than its header");
  std::vector<ByteView> parcels = getParcelHeadersFromCurrent(message.subspan(MESSAGE_HEADER_SIZE));
  if (parcels.empty()) return makeDriverError(&con, {}, E_438);
  auto h = readParcelHeader(parcels[0]);
  if (!h) return malformedParcel(h.error());
  // The configuration answer must be the first parcel; the loop below only handles the other
  // kinds.
  if (h->uCookedFlavor != PCLCONFIGRESP) return makeDriverError(&con, {}, E_438);
  auto body = parcelBody(parcels[0]);
  if (!body) return malformedParcel(body.error());
  auto cfg = parseConfigResponse(&con, *body);
  if (!cfg) return cfg.error();
  // Stored before the remaining parcels are read, so an error from one of those returns with this
  // record already in place.
  con.m_config = std::move(*cfg);
  for (std::size_t i = 0; i < parcels.size(); ++i) {
    auto ph = readParcelHeader(parcels[i]);
    if (!ph) return malformedParcel(ph.error());
    if (hasLog(&con, LOG_DEBUG)) {
      std::string_view sName = flavorName(ph->uCookedFlavor);
      logMsg(LOG_TAG_DRIVER, "DEBUG",
             qm::Sprintf("Parcel %v of %v %v %v", i + 1, parcels.size(), sName.empty() ? "unknown" : sName,
                         ph->uCookedFlavor));
    }
    if (ph->uCookedFlavor == PCLGTWCONFIG) {
      auto g = parseGtwConfig(&con, parcels[i]);
      if (!g) return g.error();
      con.m_gtwConfig = std::move(*g);
    } else if (ph->uCookedFlavor == PCLAUTHMECH_FLAVOR && con.m_pSecurity) {
      hwquelgss::QmgssStatus st;
      {
        // The inner block releases the lock before the error is built or the log written.
        std::lock_guard<std::mutex> lock(mutexAppendMech());
        st = con.m_pSecurity->GssAppendCommonMechsList(parcels[i], bTLS);
      }
      if (st.Major != 0) return makeChainedSecurityError(&con, st.Major, st.Minor, st.Err);
      if (hasLog(&con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", "GssAppendCommonMechsList SUCCESS");
    }
  }
  return {};
}

}  // namespace quelmarksql
