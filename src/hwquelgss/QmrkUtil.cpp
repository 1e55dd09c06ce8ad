/*
 * Lays out and reads the fixed token header and init message, splits logon text into user, domain,
 * password and extra properties, and protects messages once keys exist. During the logon, the
 * header and init message give the lengths that locate P, G, the public key and the QOP list in
 * the peer's token. qmrkEstablishKeys turns these into a shared secret and one keyed algQopEx
 * entry per QOP inside confInteg. qmrkWrap and qmrkUnwrap then use that same confInteg: the QOP
 * number indexes algQopEx, and mySeqNum and peerSeqNum count the messages of each direction. Both
 * refuse to work until protReady is set, which must happen after the keys are established.
 */
#include "hwquelgss/QmrkUtil.h"

#include <algorithm>

#include "hwquelgss/AlgAES.h"
#include "hwquelgss/AlgSHA.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/QmrkCrypto.h"

namespace hwquelgss {

namespace {

QmgssStatus UtilOk() { return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()}; }

// Writes the most significant byte first, so 0x01020304 becomes 01 02 03 04 whatever the host byte
// order. The caller must provide four writable bytes, as there is no length here to check.
void UtilPutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void PutU64(std::uint8_t* p, std::uint64_t v) {
  UtilPutU32(p, static_cast<std::uint32_t>(v >> 32));
  UtilPutU32(p + 4, static_cast<std::uint32_t>(v));
}
std::uint32_t UtilGetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t GetU64(const std::uint8_t* p) { return (std::uint64_t{UtilGetU32(p)} << 32) | UtilGetU32(p + 4); }

bool UtilIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text, not a copy, so it is valid only as long as that
// text is.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && UtilIsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && UtilIsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Collapses each pair of quotes into one: a""b becomes a"b. A quote without a partner is kept, so
// three in a row give two.
std::string Undouble(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') ++i;
  }
  return out;
}

std::string UnescapePassword(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char next = s[++i];
    switch (next) {
      case 'b': out += '\x08'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      default: out += next; break;
    }
  }
  return out;
}

// substr clamps to the length of s, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Two layouts share bytes 0, 1 and 4 to 7 (version, type, length) and differ elsewhere. The
// version 3 layout puts the flags in byte 2, the low 8 bits of the QOP in byte 3 and the sequence
// number in bytes 8 to 15. The other one has byteVar in byte 2, CLIENT in byte 3, capabilities in
// bytes 8 to 11 and the flags in byte 12. The qmrkIntGet functions below depend on these offsets,
// so both sides must change together.
QmgssStatus qmrkIntBuildTokenHdr(QmgssLogger* logger, std::uint8_t version, std::uint8_t msgType,
                                 std::uint8_t byteVar, std::uint32_t fCapabilities, std::uint8_t reqFlags,
                                 std::uint32_t fQop, std::uint32_t tokenLength, std::uint64_t seqNum,
                                 Bytes& tokenHdr) {
  QmgssTrace trace(logger, "qmrkIntBuildTokenHdr");
  tokenHdr.assign(QMRK_TOKEN_HEADER_LENGTH, 0);
  if ((fCapabilities & UNIQUEIVKEYEDMIC) != 0 && (msgType == ENCRYPTMSG2 || msgType == SIGNATUREMSG2)) {
    if (version != VERSION3) {
      qmgssDebugf(logger, "qmrkIntBuildTokenHdr: wrong version for version 3 header %d", version);
      // The buffer was already sized and zeroed above; emptying it keeps a caller from sending a
      // blank header after the failure.
      tokenHdr.clear();
      return qmgssStatus(GSS_S_FAILURE, 0);
    }
    tokenHdr[0] = VERSION3;
    tokenHdr[1] = msgType;
    tokenHdr[2] = reqFlags;
    tokenHdr[3] = static_cast<std::uint8_t>(fQop);
    UtilPutU32(&tokenHdr[4], tokenLength);
    PutU64(&tokenHdr[8], seqNum);
    return UtilOk();
  }
  tokenHdr[0] = version;
  tokenHdr[1] = msgType;
  tokenHdr[2] = byteVar;
  tokenHdr[3] = CLIENT;
  UtilPutU32(&tokenHdr[4], tokenLength);
  // Capabilities are announced only in the INITMSG step of the two context messages; other tokens
  // of this layout carry zero in bytes 8 to 11.
  const bool carriesCaps = (msgType == INITCTXMSG || msgType == ACCEPTCTXMSG) && byteVar == INITMSG;
  UtilPutU32(&tokenHdr[8], carriesCaps ? fCapabilities : 0);
  tokenHdr[12] = reqFlags;
  return UtilOk();
}

// The version fields of m are overwritten here, but the lengths and VerifyDHKeyFlag are copied as
// they stand, so the caller must set them first. Numbers go out most significant byte first, at
// the offsets qmrkIntRetrieveHeadersV1 reads.
QmgssStatus qmrkIntBuildInitMsg(QmgssLogger* logger, qmrkInitMessage& m, Bytes& out) {
  QmgssTrace trace(logger, "qmrkIntBuildInitMsg");
  m.MajorVersion = HwQuelGSSMajorVersion;
  m.MinorVersion = HwQuelGSSMinorVersion;
  m.MaintVersion = HwQuelGSSMaintVersion;
  m.EfixVersion = HwQuelGSSEfixVersion;
  out.assign(QMRK_INIT_MESSAGE_LENGTH, 0);
  out[0] = m.MajorVersion;
  out[1] = m.MinorVersion;
  out[2] = m.MaintVersion;
  out[3] = m.EfixVersion;
  UtilPutU32(&out[4], m.PKeyLength);
  UtilPutU32(&out[8], m.GKeyLength);
  UtilPutU32(&out[12], m.PublicKeyLength);
  UtilPutU32(&out[16], m.VerifyDHKeyFlag);
  UtilPutU32(&out[20], m.CipherSuitesLength);
  UtilPutU32(&out[24], m.EncLogDataLength);
  return UtilOk();
}

// Both outputs are reset first. The header is decoded before the check for a complete init
// message, so on a short input of at least header length the call fails but hdr still holds what
// the peer sent, and m stays zeroed.
QmgssStatus qmrkIntRetrieveHeadersV1(ByteSpan in, qmrkV1TokenHeader& hdr, qmrkInitMessage& m) {
  hdr = qmrkV1TokenHeader{};
  m = qmrkInitMessage{};
  if (in.data() == nullptr || in.empty()) return qmgssStatus(GSS_S_FAILURE, 0);
  if (in.size() >= QMRK_TOKEN_HEADER_LENGTH) {
    const std::uint8_t* p = in.data();
    hdr.Version = p[0];
    hdr.MsgType = p[1];
    hdr.ByteVar = p[2];
    hdr.ClientOrServer = p[3];
    hdr.MsgLength = UtilGetU32(p + 4);
    hdr.FQop = UtilGetU32(p + 8);
    hdr.Flags = p[12];
  }
  if (in.size() < QMRK_TOKEN_HEADER_LENGTH + QMRK_INIT_MESSAGE_LENGTH) return qmgssStatus(GSS_S_FAILURE, 0);
  const std::uint8_t* p = in.data() + QMRK_TOKEN_HEADER_LENGTH;
  m.MajorVersion = p[0];
  m.MinorVersion = p[1];
  m.MaintVersion = p[2];
  m.EfixVersion = p[3];
  m.PKeyLength = UtilGetU32(p + 4);
  m.GKeyLength = UtilGetU32(p + 8);
  m.PublicKeyLength = UtilGetU32(p + 12);
  m.VerifyDHKeyFlag = UtilGetU32(p + 16);
  m.CipherSuitesLength = UtilGetU32(p + 20);
  m.EncLogDataLength = UtilGetU32(p + 24);
  // Setting bit 1 before comparing accepts two versions in one test: with VERSION3 equal to 3,
  // version 1 passes (1 | 2 = 3) and so does 3, while 2 stays 2 and 4 becomes 6, and both are
  // refused.
  if ((hdr.Version | 2) != VERSION3 || hdr.MsgType != ACCEPTCTXMSG || hdr.MsgLength < QMRK_INIT_MESSAGE_LENGTH) {
    return qmgssStatus(GSS_S_FAILURE, 0);
  }
  return UtilOk();
}

// P, G and the public key lie back to back after the init message. The results are views into the
// input buffer, so that buffer must outlive them. With a 128-byte P and a 1-byte G, the public key
// starts at base + 129.
QmgssStatus qmrkIntRetrievePGAndPublicKeys(const qmrkInitMessage& m, ByteSpan in, ByteSpan& pValue,
                                           ByteSpan& gValue, ByteSpan& peerPublicKey) {
  pValue = gValue = peerPublicKey = ByteSpan();
  const std::uint64_t base = QMRK_TOKEN_HEADER_LENGTH + QMRK_INIT_MESSAGE_LENGTH;
  // The lengths come from the peer and may each be close to 4 GiB. Summing them in 64 bits keeps
  // the total from wrapping to a small number that would pass the size check below.
  const std::uint64_t need = base + std::uint64_t{m.PKeyLength} + m.GKeyLength + m.PublicKeyLength;
  if (in.size() < need) return qmgssStatus(GSS_S_FAILURE, 0);
  pValue = in.subspan(base, m.PKeyLength);
  gValue = in.subspan(base + m.PKeyLength, m.GKeyLength);
  peerPublicKey = in.subspan(base + m.PKeyLength + m.GKeyLength, m.PublicKeyLength);
  return UtilOk();
}

// The QOP list follows the public key, so its start depends on all three earlier lengths, again
// summed in 64 bits. A zero CipherSuitesLength succeeds with an empty view.
QmgssStatus qmrkIntRetrieveQOPs(const qmrkInitMessage& m, ByteSpan in, ByteSpan& qOPs) {
  qOPs = ByteSpan();
  const std::uint64_t start = QMRK_TOKEN_HEADER_LENGTH + QMRK_INIT_MESSAGE_LENGTH + std::uint64_t{m.PKeyLength} +
                              m.GKeyLength + m.PublicKeyLength;
  if (in.size() < start + m.CipherSuitesLength) return qmgssStatus(GSS_S_FAILURE, 0);
  qOPs = in.subspan(start, m.CipherSuitesLength);
  return UtilOk();
}

// Gives each QOP entry its cipher and digest contexts and keys them from the shared secret. The
// entries take consecutive stretches of the secret in list order: if the first has a 256-bit key,
// it reads from byte 0 and the second from byte 32. Reordering the list, or skipping an entry,
// would therefore change the keys of those after it.
QmgssStatus qmrkIntSetAlgCtx(QmgssLogger* logger, algDHCtx* algDH, std::vector<algQOPEx>& algQopEx,
                             std::uint32_t peerCapabilities) {
  QmgssTrace trace(logger, "qmrkIntSetAlgCtx");
  if (algDH == nullptr) {
    qmgssDebugf(logger, "qmrkIntSetAlgCtx algDH context is nil");
    return qmgssStatus(GSS_S_FAILURE, QMRK_ERR_ALG_NO_CONTEXT);
  }
  // getSecretKey can only deliver once qmrkComputeKeys has stored the shared secret in algDH.
  Bytes secret;
  QmgssStatus st = algDH->getSecretKey(logger, secret);
  if (st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "qmrkIntSetAlgCtx secretKey is missing");
    return qmgssStatus(GSS_S_FAILURE, st.Minor, st.Err);
  }
  if ((peerCapabilities & ENHANCEDQOP) == 0) {
    qmgssDebugf(logger, "qmrkIntSetAlgCtx legacy Qops are not supported!");
    return qmgssStatus(GSS_S_FAILURE, QMRK_ERR_LEGACY_QOP_DISABLED);
  }
  if (algQopEx.empty()) {
    qmgssDebugf(logger, "qmrkIntSetAlgCtx length of qops is zero.");
    return qmgssStatus(GSS_S_FAILURE, QMRK_ERR_INVALID_NO_QOPS);
  }
  std::size_t iStart = 0;
  for (algQOPEx& entry : algQopEx) {
    algQOP& qop = entry.legacyQOP;
    st = newCipher(&qop);
    if (st.Major != ALG_SUCCESS) {
      qmgssDebugf(logger, "qmrkIntSetAlgCtx newCipher failed! %v", qop);
      return qmgssStatus(GSS_S_FAILURE, st.Minor, st.Err);
    }
    st = newDigest(&qop);
    if (st.Major != ALG_SUCCESS) {
      qmgssDebugf(logger, "qmrkIntSetAlgCtx newDigest failed! %v", qop);
      return qmgssStatus(GSS_S_FAILURE, st.Minor, st.Err);
    }
    // At least one byte must remain at iStart, which keeps the subspan offset inside the secret
    // and refuses an entry that would be left with an empty tail.
    if (secret.size() < iStart + 1) {
      qmgssDebugf(logger, "qmrkIntSetAlgCtx secretKey is too short %d", secret.size());
      return qmgssStatus(GSS_S_FAILURE, QMRK_ERR_INT_FAILURE);
    }
    const ByteSpan rest = ByteSpan(secret).subspan(iStart);
    // An entry without a cipher context is logged and passed over rather than refused; the same
    // holds for a missing digest context below.
    if (qop.cipherCtx) {
      st = qop.cipherCtx->aesInitializeCipher(logger, qop, rest);
      if (st.Major != ALG_SUCCESS) {
        qmgssDebugf(logger, "qmrkIntSetAlgCtx aesInitializeCipher failed! %v", qop);
        return qmgssStatus(GSS_S_FAILURE, st.Minor, st.Err);
      }
    } else {
      qmgssDebugf(logger, "qmrkIntSetAlgCtx qop.legacyQOP.cipherCtx is nil %d", qop.cipher);
    }
    if (qop.digestCtx) {
      std::uint32_t keyLen = 0;
      st = qop.digestCtx->setKeyInDigestCtx(logger, qop, rest, keyLen);
      if (st.Major != ALG_SUCCESS) {
        qmgssDebugf(logger, "qmrkIntSetAlgCtx setKeyInDigestCtx failed! %v", qop);
        return qmgssStatus(GSS_S_FAILURE, st.Minor, st.Err);
      }
      // hashKey is the digest of the first keyLen bytes of this entry's key material, with keyLen
      // reported by setKeyInDigestCtx, so that call has to come first. The old message format
      // receives hashKey on wrap and unwrap.
      if ((peerCapabilities & UNIQUEIVKEYEDMIC) != 0) {
        qmgssDebugf(logger, "qmrkIntSetAlgCtx keyLen=%d", keyLen);
        // keyLen is clamped to the bytes left, so the view cannot run past the end of the secret.
        const ByteSpan keyBytes = rest.subspan(0, std::min<std::size_t>(keyLen, rest.size()));
        st = qop.digestCtx->generateDigest(logger, keyBytes, entry.hashKey);
        if (st.Major != ALG_SUCCESS) {
          qmgssDebugf(logger, "qmrkIntSetAlgCtx generateDigest failed! %v", qop);
          return qmgssStatus(GSS_S_FAILURE, st.Minor, st.Err);
        }
      }
    } else {
      qmgssDebugf(logger, "qmrkIntSetAlgCtx digestFn is nil %d", qop.digest);
    }
    qmgssDebugf(logger, "qmrkIntSetAlgCtx qop %+v", qop);
    // keySize is in bits, so 128 moves the offset by 16 bytes. This runs for each entry, even one
    // that has no cipher context.
    iStart += static_cast<std::size_t>(qop.keySize / 8);
  }
  return UtilOk();
}

// Runs three steps whose order matters: the QOP list fills cI.algQopEx, the Diffie-Hellman step
// leaves the shared secret in cI.algDH, and qmrkIntSetAlgCtx needs both. The first failure ends
// the call, and style decides how it is reported.
QmgssStatus qmrkEstablishKeys(QmgssLogger* logger, const qmrkKeyStepStyle& style, ByteSpan qops, ByteSpan pValue,
                              ByteSpan gValue, ByteSpan peerPublicKey, std::uint32_t peerCapabilities,
                              confInteg& cI, Bytes& myPublic) {
  // A zero failureMajor passes on the major status of the failed step; another value replaces it.
  // The minor is supplied by the caller because only the last step runs it through translateMinor.
  const auto failed = [&](std::string_view why, const QmgssStatus& st, std::uint32_t minor) {
    qmgssDebugf(logger, "%sgsspInitSecContext %s", style.logPrefix, why);
    return qmgssStatus(style.failureMajor != 0 ? style.failureMajor : st.Major, minor, st.Err);
  };
  std::vector<algQOPEx> selected;
  QmgssStatus st = gsspGetSelectedQops(qops, selected);
  // Stored before the status is checked, so a failed conversion also replaces the list of an
  // earlier attempt.
  cI.algQopEx = std::move(selected);
  if (st.Major != GSS_S_COMPLETE) return failed("Unable to convert QOPs from ASN.1!", st, st.Minor);
  st = qmrkComputeKeys(logger, cI.algDH, pValue, gValue, peerPublicKey, myPublic);
  if (st.Major != GSS_S_COMPLETE) return failed("Unable to compute keys!", st, st.Minor);
  st = qmrkIntSetAlgCtx(logger, &cI.algDH, cI.algQopEx, peerCapabilities);
  if (st.Major != GSS_S_COMPLETE) return failed("qmrkIntSetAlgCtx failed!", st, style.translateMinor(st.Minor));
  return st;
}

QmgssStatus qmrkIntGetFlags(ByteSpan h, std::uint8_t& flags) {
  flags = 0;
  if (h.size() < QMRK_TOKEN_HEADER_LENGTH) return qmgssStatus(GSS_S_FAILURE, 0);
  // The flags sit in byte 2 of the version 3 layout and in byte 12 of the other one.
  flags = h[0] == VERSION3 ? h[2] : h[12];
  return UtilOk();
}
QmgssStatus qmrkIntGetVersion(ByteSpan h, std::uint32_t& version) {
  version = 0;
  if (h.size() < QMRK_TOKEN_HEADER_LENGTH) return qmgssStatus(GSS_S_FAILURE, 0);
  version = h[0];
  return UtilOk();
}
QmgssStatus qmrkIntGetMsgType(ByteSpan h, std::uint32_t& msgType) {
  msgType = 0;
  if (h.size() < QMRK_TOKEN_HEADER_LENGTH) return qmgssStatus(GSS_S_FAILURE, 0);
  msgType = h[1];
  return UtilOk();
}
QmgssStatus qmrkIntGetSequenceNumber(ByteSpan h, std::uint64_t& seqNum) {
  seqNum = 0;
  if (h.size() < QMRK_TOKEN_HEADER_LENGTH) return qmgssStatus(GSS_S_FAILURE, 0);
  // Meaningful only for the version 3 layout; in the other one these eight bytes hold capabilities
  // and flags.
  seqNum = GetU64(&h[8]);
  return UtilOk();
}
QmgssStatus qmrkIntGetQOP(ByteSpan h, std::uint32_t& qop) {
  qop = 0;
  if (h.size() < QMRK_TOKEN_HEADER_LENGTH) return qmgssStatus(GSS_S_FAILURE, 0);
  // The message type picks the field here, not the version byte: the two MSG2 types have a
  // one-byte QOP in byte 3, others a four-byte value at offset 8.
  qop = (h[1] == ENCRYPTMSG2 || h[1] == SIGNATUREMSG2) ? h[3] : UtilGetU32(&h[8]);
  return UtilOk();
}
// The length is at offset 4 in both layouts, so no version check is needed before patching it in
// place.
QmgssStatus qmrkIntSetMsgLength(std::uint32_t msgLength, Bytes& h) {
  if (h.size() < QMRK_TOKEN_HEADER_LENGTH) return qmgssStatus(GSS_S_FAILURE, 0);
  UtilPutU32(&h[4], msgLength);
  return UtilOk();
}

// ---------------------------------------------------------------- logon data

std::int64_t findCloseQuote(std::string_view input, std::int64_t pastQuote) {
  // Returns the index of the quote that ends a quoted text, or -1 if there is none. pastQuote is
  // the index just after the opening quote. For "a""b" x and a start of 1, the quote at 2 has a
  // partner at 3, so the search resumes at 4 and returns 5.
  if (pastQuote < 0) return -1;
  auto pos = static_cast<std::size_t>(pastQuote);
  while (pos <= input.size()) {
    const std::size_t q = input.find('"', pos);
    if (q == std::string_view::npos) return -1;
    // Must come before the test of the next character, which would otherwise read past the end.
    if (q + 1 == input.size()) return static_cast<std::int64_t>(q);
    if (input[q + 1] == '"') {
      pos = q + 2;
      continue;
    }
    return static_cast<std::int64_t>(q);
  }
  return -1;
}

// Expects an optional principal, then key=value properties. With k as a known key, joe@corp@@pw
// k=v gives user joe, domain corp, password pw and k mapped to v. Outputs are cleared first, but
// an error in a later property leaves the parts already parsed in them.
QmgssStatus qmrkParseLogData(QmgssLogger* logger, std::string_view input, const std::vector<std::string>& extraKeys,
                             std::string& user, std::string& domain, std::string& password,
                             std::map<std::string, std::string>& mapExtra) {
  QmgssTrace trace(logger, "qmrkParseLogData");
  user.clear();
  domain.clear();
  password.clear();
  mapExtra.clear();
  std::string_view text = Trim(input);
  std::string principal;
  std::string_view rest;
  // Detects text that starts directly with a known property, so that it is not taken for a
  // principal; user, domain and password then stay empty. The size test keeps the index of the '='
  // in range.
  auto keyFormAt = [&extraKeys](std::string_view s) {
    for (const std::string& key : extraKeys) {
      if (s.size() > key.size() && StartsWith(s, key) && s[key.size()] == '=') return true;
    }
    return false;
  };
  if (!text.empty() && text.front() == '"') {
    const std::int64_t close = findCloseQuote(text, 1);
    if (close < 0) {
      qmgssDebugf(logger,
                  "Initial token containing User Principal Name (UPN) and password was started but not terminated "
                  "by a double-quote character");
      return qmgssStatus(GSS_S_FAILURE, QMRK_INVALID_ARGUMENT);
    }
    // The text starts at index 1, so its length is close - 1. Doubled quotes are undone only after
    // the end has been found, because findCloseQuote needs them to tell an inner quote from the
    // last one.
    principal = Undouble(text.substr(1, static_cast<std::size_t>(close) - 1));
    rest = Trim(text.substr(static_cast<std::size_t>(close) + 1));
  } else if (keyFormAt(text)) {
    rest = text;
  } else {
    const std::size_t blank = text.find(' ');
    principal = std::string(text.substr(0, blank));
    rest = blank == std::string_view::npos ? std::string_view() : Trim(text.substr(blank + 1));
  }

  std::string_view who = principal;
  // The double @@ is looked for before the single @, and the password is cut off first. Otherwise
  // an @ within the password, or the separator itself, could be taken for the start of the domain.
  // The first @@ counts, and only the password goes through UnescapePassword.
  if (const std::size_t at2 = who.find("@@"); at2 != std::string_view::npos) {
    password = UnescapePassword(who.substr(at2 + 2));
    who = who.substr(0, at2);
  }
  if (const std::size_t at = who.find('@'); at != std::string_view::npos) {
    user = std::string(who.substr(0, at));
    domain = std::string(who.substr(at + 1));
  } else {
    user = std::string(who);
  }

  // Each pass either removes one property from the front of rest or returns an error, so the loop
  // ends.
  while (!rest.empty()) {
    bool matched = false;
    for (const std::string& key : extraKeys) {
      // Including the '=' in the comparison keeps a key from matching a longer name that begins
      // with it: ab does not match abc=1.
      const std::string eq = key + "=";
      if (!StartsWith(rest, eq)) continue;
      std::string value;
      if (rest.size() > eq.size() && rest[eq.size()] == '"') {
        const std::int64_t close = findCloseQuote(rest, static_cast<std::int64_t>(eq.size() + 1));
        if (close < 0) {
          qmgssDebugf(logger, "Property %s value was started but not terminated by a double-quote character", key);
          return qmgssStatus(GSS_S_FAILURE, QMRK_INVALID_ARGUMENT);
        }
        // For k="v w", eq.size() is 2 and close is 6, so the value is the 3 characters from index
        // 3.
        value = Undouble(rest.substr(eq.size() + 1, static_cast<std::size_t>(close) - eq.size() - 1));
        rest = Trim(rest.substr(static_cast<std::size_t>(close) + 1));
      } else {
        const std::size_t blank = rest.find(' ', eq.size());
        value = std::string(rest.substr(eq.size(), blank == std::string_view::npos ? std::string_view::npos
                                                                                    : blank - eq.size()));
        rest = blank == std::string_view::npos ? std::string_view() : Trim(rest.substr(blank + 1));
      }
      // A repeated property replaces the earlier value, so the last one counts.
      mapExtra[key] = std::move(value);
      matched = true;
      break;
    }
    if (!matched) {
      qmgssDebugf(logger, "Unexpected property %s", rest.substr(0, rest.find('=')));
      return qmgssStatus(GSS_S_FAILURE, QMRK_LDAP_ERR_UNKNOWN_PROPERTY);
    }
  }
  return UtilOk();
}

// ---------------------------------------------------------------- protection dispatch

std::uint32_t qmrkIntCheckTokenSequence(std::uint64_t expected, std::uint64_t received, bool replayDetection,
                                        bool outOfSequenceDetection) {
  // The result is a set of supplementary status bits, zero when nothing is to be reported. With 5
  // expected and both checks on, 4 gives DUPLICATE, 3 gives OLD and UNSEQ, and 7 gives GAP. One is
  // added to received instead of being taken from expected, which would wrap when expected is 0.
  if ((!replayDetection && !outOfSequenceDetection) || received == expected) return 0;
  std::uint32_t bits = 0;
  if (replayDetection && received + 1 == expected) bits |= GSS_S_DUPLICATE_TOKEN;
  if (received + 1 < expected) {
    bits |= GSS_S_OLD_TOKEN;
    if (outOfSequenceDetection) bits |= GSS_S_UNSEQ_TOKEN;
  }
  if (outOfSequenceDetection && received > expected) bits |= GSS_S_GAP_TOKEN;
  return bits;
}

// Protects one message under the QOP at index qopReq. The peer's capabilities choose two things
// separately: UNIQUEIVKEYEDMIC the header layout, ASN1WRAPTOKEN the message format.
QmgssStatus qmrkWrap(QmgssLogger* myLogger, confInteg& myCI, std::uint32_t peerCapabilities,
                     std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in, std::int32_t& confState,
                     Bytes& out) {
  QmgssTrace trace(myLogger, "qmrkWrap");
  confState = 0;
  out.clear();
  if (!myCI.protReady) return qmgssStatus(GSS_S_FAILURE, QMRK_ERR_CONTEXT_NOT_READY);
  if ((peerCapabilities & ENHANCEDQOP) == 0) {
    qmgssDebugf(myLogger, "qmrkWrap legacy QOP not supported");
    return qmgssStatus(GSS_S_FAILURE, QMRK_ERR_INVALID_INPUT);
  }
  if (qopReq >= myCI.algQopEx.size()) {
    QmgssStatus st = qmgssStatus(GSS_S_BAD_QOP, QMRK_ERR_INVALID_INPUT);
    qmgssDebugf(myLogger, "%v", formatMajorStatusErrOnly(st));
    return st;
  }
  if ((peerCapabilities & ASN1WRAPTOKEN) != 0 && (peerCapabilities & UNIQUEIVKEYEDMIC) == 0) {
    // Version 1 headers carry no sequence number: every message of the new
    // format would use the same IV (the same GCM nonce).
    qmgssDebugf(myLogger, "qmrkWrap ASN1WRAPTOKEN without UNIQUEIVKEYEDMIC not supported");
    return qmgssStatus(GSS_S_FAILURE, QMRK_ERR_INVALID_INPUT,
                       qm::Error::New("The peer offers ASN1WRAPTOKEN without UNIQUEIVKEYEDMIC: its message protection "
                                      "would reuse one IV for every message"));
  }
  algQOPEx& entry = myCI.algQopEx[qopReq];
  qmgssDebugf(myLogger, "qmrkWrap QOP %d %+v", qopReq, entry.legacyQOP);
  const std::uint8_t flags = confReqFlag != 0 ? CONFIDENTIALITY : 0;
  Bytes hdr;
  QmgssStatus st;
  // Passing UNIQUEIVKEYEDMIC as the capabilities selects the version 3 layout in
  // qmrkIntBuildTokenHdr, the one that carries mySeqNum. The length is 0 for now, as the body has
  // not been produced yet.
  if ((peerCapabilities & UNIQUEIVKEYEDMIC) != 0) {
    st = qmrkIntBuildTokenHdr(myLogger, VERSION3, ENCRYPTMSG2, CONTMSG, UNIQUEIVKEYEDMIC, flags, qopReq, 0,
                              myCI.mySeqNum, hdr);
  } else {
    st = qmrkIntBuildTokenHdr(myLogger, VERSION1, ENCRYPTMSG, CONTMSG, NOTAPPLICABLE, flags, qopReq, 0, 0, hdr);
  }
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(myLogger, "qmrkWrap: qmrkIntBuildTokenHdr failed status=%v", st);
    return qmgssStatus(GSS_S_FAILURE, st.Minor, st.Err);
  }
  if ((peerCapabilities & ASN1WRAPTOKEN) != 0) {
    Bytes msg, mac, tag;
    st = qmrkGenericNewWrap(myLogger, hdr, entry.legacyQOP, in, msg, mac, tag);
    if (st.Major != GSS_S_COMPLETE) return qmgssStatus(GSS_S_FAILURE, st.Minor, st.Err);
    // Encoding has to follow the wrap, which sets the length field in hdr; encoding earlier would
    // send the zero put there at first.
    st = qmrkCryptoASN1Encode(msg, hdr, mac, tag, out);
    if (st.Major != GSS_S_COMPLETE) {
      qmgssDebugf(myLogger, "qmrkWrap: qmrkCryptoASN1Encode failed status=%v", st);
      out.clear();
      return qmgssStatus(GSS_S_FAILURE, st.Minor, st.Err);
    }
  } else {
    st = qmrkGenericOldWrap(myLogger, hdr, entry.legacyQOP, in, entry.hashKey, peerCapabilities, out);
    if (st.Major != GSS_S_COMPLETE) {
      qmgssDebugf(myLogger, "qmrkWrap: qmrkGenericOldWrap failed status=%v", st);
      out.clear();
      // Failures of the old format are reported with one fixed minor code, while the new format
      // passes on the code of the failed step.
      return qmgssStatus(GSS_S_FAILURE, QMRK_ERR_INVALID_INPUT, st.Err);
    }
  }
  // Reached only on success, so a failed wrap uses up no sequence number.
  myCI.mySeqNum += 1;
  std::uint8_t hdrFlags = 0;
  // confState is taken from the finished header, so it reports what the token says and not merely
  // what was requested.
  qmrkIntGetFlags(hdr, hdrFlags);
  confState = (hdrFlags & CONFIDENTIALITY) != 0 ? 1 : 0;
  return UtilOk();
}

// Reverses qmrkWrap: finds the header, picks the keyed entry it names, recovers the body and then
// judges the sequence number. The capabilities must be those the sender used, since they alone
// decide which format is expected.
QmgssStatus qmrkUnwrap(QmgssLogger* myLogger, confInteg& myCI, std::uint32_t peerCapabilities, ByteSpan in,
                       std::int32_t& confState, std::uint32_t& qopState, Bytes& out) {
  QmgssTrace trace(myLogger, "qmrkUnwrap");
  confState = 0;
  qopState = 0;
  out.clear();
  if (!myCI.protReady) return qmgssStatus(GSS_S_FAILURE, QMRK_ERR_CONTEXT_NOT_READY);
  if (in.empty()) return qmgssStatus(GSS_S_FAILURE, QMRK_ERR_INVALID_INPUT);
  const bool newFormat = (peerCapabilities & ASN1WRAPTOKEN) != 0;
  Bytes message, hdr, mac, tag;
  QmgssStatus st;
  if (newFormat) {
    st = qmrkCryptoASN1Decode(in, message, hdr, mac, tag);
    if (st.Major != GSS_S_COMPLETE) return qmgssStatus(GSS_S_FAILURE, st.Minor, st.Err);
  } else {
    if (in.size() < QMRK_TOKEN_HEADER_LENGTH) {
      qmgssDebugf(myLogger, "qmrkUnwrap invalid input message length %d", in.size());
      return qmgssStatus(GSS_S_FAILURE, QMRK_ERR_INVALID_INPUT);
    }
    // The old format ends with its header in clear, so the QOP can be read before anything is
    // decrypted.
    hdr.assign(in.end() - QMRK_TOKEN_HEADER_LENGTH, in.end());
  }
  std::uint8_t flags = 0;
  std::uint32_t qop = 0;
  st = qmrkIntGetFlags(hdr, flags);
  if (st.Major == GSS_S_COMPLETE) st = qmrkIntGetQOP(hdr, qop);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(myLogger, "qmrkUnwrap: reading the token header failed status=%v", st);
    return st;
  }
  // Both outputs are set from the header before the body is processed, so they can be nonzero even
  // when the call goes on to fail.
  confState = (flags & CONFIDENTIALITY) != 0 ? 1 : 0;
  qopState = qop;
  if ((peerCapabilities & ENHANCEDQOP) == 0) {
    qmgssDebugf(myLogger, "qmrkUnwrap legacy QOP not supported");
    return qmgssStatus(GSS_S_FAILURE, QMRK_ERR_INVALID_INPUT);
  }
  // The index comes from the received token, so it has to be checked before an entry is taken from
  // the list.
  if (qop >= myCI.algQopEx.size()) {
    st = qmgssStatus(GSS_S_BAD_QOP, QMRK_ERR_INVALID_INPUT);
    qmgssDebugf(myLogger, "%v", formatMajorStatusErrOnly(st));
    return st;
  }
  algQOPEx& entry = myCI.algQopEx[qop];
  qmgssDebugf(myLogger, "qmrkUnwrap QOP %d %+v", qop, entry.legacyQOP);
  if (newFormat) {
    st = qmrkGenericNewUnwrap(myLogger, hdr, entry.legacyQOP, message, mac, tag, out);
    if (st.Major != GSS_S_COMPLETE) {
      qmgssDebugf(myLogger, "qmrkUnwrap: qmrkGenericNewUnwrap failed status=%v", st);
      // Emptied so that a failed unwrap hands no partial body to the caller.
      out.clear();
      return qmgssStatus(GSS_S_FAILURE, st.Minor, st.Err);
    }
  } else {
    st = qmrkGenericOldUnwrap(myLogger, entry.legacyQOP, in, entry.hashKey, peerCapabilities, out);
    if (st.Major != GSS_S_COMPLETE) {
      qmgssDebugf(myLogger, "qmrkUnwrap: qmrkGenericOldUnwrap failed status=%v", st);
      out.clear();
      return qmgssStatus(GSS_S_FAILURE, QMRK_ERR_INVALID_INPUT, st.Err);
    }
  }
  std::uint32_t bits = 0;
  // Only with this capability do the tokens carry a sequence number. It is looked at after the
  // body has been unwrapped successfully, so a rejected message does not move peerSeqNum.
  if ((peerCapabilities & UNIQUEIVKEYEDMIC) != 0) {
    std::uint64_t received = 0;
    st = qmrkIntGetSequenceNumber(hdr, received);
    if (st.Major != GSS_S_COMPLETE) {
      qmgssDebugf(myLogger, "qmrkUnwrap: qmrkIntGetSequenceNumber failed %d", st.Major);
      return st;
    }
    bits = qmrkIntCheckTokenSequence(myCI.peerSeqNum, received, myCI.replay, myCI.sequence);
  }
  myCI.peerSeqNum += 1;
  // The sequence bits are returned as the major status while out keeps the recovered message. A
  // status other than GSS_S_COMPLETE here thus does not mean that unwrapping failed; the caller
  // has to look at the bits.
  if (bits != 0) return qmgssStatus(bits, 0);
  return UtilOk();
}

}  // namespace hwquelgss
