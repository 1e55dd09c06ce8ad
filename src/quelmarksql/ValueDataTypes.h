// Stand-in for the cooked data type codes and their traits until the wire
// protocol's table is merged; the value code reaches them only through this
// header (namespace valtypes), so switching over is a one-file change.
#pragma once

#include <cstdint>
#include <string_view>

namespace quelmarksql::valtypes {

// Each code here has one row in dataTypeInfo, where the number is written again as a literal, so a
// new or changed code must be edited in both places. A large object has separate codes for its
// inline, deferred and locator forms, and BLOB and CLOB also have one for deferred by name.
inline constexpr std::uint16_t T_BLOB_AS_INLINE = 400;
inline constexpr std::uint16_t T_BLOB_AS_DEFERRED = 404;
inline constexpr std::uint16_t T_BLOB_AS_LOCATOR = 408;
inline constexpr std::uint16_t T_BLOB_AS_DEFERRED_BY_NAME = 412;
inline constexpr std::uint16_t T_CLOB_AS_INLINE = 416;
inline constexpr std::uint16_t T_CLOB_AS_DEFERRED = 420;
inline constexpr std::uint16_t T_CLOB_AS_LOCATOR = 424;
inline constexpr std::uint16_t T_CLOB_AS_DEFERRED_BY_NAME = 428;
// Variable in the table but without a length prefix, and not bindable.
inline constexpr std::uint16_t T_STRUCT = 440;
inline constexpr std::uint16_t T_VARCHAR = 448;
inline constexpr std::uint16_t T_CHAR = 452;
inline constexpr std::uint16_t T_LONG_VARCHAR = 456;
// The three graphic types have rows, so they can be named and described, but none is bindable.
inline constexpr std::uint16_t T_VARGRAPHIC = 464;
inline constexpr std::uint16_t T_GRAPHIC = 468;
inline constexpr std::uint16_t T_LONG_VARGRAPHIC = 472;
inline constexpr std::uint16_t T_FLOAT = 480;
inline constexpr std::uint16_t T_DECIMAL = 484;
inline constexpr std::uint16_t T_INTEGER = 496;
inline constexpr std::uint16_t T_SMALLINT = 500;
inline constexpr std::uint16_t T_ARRAY_1D = 504;
inline constexpr std::uint16_t T_ARRAY_ND = 508;
inline constexpr std::uint16_t T_DATASET_AVRO = 512;
inline constexpr std::uint16_t T_DATASET_CSV = 516;
inline constexpr std::uint16_t T_BIGINT = 600;
// The one type with a 1-byte length prefix, and the only row that is both variable and marked for
// precision and scale.
inline constexpr std::uint16_t T_NUMBER = 604;
inline constexpr std::uint16_t T_VARBYTE = 688;
inline constexpr std::uint16_t T_BYTE = 692;
inline constexpr std::uint16_t T_LONG_VARBYTE = 696;
// Both date codes have the type name "DATE", so a code cannot be found from the name alone.
inline constexpr std::uint16_t T_DATE_ANSI = 748;
inline constexpr std::uint16_t T_DATE_INTEGER = 752;
inline constexpr std::uint16_t T_BYTEINT = 756;
inline constexpr std::uint16_t T_TIME = 760;
inline constexpr std::uint16_t T_TIMESTAMP = 764;
inline constexpr std::uint16_t T_TIME_WITH_TIME_ZONE = 768;
inline constexpr std::uint16_t T_TIMESTAMP_WITH_TIME_ZONE = 772;
// Of the interval types, only the four that end in seconds are marked bPrecScale; the others, such
// as DAY TO MINUTE, are not.
inline constexpr std::uint16_t T_INTERVAL_YEAR = 776;
inline constexpr std::uint16_t T_INTERVAL_YEAR_TO_MONTH = 780;
inline constexpr std::uint16_t T_INTERVAL_MONTH = 784;
inline constexpr std::uint16_t T_INTERVAL_DAY = 788;
inline constexpr std::uint16_t T_INTERVAL_DAY_TO_HOUR = 792;
inline constexpr std::uint16_t T_INTERVAL_DAY_TO_MINUTE = 796;
inline constexpr std::uint16_t T_INTERVAL_DAY_TO_SECOND = 800;
inline constexpr std::uint16_t T_INTERVAL_HOUR = 804;
inline constexpr std::uint16_t T_INTERVAL_HOUR_TO_MINUTE = 808;
inline constexpr std::uint16_t T_INTERVAL_HOUR_TO_SECOND = 812;
inline constexpr std::uint16_t T_INTERVAL_MINUTE = 816;
inline constexpr std::uint16_t T_INTERVAL_MINUTE_TO_SECOND = 820;
inline constexpr std::uint16_t T_INTERVAL_SECOND = 824;
inline constexpr std::uint16_t T_PERIOD_DATE = 832;
inline constexpr std::uint16_t T_PERIOD_TIME = 836;
inline constexpr std::uint16_t T_PERIOD_TIME_WITH_TIME_ZONE = 840;
// The two timestamp periods have a 2-byte prefix although bVariable is false; the date and time
// periods have none.
inline constexpr std::uint16_t T_PERIOD_TIMESTAMP = 844;
inline constexpr std::uint16_t T_PERIOD_TIMESTAMP_WITH_TIME_ZONE = 848;
inline constexpr std::uint16_t T_XML = 852;
inline constexpr std::uint16_t T_XML_AS_DEFERRED = 856;
inline constexpr std::uint16_t T_XML_AS_LOCATOR = 860;
// The order differs from the other large objects: here the locator (884) comes before the deferred
// form (888), while for XML deferred is 856 and locator 860. A form cannot be worked out by adding
// a fixed offset to the inline code.
inline constexpr std::uint16_t T_JSON = 880;
inline constexpr std::uint16_t T_JSON_AS_LOCATOR = 884;
inline constexpr std::uint16_t T_JSON_AS_DEFERRED = 888;

// The rows below fill this struct by position, so adding or moving a field means changing each of
// them.
struct DataTypeInfo {
  std::uint16_t uCode = 0;
  // The constant's own name as text, kept in step by hand.
  std::string_view sConstant;
  // 0, 1, 2 or 8 in the table, with 0 for types that have no length prefix.
  std::uint8_t uLengthPrefix = 0;
  // Not to be derived from uLengthPrefix: XML AS DEFERRED is variable with prefix 0, and
  // PERIOD(TIMESTAMP) is fixed with prefix 2.
  bool bVariable = false;
  // Set for DECIMAL and NUMBER, and for the time, timestamp, interval and period types that have a
  // seconds part.
  bool bPrecScale = false;
  // Inline BLOB and CLOB are not bindable, though their deferred and locator forms are; inline XML
  // and JSON are.
  bool bBindable = false;
  // The SQL name for display. Several codes can share one, as the inline and deferred forms of
  // BLOB do.
  std::string_view sTypeName = "unknown";
};

// Looks a code up by scanning the rows and always returns a usable reference, which stays valid
// because the rows are static. The parameter is wider than uCode, so 65984 (65536 + 448) is
// compared whole and does not pass for VARCHAR.
inline const DataTypeInfo& dataTypeInfo(std::uint32_t uCookedType) {
  // Its uCode of 0 belongs to no row, so a caller can tell an unknown type by it.
  static constexpr DataTypeInfo kUnknown{0, "", 0, false, false, false, "unknown"};
  // Rows follow the order of the constants above. The search does not rely on that, but the first
  // match wins, so a repeated code would hide the later row.
  static constexpr DataTypeInfo kRows[] = {
      {400, "T_BLOB_AS_INLINE", 8, true, false, false, "BLOB"},
      {404, "T_BLOB_AS_DEFERRED", 0, false, false, true, "BLOB"},
      {408, "T_BLOB_AS_LOCATOR", 2, true, false, true, "LOCATOR(BLOB)"},
      {412, "T_BLOB_AS_DEFERRED_BY_NAME", 0, true, false, false, "BLOB"},
      {416, "T_CLOB_AS_INLINE", 8, true, false, false, "CLOB"},
      {420, "T_CLOB_AS_DEFERRED", 0, false, false, true, "CLOB"},
      {424, "T_CLOB_AS_LOCATOR", 2, true, false, true, "LOCATOR(CLOB)"},
      {428, "T_CLOB_AS_DEFERRED_BY_NAME", 0, true, false, false, "CLOB"},
      {440, "T_STRUCT", 0, true, false, false, "STRUCT"},
      {448, "T_VARCHAR", 2, true, false, true, "VARCHAR"},
      {452, "T_CHAR", 0, false, false, true, "CHAR"},
      {456, "T_LONG_VARCHAR", 2, true, false, true, "LONG VARCHAR"},
      {464, "T_VARGRAPHIC", 2, true, false, false, "VARGRAPHIC"},
      {468, "T_GRAPHIC", 0, false, false, false, "GRAPHIC"},
      {472, "T_LONG_VARGRAPHIC", 2, true, false, false, "LONG VARGRAPHIC"},
      {480, "T_FLOAT", 0, false, false, true, "FLOAT"},
      {484, "T_DECIMAL", 0, false, true, true, "DECIMAL"},
      {496, "T_INTEGER", 0, false, false, true, "INTEGER"},
      {500, "T_SMALLINT", 0, false, false, true, "SMALLINT"},
      {504, "T_ARRAY_1D", 2, true, false, false, "ARRAY"},
      {508, "T_ARRAY_ND", 2, true, false, false, "ARRAY"},
      {512, "T_DATASET_AVRO", 2, true, false, false, "DATASET STORAGE FORMAT AVRO"},
      {516, "T_DATASET_CSV", 2, true, false, false, "DATASET STORAGE FORMAT CSV"},
      {600, "T_BIGINT", 0, false, false, true, "BIGINT"},
      {604, "T_NUMBER", 1, true, true, true, "NUMBER"},
      {688, "T_VARBYTE", 2, true, false, true, "VARBYTE"},
      {692, "T_BYTE", 0, false, false, true, "BYTE"},
      {696, "T_LONG_VARBYTE", 2, true, false, true, "LONG VARBYTE"},
      {748, "T_DATE_ANSI", 0, false, false, true, "DATE"},
      {752, "T_DATE_INTEGER", 0, false, false, true, "DATE"},
      {756, "T_BYTEINT", 0, false, false, true, "BYTEINT"},
      {760, "T_TIME", 0, false, true, true, "TIME"},
      {764, "T_TIMESTAMP", 0, false, true, true, "TIMESTAMP"},
      {768, "T_TIME_WITH_TIME_ZONE", 0, false, true, true, "TIME WITH TIME ZONE"},
      {772, "T_TIMESTAMP_WITH_TIME_ZONE", 0, false, true, true, "TIMESTAMP WITH TIME ZONE"},
      {776, "T_INTERVAL_YEAR", 0, false, false, true, "INTERVAL YEAR"},
      {780, "T_INTERVAL_YEAR_TO_MONTH", 0, false, false, true, "INTERVAL YEAR TO MONTH"},
      {784, "T_INTERVAL_MONTH", 0, false, false, true, "INTERVAL MONTH"},
      {788, "T_INTERVAL_DAY", 0, false, false, true, "INTERVAL DAY"},
      {792, "T_INTERVAL_DAY_TO_HOUR", 0, false, false, true, "INTERVAL DAY TO HOUR"},
      {796, "T_INTERVAL_DAY_TO_MINUTE", 0, false, false, true, "INTERVAL DAY TO MINUTE"},
      {800, "T_INTERVAL_DAY_TO_SECOND", 0, false, true, true, "INTERVAL DAY TO SECOND"},
      {804, "T_INTERVAL_HOUR", 0, false, false, true, "INTERVAL HOUR"},
      {808, "T_INTERVAL_HOUR_TO_MINUTE", 0, false, false, true, "INTERVAL HOUR TO MINUTE"},
      {812, "T_INTERVAL_HOUR_TO_SECOND", 0, false, true, true, "INTERVAL HOUR TO SECOND"},
      {816, "T_INTERVAL_MINUTE", 0, false, false, true, "INTERVAL MINUTE"},
      {820, "T_INTERVAL_MINUTE_TO_SECOND", 0, false, true, true, "INTERVAL MINUTE TO SECOND"},
      {824, "T_INTERVAL_SECOND", 0, false, true, true, "INTERVAL SECOND"},
      {832, "T_PERIOD_DATE", 0, false, false, true, "PERIOD(DATE)"},
      {836, "T_PERIOD_TIME", 0, false, true, true, "PERIOD(TIME)"},
      {840, "T_PERIOD_TIME_WITH_TIME_ZONE", 0, false, true, true, "PERIOD(TIME WITH TIME ZONE)"},
      {844, "T_PERIOD_TIMESTAMP", 2, false, true, true, "PERIOD(TIMESTAMP)"},
      {848, "T_PERIOD_TIMESTAMP_WITH_TIME_ZONE", 2, false, true, true, "PERIOD(TIMESTAMP WITH TIME ZONE)"},
      {852, "T_XML", 8, true, false, true, "XML"},
      {856, "T_XML_AS_DEFERRED", 0, true, false, true, "XML"},
      {860, "T_XML_AS_LOCATOR", 2, true, false, true, "LOCATOR(XML)"},
      {880, "T_JSON", 8, true, false, true, "JSON"},
      {884, "T_JSON_AS_LOCATOR", 2, true, false, true, "LOCATOR(JSON)"},
      {888, "T_JSON_AS_DEFERRED", 0, false, false, true, "JSON"},
  };
  for (const DataTypeInfo& row : kRows) {
    if (row.uCode == uCookedType) return row;
  }
  // Only exact codes match: 449 ends here although 448 is VARCHAR.
  return kUnknown;
}

}  // namespace quelmarksql::valtypes
