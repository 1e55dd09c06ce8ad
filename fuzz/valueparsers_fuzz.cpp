// Value text comes from applications and data files; every parser must give
// a value or an error (never both, never a crash), and DECIMAL and NUMBER
// values must read back from their own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/Startup.h"
#include "quelmarksql/values/ValueParsers.h"

using namespace quelmarksql;

namespace {

void checkShape(const QuelmarkValue& v) {
  if (v.Err()) {
    if (v.Valid() || v.CookedDataType() != 0 || v.m_uScale != 0 || v.ByteCount() != 0 || v.m_abyValue) std::abort();
    return;
  }
  if (!v.Valid() || v.m_uByteCount != 0) std::abort();
  (void)v.String();
  (void)v.DebugString();
  (void)v.AsHwType();
}

void checkReadsBack(const QuelmarkValue& v, QuelmarkValue (*parse)(std::string_view)) {
  if (v.Err()) return;
  const QuelmarkValue again = parse(v.String());
  if (again.Err() || again.m_uScale != v.m_uScale || *again.CopyBytes() != *v.CopyBytes()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::EnsureStarted();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const QuelmarkValue dec = ParseQuelmarkValueDecimal(text);
  checkShape(dec);
  checkReadsBack(dec, ParseQuelmarkValueDecimal);
  if (!dec.Err()) {
    const std::size_t n = dec.ValueBytes().size();
    if (n != 1 && n != 2 && n != 4 && n != 8 && n != 16) std::abort();
  }
  const QuelmarkValue num = ParseQuelmarkValueNumber(text);
  checkShape(num);
  checkReadsBack(num, ParseQuelmarkValueNumber);

  checkShape(ParseQuelmarkValueFloat(text));
  checkShape(ParseQuelmarkValueDateInteger(text));
  checkShape(ParseQuelmarkValuePeriodDate(text));
  checkShape(ParseQuelmarkValuePeriodTime(text));
  checkShape(ParseQuelmarkValuePeriodTimeWithTimeZone(text));
  checkShape(ParseQuelmarkValuePeriodTimestamp(text));
  checkShape(ParseQuelmarkValuePeriodTimestampWithTimeZone(text));

  // A date or time text of the host blocks is taken as it is, or refused.
  for (const std::uint16_t t : {748, 760, 764, 768, 772}) {
    const QuelmarkValue v = ParseQuelmarkValueTimeText(t, text);
    checkShape(v);
    if (!v.Err() && (v.CookedDataType() != t || v.String() != text)) std::abort();
  }

  const ParsedTimeZone zone = parseBinaryTimeZone(text);
  if (!zone.err) {
    if ((zone.abyZone[0] & 15) > 14 || zone.abyZone[1] > 59) std::abort();
  }
  return 0;
}
