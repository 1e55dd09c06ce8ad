/*
 * Turns the parcels that report how a request went into outcomes, warnings and errors. The public
 * readers go through openParcel, which cuts the body to the parcel's own length, and then check
 * the fixed size and each embedded length before they read what lies behind it. A length that does
 * not fit gives an error tied to one shared mark, so isMalformedParcelError can tell a damaged
 * parcel from a failure the database reported. processMessageSuccessOrError sits on top and picks
 * a reader by the flavor of a message's first parcel. makeChainedDatabaseError decodes the raw
 * bytes again with a parser of its own, which reports a bad parcel as text instead of through the
 * mark.
 */
#include "quelmarksql/wire/StatusParcels.h"

#include <memory>

#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"

namespace quelmarksql {
namespace {

// The identity shared by every malformed-parcel error.
class MalformedParcelMark final : public qm::ErrorObject {
 public:
  const std::string& Text() const override {
    // Left on the heap for the same reason as the mark below: the returned reference must stay
    // valid during static destruction.
    static const auto& text = *new std::string("malformed parcel");
    return text;
  }
};

// Matching goes by the address of this one object, so there must be a single instance. The
// function-local static builds it once, even when the first calls come from several threads.
const qm::Error& malformedMark() {
  // Never destroyed: a call may still read an answer while the host exits.
  static const qm::Error& mark = *new qm::Error(std::make_shared<MalformedParcelMark>());
  return mark;
}

class MalformedParcelError final : public qm::ErrorObject {
 public:
  explicit MalformedParcelError(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const override { return text_; }
  // Every instance has its own text yet matches the mark. Two malformed-parcel errors do not match
  // each other here, because only the mark's address is accepted.
  bool Is(const qm::ErrorObject& target) const override { return &target == malformedMark().Object(); }

 private:
  std::string text_;
};

// The formatted error serves only as a source of text. Returning it directly would lose the type
// whose Is answers to the mark.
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

// The view may hold further parcels behind this one. Cutting at uTotalLength makes body.size() the
// limit of this parcel alone, so later length checks cannot reach into a neighbour. The header has
// to be accepted first, since both cuts rely on its lengths.
qm::Result<Parcel> openParcel(ByteView parcel) {
  qm::Result<ParcelHeader> h = readParcelHeader(parcel);
  // Rewrapped so that a bad header also answers to the mark; only its text carries over.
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

// Does no bounds check: the caller must have made sure that at + 1 lies inside b. Bytes 0x12 0x34
// give 0x1234.
std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Needs four bytes from at on. The casts come before the shifts because a byte of 0x80 or more,
// promoted to int and shifted by 24, would run into the sign bit.
std::uint32_t Be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
         (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

struct ParsedParcel {
  std::uint16_t uFlavor = 0;
  std::uint16_t uErrorInfo = 0;
  std::uint16_t uErrorCode = 0;
  // Points into the bytes given to ParseErrorParcel and is valid only as long as they are.
  std::string_view sMessage;
  std::string sProblem;  // empty when the parcel is well formed
};

// Reads header and body; every length is checked against the bytes given
// before anything behind it is read.
ParsedParcel ParseErrorParcel(std::span<const std::uint8_t> aby) {
  ParsedParcel p;
  if (aby.size() < 4) {
    p.sProblem = qm::Sprintf("%v bytes given, fewer than a parcel header", aby.size());
    return p;
  }
  const std::uint16_t uRawFlavor = Be16(aby, 0);
  // The flavor is set before the later checks can fail, so the caller can name it in the error
  // text. Raw 0x8009 is flavor 9 with a long header.
  p.uFlavor = uRawFlavor & 0x7FFF;
  std::size_t uHeader = 4;
  std::uint64_t uParcelLength = Be16(aby, 2);
  if (uRawFlavor & 0x8000) {
    uHeader = 8;
    if (aby.size() < 8) {
      p.sProblem = qm::Sprintf("%v bytes given, fewer than a long parcel header", aby.size());
      return p;
    }
    // In the long form the 32-bit length in bytes 4 to 7 replaces the 16-bit one in bytes 2 and 3.
    uParcelLength = Be32(aby, 4);
  }
  if (uParcelLength > aby.size()) {
    p.sProblem = qm::Sprintf("parcel length %v exceeds the %v bytes given", uParcelLength, aby.size());
    return p;
  }
  // The length counts the header too: with a short header and a 5-byte message it is 4 + 8 + 5 =
  // 17. Passing this check also keeps the subtractions below from wrapping around zero.
  if (uParcelLength < uHeader + 8) {
    p.sProblem = qm::Sprintf("parcel length %v leaves no room for the error fields", uParcelLength);
    return p;
  }
  const std::span<const std::uint8_t> body = aby.subspan(uHeader, uParcelLength - uHeader);
  p.uErrorInfo = Be16(body, 2);
  p.uErrorCode = Be16(body, 4);
  const std::size_t uMessageLength = Be16(body, 6);
  if (uMessageLength > body.size() - 8) {
    p.sProblem = qm::Sprintf("message length %v exceeds the %v bytes left in the parcel", uMessageLength,
                             body.size() - 8);
    return p;
  }
  p.sMessage = std::string_view(reinterpret_cast<const char*>(body.data() + 8), uMessageLength);
  return p;
}

std::string textAt(ByteView b, std::size_t ofs, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data()) + ofs, n);
}

}  // namespace

// An empty error is answered with false before Is is called on it.
bool isMalformedParcelError(const qm::Error& err) { return err && err.Is(malformedMark()); }

qm::Error makeMalformedParcelError(std::string_view sText) {
  return qm::Error(std::make_shared<MalformedParcelError>(std::string(sText)));
}

// These codes arrive in an error parcel, but processErrorParcel reports them as warnings and
// leaves its error empty.
bool errorIsReallyWarning(std::uint16_t uErrorCode) {
  return uErrorCode == 3187 || uErrorCode == 3514 || uErrorCode == 3747;
}

// The message is copied out, so the details do not depend on the parcel's bytes afterwards.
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

// Despite its name, abyParcelHeader must span the whole parcel, message included; both callers
// here pass it cut to one parcel. A problem found in the bytes still yields an error, with
// errCause passed along.
qm::Error makeChainedDatabaseError(SessionTag tag, const qm::Error& errCause,
                                   std::span<const std::uint8_t> abyParcelHeader, qm::SourceLocation where) {
  TraceScope trace(hasLog(tag, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("makeChainedDatabaseError %v", tag.String()));
  const ParsedParcel p = ParseErrorParcel(abyParcelHeader);
  qm::Error err;
  if (p.sProblem.empty()) {
    err = formatDatabaseError(tag, errCause, p.uErrorCode, p.uErrorInfo, p.sMessage);
  } else {
    err = formatError(errCause, "Malformed database error parcel of flavor %v: %v", p.uFlavor, p.sProblem);
  }
  if (hasLog(tag, LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("makeChainedDatabaseError: %v %v %v", tag.String(), flavorName(p.uFlavor), err), where);
  }
  return err;
}

// A malformed parcel or a database error fills err; a warning leaves err empty and fills the
// warning fields. errCause is used only for a database error.
ErrorParcelResult processErrorParcel(SessionTag tag, const qm::Error& errCause, ByteView parcel) {
  ErrorParcelResult r;
  qm::Result<ErrorParcelDetails> d = retrieveErrorParcelDetails(parcel);
  if (!d) {
    r.err = d.error();
    return r;
  }
  if (errorIsReallyWarning(d->uErrorCode)) {
    r.uWarningCode = d->uErrorCode;
    r.sWarningMsg = d->sErrorMsg;
    // A warning without text sets only its code, so an empty sFormattedWarning does not mean there
    // was no warning.
    if (!d->sErrorMsg.empty()) r.sFormattedWarning = formatDatabaseWarning(tag, d->uErrorCode, d->uErrorInfo, d->sErrorMsg);
    if (tag.Has(LOG_DEBUG)) {
      logMsg(LOG_TAG_DRIVER, "DEBUG",
             qm::Sprintf("processErrorParcel %v errorIsReallyWarning %v %v", tag.String(), d->uErrorCode, d->sErrorMsg));
    }
    return r;
  }
  // Taking value() unchecked relies on retrieveErrorParcelDetails having accepted this parcel's
  // header above.
  r.err = makeChainedDatabaseError(tag, errCause, currentParcel(parcel).value());
  return r;
}

qm::Result<StatementOutcome> processSuccessParcel(SessionTag tag, ByteView parcel) {
  qm::Result<Parcel> p = openParcel(parcel);
  if (!p) return p.error();
  const ByteView b = p->body;
  // The fixed fields take 2 + 4 + 2 + 2 + 2 + 2 = 14 bytes, the last two being the length of the
  // warning text that follows.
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
  if (!o.sWarningMsg.empty()) o.sFormattedWarning = formatDatabaseWarning(tag, o.uWarningCode, 0, o.sWarningMsg);
  if (tag.Has(LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("processSuccessParcel: %v %v uStatementNumber=%v uActivityCount=%v uWarningCode=%v "
                       "uFieldCount=%v uActivityType=%v sWarningMsg=%v",
                       tag.String(), flavorName(p->uFlavor), o.uStatementNumber, o.uActivityCount,
                       o.uWarningCode, o.uFieldCount, o.uActivityType, o.sFormattedWarning));
  }
  return o;
}

// Fills the same outcome as processSuccessParcel, but from wider fields (a 64-bit activity count,
// for one) and with warnings held in a list of extensions behind the 28 fixed bytes.
qm::Result<StatementOutcome> processStatementStatusParcel(SessionTag tag, ByteView parcel) {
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

  // Outcome and error are returned together, so a caller can still read the statement number of a
  // failed statement. The extensions are not read in this case, and the warning fields stay unset.
  if (uStatus != 0) {
    qm::Error err = makeDriverError(tag, qm::Error(), Rep2(E_549, uStatus, o.uStatementNumber));
    return {std::move(o), std::move(err)};
  }

  std::size_t ofs = 28;
  // The subtraction cannot wrap: ofs starts at 28, which the body is known to hold, and moves only
  // by lengths checked against the rest. Each extension is a 2-byte kind, a 4-byte length and its
  // data; a 50-byte body fits one with 16 bytes of data, as 28 + 6 + 16 = 50. Fewer than 6 bytes
  // left over are ignored.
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
      // With several warnings the last code wins, while sFormattedWarning gathers the texts one
      // per line. A later warning without text replaces the code but leaves sWarningMsg from the
      // earlier one, so the log line below tests m before printing it.
      o.uWarningCode = uWarningCode;
      if (m != 0) {
        o.sWarningMsg = textAt(ext, 8, m);
        if (!o.sFormattedWarning.empty()) o.sFormattedWarning += '\n';
        o.sFormattedWarning += formatDatabaseWarning(tag, uWarningCode, 0, o.sWarningMsg);
      }
      if (tag.Has(LOG_DEBUG)) {
        logMsg(LOG_TAG_DRIVER, "DEBUG",
               qm::Sprintf("processStatementStatusParcel: warning code=%v ComponentID=%v warning msg=%v", uWarningCode,
                           uComponentID, m != 0 ? o.sWarningMsg : std::string()));
      }
    }
    // Kinds other than 1 are stepped over by their length, so an unfamiliar extension does not
    // fail the parcel.
    ofs += uLen;
  }

  if (tag.Has(LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("processStatementStatusParcel: %v %v uStatementNumber=%v uActivityCount=%v "
                       "uLastWarningCode=%v uFieldCount=%v uActivityType=%v sWarningMsg=%v, byResponseMode=%v, "
                       "uErrorCode=%v",
                       tag.String(), flavorName(p->uFlavor), o.uStatementNumber, o.uActivityCount,
                       o.uWarningCode, o.uFieldCount, o.uActivityType, o.sFormattedWarning, uResponseMode,
                       uErrorCode));
  }
  return o;
}

// Judges a message by its first parcel alone. With bRequired set, anything but a success is an
// error; without it, a failed statement status or an unexpected flavor passes, while failure,
// error and malformed parcels are still reported.
qm::Error processMessageSuccessOrError(SessionTag tag, ByteView message, bool bRequired) {
  const std::string sTitle = MessageTitle(message);
  const bool bTrace = tag.Has(LOG_TRACE);
  if (bTrace) logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("> enter processMessageSuccessOrError %v %v", tag.String(), sTitle));

  // Each return goes through here so that the enter line in the trace gets its matching leave
  // line.
  auto leave = [&](qm::Error err) {
    if (bTrace) {
      logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("< leave processMessageSuccessOrError %v %v", tag.String(), sTitle));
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
      qm::Result<StatementOutcome> o = processSuccessParcel(tag, first);
      // Only the error is passed on; a warning in the outcome does not reach the caller.
      return leave(o.error());
    }
    case PCLFAILURE:
    case PCLERROR: {
      // Decoded first just to validate it: a damaged parcel then returns an error that carries the
      // mark, which the parser inside makeChainedDatabaseError would not give.
      // errorIsReallyWarning is not consulted, so code 3514 counts as an error on this path.
      qm::Result<ErrorParcelDetails> d = retrieveErrorParcelDetails(first);
      if (!d) return leave(d.error());
      return leave(makeChainedDatabaseError(tag, qm::Error(), first.first(h->uTotalLength)));
    }
    case PCLSTMTSTATUS: {
      qm::Result<StatementOutcome> o = processStatementStatusParcel(tag, first);
      // A failed statement is an error where the caller requires success;
      // elsewhere the caller (the row cursor) hands the parcels on to the
      // response dispatch, which reports it. A malformed parcel always fails.
      if (isMalformedParcelError(o.error()) || bRequired) return leave(o.error());
      return leave(qm::Error());
    }
    default:
      if (!bRequired) return leave(qm::Error());
      return leave(makeDriverError(tag, qm::Error(),
                                   Rep3(E_374, sTitle, flavorName(h->uCookedFlavor), h->uCookedFlavor)));
  }
}

// Four bytes are the minimum; a longer body is accepted and the rest ignored.
qm::Result<std::uint32_t> readLSNParcel(ByteView parcel) {
  qm::Result<Parcel> p = openParcel(parcel);
  if (!p) return p.error();
  if (p->body.size() < 4) return shortBody(*p, 4);
  return getUint32BE(p->body, 0);
}

// Bytes 2 and 3 are skipped, and the level is the big-endian number in bytes 4 to 7, hence the
// minimum of 8.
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
