#include "quelmarksql/wire/StatusParcels.h"

#include <memory>

#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql {
namespace {

// The identity shared by every malformed-parcel error.
class MalformedParcelMark final : public qm::ErrorObject {
 public:
  const std::string& Text() const override {
    static const std::string text = "malformed parcel";
    return text;
  }
};

const qm::Error& malformedMark() {
  static const qm::Error mark(std::make_shared<MalformedParcelMark>());
  return mark;
}

class MalformedParcelError final : public qm::ErrorObject {
 public:
  explicit MalformedParcelError(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const override { return text_; }
  bool Is(const qm::ErrorObject& target) const override { return &target == malformedMark().Object(); }

 private:
  std::string text_;
};

template <class... A>
qm::Error malformed(std::string_view sFormat, const A&... args) {
  // formatError adds the call-stack lines that locate the reader.
  return makeMalformedParcelError(formatError(qm::Error(), sFormat, args...).Text());
}

// The body of the parcel, checked against the view, and its cooked flavor.
struct Parcel {
  std::uint16_t uFlavor = 0;
  ByteView whole;
  ByteView body;
};

qm::Result<Parcel> openParcel(ByteView parcel) {
  qm::Result<ParcelHeader> h = readParcelHeader(parcel);
  if (!h) return makeMalformedParcelError(h.error().Text());
  Parcel p;
  p.uFlavor = h->uCookedFlavor;
  p.whole = parcel.first(h->uTotalLength);
  p.body = p.whole.subspan(h->uHeaderSize);
  return p;
}

qm::Error shortBody(const Parcel& p, std::size_t uNeeded) {
  return malformed("parcel %v %v body is %v bytes, shorter than the %v bytes of its fixed fields",
                   flavorName(p.uFlavor), p.uFlavor, p.body.size(), uNeeded);
}

std::string textAt(ByteView b, std::size_t ofs, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data()) + ofs, n);
}

}  // namespace

bool isMalformedParcelError(const qm::Error& err) { return err && err.Is(malformedMark()); }

qm::Error makeMalformedParcelError(std::string_view sText) {
  return qm::Error(std::make_shared<MalformedParcelError>(std::string(sText)));
}

bool errorIsReallyWarning(std::uint16_t uErrorCode) {
  return uErrorCode == 3187 || uErrorCode == 3514 || uErrorCode == 3747;
}

qm::Result<ErrorParcelDetails> retrieveErrorParcelDetails(ByteView parcel) {
  qm::Result<Parcel> p = openParcel(parcel);
  if (!p) return p.error();
  const ByteView b = p->body;
  if (b.size() < 8) return shortBody(*p, 8);
  ErrorParcelDetails d;
  d.uStatementNumber = getUint16BE(b, 0);
  d.uErrorInfo = getUint16BE(b, 2);
  d.uErrorCode = getUint16BE(b, 4);
  const std::size_t n = getUint16BE(b, 6);
  if (n > b.size() - 8) {
    return malformed("parcel %v %v message length %v runs past the %v bytes of its body", flavorName(p->uFlavor),
                     p->uFlavor, n, b.size());
  }
  d.sErrorMsg = textAt(b, 8, n);
  return d;
}

ErrorParcelResult processErrorParcel(QuelmarkConnection& con, const qm::Error& errCause, ByteView parcel) {
  ErrorParcelResult r;
  qm::Result<ErrorParcelDetails> d = retrieveErrorParcelDetails(parcel);
  if (!d) {
    r.err = d.error();
    return r;
  }
  if (errorIsReallyWarning(d->uErrorCode)) {
    r.uWarningCode = d->uErrorCode;
    r.sWarningMsg = d->sErrorMsg;
    if (!d->sErrorMsg.empty()) r.sFormattedWarning = formatDatabaseWarning(&con, d->uErrorCode, d->uErrorInfo, d->sErrorMsg);
    if (con.m_params.hasDebugLog()) {
      logMsg("HWSQL", "DEBUG",
             qm::Sprintf("processErrorParcel %v errorIsReallyWarning %v %v", con.String(), d->uErrorCode, d->sErrorMsg));
    }
    return r;
  }
  r.err = makeChainedDatabaseError(&con, errCause, currentParcel(parcel).value());
  return r;
}

qm::Result<StatementOutcome> processSuccessParcel(QuelmarkConnection& con, ByteView parcel) {
  qm::Result<Parcel> p = openParcel(parcel);
  if (!p) return p.error();
  const ByteView b = p->body;
  if (b.size() < 14) return shortBody(*p, 14);
  StatementOutcome o;
  o.uStatementNumber = getUint16BE(b, 0);
  o.uActivityCount = getUint32BE(b, 2);
  o.uWarningCode = getUint16BE(b, 6);
  o.uFieldCount = getUint16BE(b, 8);
  o.uActivityType = getUint16BE(b, 10);
  const std::size_t n = getUint16BE(b, 12);
  if (n > b.size() - 14) {
    return malformed("parcel %v %v warning message length %v runs past the %v bytes of its body",
                     flavorName(p->uFlavor), p->uFlavor, n, b.size());
  }
  o.sWarningMsg = textAt(b, 14, n);
  if (!o.sWarningMsg.empty()) o.sFormattedWarning = formatDatabaseWarning(&con, o.uWarningCode, 0, o.sWarningMsg);
  if (con.m_params.hasDebugLog()) {
    logMsg("HWSQL", "DEBUG",
           qm::Sprintf("processSuccessParcel: %v %v uStatementNumber=%v uActivityCount=%v uWarningCode=%v "
                       "uFieldCount=%v uActivityType=%v sWarningMsg=%v",
                       con.String(), flavorName(p->uFlavor), o.uStatementNumber, o.uActivityCount,
                       o.uWarningCode, o.uFieldCount, o.uActivityType, o.sFormattedWarning));
  }
  return o;
}

qm::Result<StatementOutcome> processStatementStatusParcel(QuelmarkConnection& con, ByteView parcel) {
  qm::Result<Parcel> p = openParcel(parcel);
  if (!p) return p.error();
  const ByteView b = p->body;
  if (b.size() < 28) return shortBody(*p, 28);
  StatementOutcome o;
  const std::uint8_t uStatus = b[0];
  const std::uint8_t uResponseMode = b[1];
  o.uStatementNumber = getUint32BE(b, 4);
  const std::uint16_t uErrorCode = getUint16BE(b, 8);
  o.uActivityType = getUint16BE(b, 10);
  o.uActivityCount = getUint64BE(b, 12);
  o.uFieldCount = getUint32BE(b, 20);

  if (uStatus != 0) {
    qm::Error err = makeDriverError(&con, qm::Error(), Rep2(E_549, uStatus, o.uStatementNumber));
    return {std::move(o), std::move(err)};
  }

  std::size_t ofs = 28;
  while (b.size() - ofs >= 6) {
    const std::uint16_t uKind = getUint16BE(b, ofs);
    const std::size_t uLen = getUint32BE(b, ofs + 2);
    ofs += 6;
    if (uLen > b.size() - ofs) {
      return malformed("parcel %v %v extension kind %v length %v runs past the %v bytes left in its body",
                       flavorName(p->uFlavor), p->uFlavor, uKind, uLen, b.size() - ofs);
    }
    if (uKind == 1) {
      const ByteView ext = b.subspan(ofs, uLen);
      if (ext.size() < 8) {
        return malformed("parcel %v %v warning extension is %v bytes, shorter than its 8 bytes of fixed fields",
                         flavorName(p->uFlavor), p->uFlavor, ext.size());
      }
      const std::uint16_t uWarningCode = getUint16BE(ext, 0);
      const std::uint16_t uComponentID = getUint16BE(ext, 2);
      const std::size_t m = getUint32BE(ext, 4);
      if (m > ext.size() - 8) {
        return malformed("parcel %v %v warning message length %v runs past the %v bytes of its extension",
                         flavorName(p->uFlavor), p->uFlavor, m, ext.size());
      }
      o.uWarningCode = uWarningCode;
      if (m != 0) {
        o.sWarningMsg = textAt(ext, 8, m);
        if (!o.sFormattedWarning.empty()) o.sFormattedWarning += '\n';
        o.sFormattedWarning += formatDatabaseWarning(&con, uWarningCode, 0, o.sWarningMsg);
      }
      if (con.m_params.hasDebugLog()) {
        logMsg("HWSQL", "DEBUG",
               qm::Sprintf("processStatementStatusParcel: warning code=%v ComponentID=%v warning msg=%v", uWarningCode,
                           uComponentID, m != 0 ? o.sWarningMsg : std::string()));
      }
    }
    ofs += uLen;
  }

  if (con.m_params.hasDebugLog()) {
    logMsg("HWSQL", "DEBUG",
           qm::Sprintf("processStatementStatusParcel: %v %v uStatementNumber=%v uActivityCount=%v "
                       "uLastWarningCode=%v uFieldCount=%v uActivityType=%v sWarningMsg=%v, byResponseMode=%v, "
                       "uErrorCode=%v",
                       con.String(), flavorName(p->uFlavor), o.uStatementNumber, o.uActivityCount,
                       o.uWarningCode, o.uFieldCount, o.uActivityType, o.sFormattedWarning, uResponseMode,
                       uErrorCode));
  }
  return o;
}

qm::Error processMessageSuccessOrError(QuelmarkConnection& con, ByteView message, bool bRequired) {
  const std::string sTitle = MessageTitle(message);
  const bool bTrace = con.m_params.hasTraceLog();
  if (bTrace) logMsg("HWSQL", "TRACE", qm::Sprintf("> enter processMessageSuccessOrError %v %v", con.String(), sTitle));

  auto leave = [&](qm::Error err) {
    if (bTrace) {
      logMsg("HWSQL", "TRACE", qm::Sprintf("< leave processMessageSuccessOrError %v %v", con.String(), sTitle));
    }
    return err;
  };

  if (message.size() < MESSAGE_HEADER_SIZE + PARCEL_HEADER_SIZE) {
    return leave(malformed("%v message is %v bytes, too short for its header and one parcel header",
                           sTitle.empty() ? std::string("response") : sTitle, message.size()));
  }
  const ByteView first = message.subspan(MESSAGE_HEADER_SIZE);
  qm::Result<ParcelHeader> h = readParcelHeader(first);
  if (!h) return leave(makeMalformedParcelError(h.error().Text()));

  switch (h->uCookedFlavor) {
    case PCLSUCCESS: {
      qm::Result<StatementOutcome> o = processSuccessParcel(con, first);
      return leave(o.error());
    }
    case PCLFAILURE:
    case PCLERROR: {
      qm::Result<ErrorParcelDetails> d = retrieveErrorParcelDetails(first);
      if (!d) return leave(d.error());
      return leave(makeChainedDatabaseError(&con, qm::Error(), first.first(h->uTotalLength)));
    }
    case PCLSTMTSTATUS: {
      qm::Result<StatementOutcome> o = processStatementStatusParcel(con, first);
      // A failed statement is an error where the caller requires success;
      // elsewhere the caller (the row cursor) hands the parcels on to the
      // response dispatch, which reports it. A malformed parcel always fails.
      if (isMalformedParcelError(o.error()) || bRequired) return leave(o.error());
      return leave(qm::Error());
    }
    default:
      if (!bRequired) return leave(qm::Error());
      return leave(makeDriverError(&con, qm::Error(),
                                   Rep3(E_374, sTitle, flavorName(h->uCookedFlavor), h->uCookedFlavor)));
  }
}

qm::Result<std::uint32_t> readLSNParcel(ByteView parcel) {
  qm::Result<Parcel> p = openParcel(parcel);
  if (!p) return p.error();
  if (p->body.size() < 4) return shortBody(*p, 4);
  return getUint32BE(p->body, 0);
}

qm::Result<SecurityPolicy> readSecurityPolicyParcel(ByteView parcel) {
  qm::Result<Parcel> p = openParcel(parcel);
  if (!p) return p.error();
  if (p->body.size() < 8) return shortBody(*p, 8);
  SecurityPolicy s;
  s.uSecurityRequired = p->body[0];
  s.uConfidentialityRequired = p->body[1];
  s.uSecurityLevel = getUint32BE(p->body, 4);
  return s;
}

}  // namespace quelmarksql
