/*
 * Protects messages with a session's cipher and digest and undoes that on receipt, in two layouts.
 * In the new one the wrap yields message, MAC and tag apart, and the ASN.1 functions pack them
 * with the token header into one value and take them out again before the unwrap. The old one
 * carries digest and header behind the message. In both, the header is finished first, because its
 * length field takes part in the IV, the MAC or the digest. The last function runs the
 * Diffie-Hellman steps that give the shared secret.
 */
#include "hwquelgss/QmrkCrypto.h"

#include <algorithm>

#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/QmrkUtil.h"

namespace hwquelgss {

namespace {

QmgssStatus CryptoOk() { return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()}; }
// The algorithm contexts answer with ALG_ codes in Major; this puts their Minor and Err under
// GSS_S_FAILURE, so callers see one kind of major.
QmgssStatus CryptoFail(std::uint32_t minor, const qm::Error& cause = qm::Error()) {
  return qmgssStatus(GSS_S_FAILURE, minor, cause);
}

constexpr std::uint8_t kPrivate = GSSP_TAG_PRIVATE;
constexpr std::uint8_t kCompound = GSSP_TAG_COMPOUND;

// Modes whose cipher yields an authentication tag of its own; the others need a separate HMAC over
// the ciphertext.
bool Authenticated(std::uint64_t mode) { return mode == QMGSS_MODE_AEADGCM || mode == QMGSS_MODE_GCM96; }

// QMGSS_MODE_GCM96 takes a 12-byte IV from header bytes 4 to 15, which hold the 4-byte length and
// the 8-byte sequence number; the other modes use the full header. Both ends derive the IV from
// the header, so it is not sent apart.
ByteSpan IvOf(ByteSpan hdr, std::uint64_t mode) {
  return mode == QMGSS_MODE_GCM96 ? hdr.subspan(4, 12) : hdr.first(QMRK_TOKEN_HEADER_LENGTH);
}

void CryptoAppend(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }

Bytes BigEndian(std::uint64_t v) {
  Bytes b(8);
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return b;
}

// Drops leading zero bytes but keeps one in front of a byte of 0x80 or more, so the value does not
// read as negative: 200 becomes 00 C8, 127 becomes 7F and 0 becomes 00.
Bytes FewestUnsigned(std::uint64_t v) {
  Bytes b = BigEndian(v);
  while (b.size() >= 2 && b[0] == 0 && b[1] < 0x80) b.erase(b.begin());
  return b;
}

// Shortens a two's-complement number as long as its sign bit stays the same: 128 becomes 00 80,
// and 0xFFFFFFFFFFFFFF00 becomes FF 00.
Bytes FewestSigned(std::uint64_t v) {
  Bytes b = BigEndian(v);
  while (b.size() >= 2 && ((b[0] == 0x00 && b[1] < 0x80) || (b[0] == 0xFF && b[1] >= 0x80))) b.erase(b.begin());
  return b;
}

// Equal bytes, compared in time that does not depend on where they differ.
bool SameBytes(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early exit, and differences are
  // gathered with OR so that each byte is looked at.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

std::uint32_t CryptoGetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// ---------------------------------------------------------------- new format

QmgssStatus qmrkGenericNewWrap(QmgssLogger* logger, Bytes& tokenHdr, const algQOP& qop, ByteSpan inMsg,
                               Bytes& outMsg, Bytes& outMac, Bytes& authTag) {
  // tokenHdr is both input and output: its length field is rewritten here, and the caller must
  // send the changed header. inMsg must not view outMsg, which is cleared first.
  QmgssTrace trace(logger, "qmrkGenericNewWrap");
  outMsg.clear();
  outMac.clear();
  authTag.clear();
  std::uint8_t flags = 0;
  QmgssStatus st = qmrkIntGetFlags(tokenHdr, flags);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "qmrkGenericNewWrap: qmrkIntGetFlags failed");
    return CryptoFail(QMRK_ERR_INT_FAILURE, st.Err);
  }
  // Required even for modes that compute no HMAC.
  if (!qop.digestCtx) {
    qmgssDebugf(logger, "qmrkGenericNewWrap: digestFn is null %v", qop);
    return CryptoFail(ALG_ERR_FUNC_NOT_INTITALIZED);
  }
  if ((flags & CONFIDENTIALITY) != 0) {
    if (!qop.cipherCtx) {
      qmgssDebugf(logger, "qmrkGenericNewWrap: cipherFN is null");
      return CryptoFail(ALG_ERR_FUNC_NOT_INTITALIZED);
    }
    std::uint64_t encryptedLength = 0;
    // The header is encrypted together with the message, so the cipher is asked for the length of
    // both.
    st = qop.cipherCtx->aesReturnLength(logger, QMRK_TOKEN_HEADER_LENGTH + inMsg.size(), encryptedLength);
    if (st.Major != ALG_SUCCESS) {
      qmgssDebugf(logger, "qmrkGenericNewWrap: aesReturnLength failed: %d", st.Major);
      return CryptoFail(st.Minor, st.Err);
    }
    // Has to come before the header is appended and used as IV. The peer compares the encrypted
    // copy with the header it received, so setting the length later would make the unwrap fail.
    qmrkIntSetMsgLength(static_cast<std::uint32_t>(QMRK_TOKEN_HEADER_LENGTH + encryptedLength), tokenHdr);
    Bytes finalMsg(inMsg.begin(), inMsg.end());
    CryptoAppend(finalMsg, tokenHdr);
    st = qop.cipherCtx->aesEncrypt(logger, finalMsg, IvOf(tokenHdr, qop.mode), outMsg, authTag);
    if (st.Major != ALG_SUCCESS) {
      qmgssDebugf(logger, "qmrkGenericNewWrap: aesEncrypt failed: %d", st.Major);
      outMsg.clear();
      authTag.clear();
      return CryptoFail(st.Minor, st.Err);
    }
    qmgssDebugf(logger, "qmrkGenericNewWrap: aesEncrypt encrypted message length: %d authTag length %d",
                outMsg.size(), authTag.size());
    // The HMAC is taken over the ciphertext, so the receiver can verify it before decrypting.
    if (!Authenticated(qop.mode)) {
      st = qop.digestCtx->generateHMAC(logger, outMsg, outMac);
      if (st.Major != ALG_SUCCESS) {
        qmgssDebugf(logger, "qmrkGenericNewWrap: generateHMAC failed: %d", st.Major);
        outMsg.clear();
        outMac.clear();
        authTag.clear();
        return CryptoFail(st.Minor, st.Err);
      }
      if (logger != nullptr && logger->HasDebugLog()) {
        logger->DebugLog("qmrkGenericNewWrap hmac:\n" + algHexDump(outMac));
      }
    }
    return CryptoOk();
  }
  qmgssDebugf(logger, "qmrkGenericNewWrap: integrity only");
  // Set before the HMAC, which covers the header. With a 16-byte header and a 100-byte message the
  // field becomes 132.
  qmrkIntSetMsgLength(static_cast<std::uint32_t>(inMsg.size() + 2 * QMRK_TOKEN_HEADER_LENGTH), tokenHdr);
  Bytes data(inMsg.begin(), inMsg.end());
  // Message first, header second: qmrkGenericNewUnwrap rebuilds the data in the same order.
  CryptoAppend(data, ByteSpan(tokenHdr).first(QMRK_TOKEN_HEADER_LENGTH));
  st = qop.digestCtx->generateHMAC(logger, data, outMac);
  if (st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "qmrkGenericNewWrap: generateHMAC failed: %d", st.Major);
    outMac.clear();
    return CryptoFail(st.Minor, st.Err);
  }
  outMsg.assign(inMsg.begin(), inMsg.end());
  return CryptoOk();
}

// Writes the header as six private values in one compound value. Bytes 0 to 3 become one-byte
// fields, bytes 4 to 7 the length, and bytes 8 to 15 the sequence number.
QmgssStatus qmrkASN1EncodeHdr(ByteSpan h, Bytes& wrappedHdr) {
  wrappedHdr.clear();
  if (h.size() < QMRK_TOKEN_HEADER_LENGTH) return CryptoFail(QMGSS_ERR_INVALID_ARGUMENT);
  Bytes body;
  // The tag number equals the byte's offset, which lets qmrkASN1DecodeHdr use the tag as index.
  for (std::uint8_t tag = 0; tag < 4; ++tag) {
    const std::uint8_t one[1] = {h[tag]};
    CryptoAppend(body, makeASN1Value(kPrivate | tag, one));
  }
  CryptoAppend(body, makeASN1Value(kPrivate | TOKENHEADER_ULMSGLENGTH_TAG, FewestUnsigned(CryptoGetU32(&h[4]))));
  const std::uint64_t seq = (std::uint64_t{CryptoGetU32(&h[8])} << 32) | CryptoGetU32(&h[12]);
  CryptoAppend(body, makeASN1Value(kPrivate | TOKENHEADER_SEQNUMBER_TAG, FewestSigned(seq)));
  wrappedHdr = makeASN1Value(kPrivate | kCompound | WRAPUNWRAPTOKEN_TOKENHEADER_TAG, body);
  return CryptoOk();
}

// Nests message, header, and the MAC and tag if present inside one compound value. An empty hmac
// or authTag is left out altogether, and the decoder then returns it empty.
QmgssStatus qmrkCryptoASN1Encode(ByteSpan message, ByteSpan tokenHdr, ByteSpan hmac, ByteSpan authTag,
                                 Bytes& wrappedMsg) {
  wrappedMsg.clear();
  if (message.empty() || tokenHdr.size() < QMRK_TOKEN_HEADER_LENGTH) return CryptoFail(QMGSS_ERR_INVALID_ARGUMENT);
  Bytes body = makeASN1Value(kPrivate | WRAPUNWRAPTOKEN_MESSAGE_TAG, message);
  Bytes hdr;
  QmgssStatus st = qmrkASN1EncodeHdr(tokenHdr, hdr);
  if (st.Major != GSS_S_COMPLETE) return st;
  CryptoAppend(body, hdr);
  if (!hmac.empty()) CryptoAppend(body, makeASN1Value(kPrivate | WRAPUNWRAPTOKEN_COMPUTEDMAC_TAG, hmac));
  if (!authTag.empty()) CryptoAppend(body, makeASN1Value(kPrivate | WRAPUNWRAPTOKEN_AUTH_TAG, authTag));
  wrappedMsg = makeASN1Value(kPrivate | kCompound | WRAPUNWRAPTOKEN_TAG, body);
  return CryptoOk();
}

// Rebuilds the fixed-layout header from its fields. They are placed by tag, so their order does
// not matter, but there must be exactly six.
QmgssStatus qmrkASN1DecodeHdr(const asn1Value& parcel, Bytes& tokenHdr) {
  tokenHdr.clear();
  if (parcel.children.size() != 6) return CryptoFail(QMGSS_ERR_INVALID_ARGUMENT);
  Bytes h(QMRK_TOKEN_HEADER_LENGTH, 0);
  for (const asn1Value& child : parcel.children) {
    const asn1RawValue& raw = child.parent;
    if (raw.Class != ASN1_CLASS_PRIVATE || raw.Bytes.empty()) return CryptoFail(QMGSS_ERR_ASN_TAG_INVALID);
    std::uint64_t v = 0;
    // A single byte is taken as unsigned, so a one-byte field of 0x80 comes back as 128 and not as
    // a negative number.
    if (raw.Bytes.size() == 1) {
      v = raw.Bytes[0];
    } else {
      QmgssStatus st = readASN1Uint64Payload(raw.Bytes, v);
      if (st.Major != GSS_S_COMPLETE) return CryptoFail(QMGSS_ERR_INVALID_ARGUMENT, st.Err);
    }
    switch (raw.Tag) {
      case TOKENHEADER_VERSION_TAG:
      case TOKENHEADER_MSGTYPE_TAG:
      case TOKENHEADER_FLAGS_TAG:
      case TOKENHEADER_FQOP_TAG:
        h[raw.Tag] = static_cast<std::uint8_t>(v);
        break;
      case TOKENHEADER_ULMSGLENGTH_TAG: {
        // BigEndian gives eight bytes; the last four are the 32-bit length, which belongs at
        // header offset 4.
        const Bytes b = BigEndian(v & 0xFFFFFFFFu);
        std::copy(b.begin() + 4, b.end(), h.begin() + 4);
        break;
      }
      case TOKENHEADER_SEQNUMBER_TAG: {
        const Bytes b = BigEndian(v);
        std::copy(b.begin(), b.end(), h.begin() + 8);
        break;
      }
      default:
        break;
    }
  }
  // Handed over only after all fields were read, so an empty tokenHdr tells qmrkCryptoASN1Decode
  // that there was no header.
  tokenHdr = std::move(h);
  return CryptoOk();
}

// Splits the value built by qmrkCryptoASN1Encode into its parts. Some error returns come after an
// output was filled, so the outputs count only on success. wrappedMsg must not view one of them,
// as they are cleared first.
QmgssStatus qmrkCryptoASN1Decode(ByteSpan wrappedMsg, Bytes& message, Bytes& tokenHdr, Bytes& hmac, Bytes& authTag) {
  message.clear();
  tokenHdr.clear();
  hmac.clear();
  authTag.clear();
  if (wrappedMsg.empty()) return CryptoFail(QMGSS_ERR_INVALID_ARGUMENT);
  std::vector<asn1Value> values;
  const qm::Error err = readASN1Values(wrappedMsg, values);
  if (err) return CryptoFail(QMGSS_ERR_ASN_TAG_INVALID, err);
  if (values.empty()) return CryptoFail(QMGSS_ERR_ASN_TAG_INVALID);
  const asn1Value& top = values.front();
  if (top.parent.Class != ASN1_CLASS_PRIVATE || !top.parent.IsCompound || top.parent.Tag != WRAPUNWRAPTOKEN_TAG) {
    return CryptoFail(QMGSS_ERR_ASN_TAG_INVALID);
  }
  for (const asn1Value& child : top.children) {
    const asn1RawValue& raw = child.parent;
    if (raw.Class != ASN1_CLASS_PRIVATE) return CryptoFail(QMGSS_ERR_ASN_TAG_INVALID);
    switch (raw.Tag) {
      case WRAPUNWRAPTOKEN_MESSAGE_TAG:
        message = raw.Bytes;
        break;
      case WRAPUNWRAPTOKEN_TOKENHEADER_TAG: {
        if (!raw.IsCompound) return CryptoFail(QMGSS_ERR_ASN_TAG_INVALID);
        QmgssStatus st = qmrkASN1DecodeHdr(child, tokenHdr);
        if (st.Major != GSS_S_COMPLETE) {
          message.clear();
          hmac.clear();
          authTag.clear();
          return qmgssStatus(st.Major, st.Minor, st.Err);
        }
        break;
      }
      case WRAPUNWRAPTOKEN_COMPUTEDMAC_TAG:
        hmac = raw.Bytes;
        break;
      case WRAPUNWRAPTOKEN_AUTH_TAG:
        authTag = raw.Bytes;
        break;
      default:
        return CryptoFail(QMGSS_ERR_ASN_TAG_INVALID);
    }
  }
  // Message and header are mandatory. A missing MAC or tag passes here, because whether one is
  // needed depends on the flags and the mode, which are known to qmrkGenericNewUnwrap.
  if (message.empty() || tokenHdr.empty()) return CryptoFail(QMGSS_ERR_INVALID_ARGUMENT);
  return CryptoOk();
}

// Reverses qmrkGenericNewWrap: check the MAC, decrypt, compare the headers, then strip the
// encrypted one. outMsg is filled only as the last step, so a failed call leaves it empty.
QmgssStatus qmrkGenericNewUnwrap(QmgssLogger* logger, ByteSpan tokenHdr, const algQOP& qop, ByteSpan inMsg,
                                 ByteSpan inMac, ByteSpan authTag, Bytes& outMsg) {
  QmgssTrace trace(logger, "qmrkGenericNewUnwrap");
  outMsg.clear();
  std::uint8_t flags = 0;
  QmgssStatus st = qmrkIntGetFlags(tokenHdr, flags);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "qmrkGenericNewUnwrap: qmrkIntGetFlags failed");
    return CryptoFail(QMRK_ERR_INT_FAILURE, st.Err);
  }
  if (tokenHdr[0] != VERSION3 || tokenHdr[1] != ENCRYPTMSG2) {
    qmgssDebugf(logger, "qmrkGenericNewUnwrap: Invalid token header.");
    return CryptoFail(QMRK_ERR_INVALID_TOKEN);
  }
  if (!qop.digestCtx) {
    qmgssDebugf(logger, "qmrkGenericNewUnwrap: digestFn is null %v", qop);
    return CryptoFail(ALG_ERR_FUNC_NOT_INTITALIZED);
  }
  if ((flags & CONFIDENTIALITY) != 0) {
    if (!qop.cipherCtx) {
      qmgssDebugf(logger, "qmrkGenericNewUnwrap: cipherFN is null");
      return CryptoFail(ALG_ERR_FUNC_NOT_INTITALIZED);
    }
    // Must precede decryption, so that altered ciphertext is refused before the cipher sees it.
    if (!Authenticated(qop.mode)) {
      if (inMac.empty()) return CryptoFail(QMRK_ERR_INVALID_TOKEN);
      st = qop.digestCtx->verifyHMAC(logger, inMsg, inMac);
      if (st.Major != ALG_SUCCESS) {
        qmgssDebugf(logger, "qmrkGenericNewUnwrap: verifyHMAC failed: %d", st.Major);
        return CryptoFail(st.Minor, st.Err);
      }
    }
    Bytes cipherIn(inMsg.begin(), inMsg.end());
    // The tag that aesEncrypt returned apart is passed to aesDecrypt behind the ciphertext; an
    // empty tag adds nothing.
    CryptoAppend(cipherIn, authTag);
    Bytes payload;
    st = qop.cipherCtx->aesDecrypt(logger, cipherIn, IvOf(tokenHdr, qop.mode), payload);
    if (st.Major != ALG_SUCCESS) {
      qmgssDebugf(logger, "qmrkGenericNewUnwrap: aesDecrypt failed: %d", st.Major);
      return CryptoFail(st.Minor, st.Err);
    }
    // Needed for last() and the later resize, whose subtraction would otherwise wrap.
    if (payload.size() < QMRK_TOKEN_HEADER_LENGTH) {
      qmgssDebugf(logger, "qmrkGenericNewUnwrap: decrypted message must contain the token header.");
      return CryptoFail(QMRK_ERR_INT_FAILURE);
    }
    // The HMAC covers the ciphertext alone and the header is the IV: only
    // the sender's encrypted copy of the header vouches for the one received.
    if (!SameBytes(ByteSpan(payload).last(QMRK_TOKEN_HEADER_LENGTH), tokenHdr.first(QMRK_TOKEN_HEADER_LENGTH))) {
      qmgssDebugf(logger, "qmrkGenericNewUnwrap: decrypted token header differs from the received header.");
      return CryptoFail(QMRK_ERR_INVALID_TOKEN);
    }
    // Removes the header copy behind the message: 116 decrypted bytes with a 16-byte header leave
    // 100.
    payload.resize(payload.size() - QMRK_TOKEN_HEADER_LENGTH);
    outMsg = std::move(payload);
    return CryptoOk();
  }
  if (inMac.empty()) {
    qmgssDebugf(logger, "qmrkGenericNewUnwrap: Missing HMAC - HMAC is required.");
    return CryptoFail(QMRK_ERR_INVALID_TOKEN);
  }
  Bytes data(inMsg.begin(), inMsg.end());
  CryptoAppend(data, tokenHdr.first(QMRK_TOKEN_HEADER_LENGTH));
  st = qop.digestCtx->verifyHMAC(logger, data, inMac);
  if (st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "qmrkGenericNewUnwrap: verifyHMAC failed: %d", st.Major);
    return CryptoFail(st.Minor, st.Err);
  }
  outMsg.assign(inMsg.begin(), inMsg.end());
  return CryptoOk();
}

// ---------------------------------------------------------------- old format

QmgssStatus qmrkGenericOldWrap(QmgssLogger* logger, Bytes& tokenHdr, const algQOP& qop, ByteSpan inMsg,
                               ByteSpan hashKey, std::uint32_t peerCapabilities, Bytes& outMsg) {
  // Output with confidentiality is the encryption of message, digest and header, followed by the
  // header in clear; without it, message, digest and header follow each other in clear. hashKey
  // goes into the digest but is never sent.
  QmgssTrace trace(logger, "qmrkGenericOldWrap");
  outMsg.clear();
  std::uint8_t flags = 0;
  QmgssStatus st = qmrkIntGetFlags(tokenHdr, flags);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "qmrkGenericOldWrap: qmrkIntGetFlags failed");
    return CryptoFail(QMRK_ERR_INT_FAILURE, st.Err);
  }
  if (!qop.digestCtx) return CryptoFail(ALG_ERR_FUNC_NOT_INTITALIZED);
  if ((peerCapabilities & UNIQUEIVKEYEDMIC) == 0) {
    qmgssDebugf(logger, "qmrkGenericOldWrap: Require UNIQUEIVKEYEDMIC support");
    return CryptoFail(QMRK_ERR_INT_FAILURE);
  }
  qmgssDebugf(logger, "qmrkGenericOldWrap: len(inMsg)=%d len(hashKey)=%d len(tokenHdr)=%d", inMsg.size(),
              hashKey.size(), tokenHdr.size());
  // Counts the bytes of hashKey in the place of the digest, so it equals the length of the text
  // built below when both are equally long: 100 message, 32 key and 16 header bytes give 148.
  const std::uint64_t finalMsgLength = QMRK_TOKEN_HEADER_LENGTH + inMsg.size() + hashKey.size();
  qmgssDebugf(logger, "qmrkGenericOldWrap: finalMsgLength=%d", finalMsgLength);
  // A view and not a copy: the length written into tokenHdr afterwards shows through it.
  // digestOver must therefore run after qmrkIntSetMsgLength, or the receiver would compute a
  // different digest.
  const ByteSpan hdr = ByteSpan(tokenHdr).first(QMRK_TOKEN_HEADER_LENGTH);
  auto digestOver = [&](Bytes& digest) {
    Bytes data(inMsg.begin(), inMsg.end());
    CryptoAppend(data, hashKey);
    CryptoAppend(data, hdr);
    return qop.digestCtx->generateDigest(logger, data, digest);
  };
  Bytes abyDigest;
  if ((flags & CONFIDENTIALITY) != 0) {
    if (!qop.cipherCtx) {
      qmgssDebugf(logger, "qmrkGenericOldWrap: cipherFN is null");
      return CryptoFail(ALG_ERR_FUNC_NOT_INTITALIZED);
    }
    std::uint64_t encryptedLength = 0;
    st = qop.cipherCtx->aesReturnLength(logger, finalMsgLength, encryptedLength);
    if (st.Major != ALG_SUCCESS) {
      qmgssDebugf(logger, "qmrkGenericOldWrap: aesReturnLength failed: %d", st.Major);
      return CryptoFail(st.Minor, st.Err);
    }
    qmgssDebugf(logger, "qmrkGenericOldWrap: encryptedLength=%d", encryptedLength);
    qmrkIntSetMsgLength(static_cast<std::uint32_t>(encryptedLength), tokenHdr);
    st = digestOver(abyDigest);
    if (st.Major != ALG_SUCCESS) {
      qmgssDebugf(logger, "qmrkGenericOldWrap: generateDigest failed: Major=0x%x  Minor=0x%x ", st.Major, st.Minor);
      return CryptoFail(st.Minor, st.Err);
    }
    qmgssDebugf(logger, "qmrkGenericOldWrap: len(abyDigest)=%d", abyDigest.size());
    if (logger != nullptr && logger->HasDebugLog()) {
      logger->DebugLog("qmrkGenericOldWrap: abyDigest:\n" + algHexDump(abyDigest));
    }
    Bytes plain(inMsg.begin(), inMsg.end());
    CryptoAppend(plain, abyDigest);
    CryptoAppend(plain, hdr);
    Bytes cipherText, tag;
    // The whole header is the IV here in every mode; IvOf is not used.
    st = qop.cipherCtx->aesEncrypt(logger, plain, hdr, cipherText, tag);
    if (st.Major != ALG_SUCCESS) {
      qmgssDebugf(logger, "qmrkGenericOldWrap: aesEncrypt failed: %d", st.Major);
      return CryptoFail(st.Minor, st.Err);
    }
    qmgssDebugf(logger, "qmrkGenericOldWrap: aesEncrypt encrypted message length: %d", cipherText.size());
    outMsg = std::move(cipherText);
    // The receiver needs the flags and the IV before it can decrypt, so the header also goes out
    // in clear.
    CryptoAppend(outMsg, hdr);
    return CryptoOk();
  }
  qmrkIntSetMsgLength(static_cast<std::uint32_t>(finalMsgLength), tokenHdr);
  st = digestOver(abyDigest);
  if (st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "qmrkGenericOldWrap: generateDigest failed: Major=0x%x  Minor=0x%x ", st.Major, st.Minor);
    return CryptoFail(st.Minor, st.Err);
  }
  outMsg.assign(inMsg.begin(), inMsg.end());
  CryptoAppend(outMsg, abyDigest);
  CryptoAppend(outMsg, hdr);
  return CryptoOk();
}

// Finds the header in the last bytes of inMsg, checks it, brings both variants to the layout
// message, digest, header, and then verifies the digest once for both. hashKey must be the one
// used for wrapping.
QmgssStatus qmrkGenericOldUnwrap(QmgssLogger* logger, const algQOP& qop, ByteSpan inMsg, ByteSpan hashKey,
                                 std::uint32_t peerCapabilities, Bytes& outMsg) {
  QmgssTrace trace(logger, "qmrkGenericOldUnwrap");
  outMsg.clear();
  if (inMsg.size() < QMRK_TOKEN_HEADER_LENGTH) {
    qmgssDebugf(logger, "qmrkGenericOldUnwrap: invalid input message length (%d)", inMsg.size());
    return CryptoFail(QMRK_ERR_INVALID_INPUT);
  }
  const ByteSpan hdr = inMsg.last(QMRK_TOKEN_HEADER_LENGTH);
  std::uint8_t flags = 0;
  qmrkIntGetFlags(hdr, flags);
  if (!qop.digestCtx) {
    qmgssDebugf(logger, "qmrkGenericOldUnwrap: digestFn is null %v", qop);
    return CryptoFail(ALG_ERR_FUNC_NOT_INTITALIZED);
  }
  if ((peerCapabilities & UNIQUEIVKEYEDMIC) == 0) {
    qmgssDebugf(logger, "qmrkGenericOldUnwrap: Require UNIQUEIVKEYEDMIC support");
    return CryptoFail(QMRK_ERR_INT_FAILURE);
  }
  if (hdr[0] != VERSION3 || hdr[1] != ENCRYPTMSG2) {
    qmgssDebugf(logger, "qmrkGenericOldUnwrap: wrong version (%d) or msg type (%d)", hdr[0], hdr[1]);
    return CryptoFail(QMRK_ERR_INVALID_INPUT);
  }
  std::uint32_t digestLen = 0;
  QmgssStatus st = qop.digestCtx->getDigestLength(logger, digestLen);
  if (st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "qmrkGenericOldUnwrap: getDigestLength failed: %v", st);
    return CryptoFail(st.Minor, st.Err);
  }
  // Bytes behind the message: a 32-byte digest and a 16-byte header make 48.
  const std::size_t tail = std::size_t{digestLen} + QMRK_TOKEN_HEADER_LENGTH;
  Bytes payload;
  if ((flags & CONFIDENTIALITY) != 0) {
    if (!qop.cipherCtx) {
      qmgssDebugf(logger, "qmrkGenericOldUnwrap: cipherFN is null");
      return CryptoFail(ALG_ERR_FUNC_NOT_INTITALIZED);
    }
    st = qop.cipherCtx->aesDecrypt(logger, inMsg.first(inMsg.size() - QMRK_TOKEN_HEADER_LENGTH), hdr, payload);
    if (st.Major != ALG_SUCCESS) {
      qmgssDebugf(logger, "qmrkGenericOldUnwrap: aesDecrypt failed: %d", st.Major);
      return CryptoFail(st.Minor, st.Err);
    }
    // Also protects the subtraction that cuts off the tail below, which would wrap for a shorter
    // payload.
    if (payload.size() < tail) {
      qmgssDebugf(logger, "qmrkGenericOldUnwrap: invalid decrypted message length (%d)", payload.size());
      return CryptoFail(QMRK_ERR_INVALID_INPUT);
    }
    // The encrypted header must match the clear one, which supplied the IV and the flags.
    if (!std::equal(hdr.begin(), hdr.end(), payload.end() - QMRK_TOKEN_HEADER_LENGTH)) {
      return CryptoFail(QMRK_ERR_INVALID_INPUT);
    }
  } else {
    if (inMsg.size() < tail) {
      qmgssDebugf(logger, "qmrkGenericOldUnwrap: invalid input message length (%d)", inMsg.size());
      return CryptoFail(QMRK_ERR_INVALID_INPUT);
    }
    // The clear header stays at the end, so the split below fits both branches.
    payload.assign(inMsg.begin(), inMsg.end());
  }
  const ByteSpan body = ByteSpan(payload).first(payload.size() - tail);
  const ByteSpan digest = ByteSpan(payload).subspan(payload.size() - tail, digestLen);
  // Puts hashKey back between message and header, where the wrap had it; the received digest
  // itself is not part of the data.
  Bytes data(body.begin(), body.end());
  CryptoAppend(data, hashKey);
  CryptoAppend(data, hdr);
  st = qop.digestCtx->verifyDigest(logger, data, digest);
  if (st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "qmrkGenericOldUnwrap: verifyDigest failed: Major=0x%x  Minor=0x%x ", st.Major, st.Minor);
    return CryptoFail(st.Minor, st.Err);
  }
  outMsg.assign(body.begin(), body.end());
  return CryptoOk();
}

// ---------------------------------------------------------------- key agreement

QmgssStatus qmrkComputeKeys(QmgssLogger* logger, algDHCtx& algDH, ByteSpan pValue, ByteSpan gValue,
                            ByteSpan peerPublicKey, Bytes& abyPublicKey) {
  // The order is fixed: the group must be stored before a key pair can be made in it, and the key
  // pair is needed for the secret. The secret stays in algDH; only the public key is returned, for
  // sending to the peer.
  abyPublicKey.clear();
  // The server's group must be as large as the one the client offered.
  QmgssStatus st = algDH.storeKeys(logger, pValue, gValue, ALG_DH_OFFERED_P_BITS);
  if (st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "qmrkComputeKeys Unable to store P, G, and Server public key!");
    return CryptoFail(st.Minor, st.Err);
  }
  st = algDH.generateKeys(logger);
  if (st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "qmrkComputeKeys Unable to generate private and public keys!");
    return CryptoFail(st.Minor, st.Err);
  }
  // An absent peer value is refused here with minor 0, whatever the
  // Diffie-Hellman context would report for it.
  st = peerPublicKey.empty() ? QmgssStatus{ALG_FAILURE, 0, qm::Error::New("dh: the peer public value is empty")}
                             : algDH.generateSecret(logger, peerPublicKey);
  if (st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "qmrkComputeKeys Unable to compute shared secret key!");
    return CryptoFail(st.Minor, st.Err);
  }
  st = algDH.getPublicKey(logger, abyPublicKey);
  if (st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "qmrkComputeKeys Unable to retrieve public key!");
    abyPublicKey.clear();
    return CryptoFail(st.Minor, st.Err);
  }
  return CryptoOk();
}

}  // namespace hwquelgss
