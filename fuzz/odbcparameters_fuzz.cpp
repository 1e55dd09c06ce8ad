// A bound parameter's buffer comes from the application: the first byte
// picks its C type, the second the SQL type it is bound as, the third its
// length/indicator, the rest is the buffer. Every conversion must end in a
// value or a fault (never both, never a crash, never a read past the
// buffer), and the typed texts it sends must be ones the wire takes: dates,
// times and timestamps that exist, intervals of the lengths their types
// allow.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hubwire/odbc/statement/OdbcParameters.h"
#include "platform/Startup.h"
#include "quelmarksql/values/QuelmarkValue.h"
#include "quelmarksql/values/ValueParsers.h"

using namespace hubwire::odbc;

namespace {

const SQLSMALLINT C_TYPES[] = {SQL_C_CHAR,     SQL_C_WCHAR,   SQL_C_BINARY,        SQL_C_NUMERIC,  SQL_C_LONG,
                               SQL_C_SLONG,    SQL_C_SHORT,   SQL_C_SSHORT,        SQL_C_FLOAT,    SQL_C_DOUBLE,
                               SQL_C_TINYINT,  SQL_C_STINYINT, SQL_C_UTINYINT,     SQL_C_BIT,      SQL_C_USHORT,
                               SQL_C_ULONG,    SQL_C_SBIGINT, SQL_C_UBIGINT,       SQL_C_TYPE_DATE, SQL_C_TYPE_TIME,
                               SQL_C_TYPE_TIMESTAMP, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113};
const SQLSMALLINT SQL_TYPES[] = {SQL_CHAR,   SQL_VARCHAR,   SQL_LONGVARCHAR, SQL_WCHAR,   SQL_WVARCHAR,
                                 SQL_BIT,    SQL_TINYINT,   SQL_SMALLINT,    SQL_INTEGER, SQL_BIGINT,
                                 SQL_DECIMAL, SQL_NUMERIC,  SQL_REAL,        SQL_FLOAT,   SQL_DOUBLE,
                                 SQL_BINARY, SQL_VARBINARY, SQL_TYPE_DATE,   SQL_TYPE_TIME, SQL_TYPE_TIMESTAMP,
                                 SQL_UNKNOWN_TYPE, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::EnsureStarted();
  if (size < 3) return 0;
  const SQLSMALLINT nC = C_TYPES[data[0] % (sizeof C_TYPES / sizeof C_TYPES[0])];
  const SQLSMALLINT nSQLType = SQL_TYPES[data[1] % (sizeof SQL_TYPES / sizeof SQL_TYPES[0])];
  // The buffer holds exactly the rest of the input (at least the size of
  // the C type's structure, zero-filled, as an application's buffer is).
  std::vector<std::uint8_t> aby(data + 3, data + size);
  if (aby.size() < 32) aby.resize(32, 0);
  SQLLEN nInd = 0;
  switch (data[2] % 4) {
    case 0: nInd = SQL_NTS; break;
    case 1: nInd = static_cast<SQLLEN>(size - 3); break;
    case 2: nInd = SQL_NULL_DATA; break;
    default: nInd = static_cast<SQLLEN>(data[2] / 4); break;
  }
  Binding b;
  b.m_nConciseDataType = nC;
  b.m_pValue = aby.data();
  b.m_nBufferLength = static_cast<SQLLEN>(aby.size());
  b.m_pnStrLenOrInd = &nInd;
  core::HostValue v;
  const ParameterFault f = parameterValue(b, nSQLType, v);
  if (f.m_kind != ParameterFault::Kind::None) {
    if (!v.IsNull()) std::abort();
    return 0;
  }
  const auto* q = v.get<quelmarksql::QuelmarkValue>();
  if (q == nullptr || !q->Valid()) return 0;
  const std::uint16_t t = q->CookedDataType();
  const std::string s = q->String();
  if (t == 748 || t == 760 || t == 764) {
    if (quelmarksql::ParseQuelmarkValueTimeText(t, s).Err()) std::abort();
  } else if (t >= 776 && t <= 824) {
    const quelmarksql::TimeRanges r = quelmarksql::timeRanges(t);
    const std::size_t n = s.size();
    const bool bUnscaled = n >= r.uMinUnscaledByteCount && n <= r.uMaxUnscaledByteCount;
    const bool bScaled = r.bScaled && n >= r.uMinScaledByteCount && n <= r.uMaxScaledByteCount;
    if (!bUnscaled && !bScaled) std::abort();
  }
  return 0;
}
