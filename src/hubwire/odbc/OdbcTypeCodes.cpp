#include "hubwire/odbc/OdbcTypeCodes.h"

#include <string>

namespace hubwire::odbc {

// The names the statement view meets most; every other name is character
// data until the type catalogue's full table replaces this one.
TypeCodes TypeCodesFromTypeName(std::string_view sTypeName) {
  struct Row {
    std::string_view sName;
    TypeCodes codes;
  };
  static constexpr Row ROWS[] = {
      {"INTEGER", {-16, 4}},          {"SMALLINT", {-15, 5}},       {"BIGINT", {-25, -5}},
      {"BYTEINT", {-26, -6}},         {"FLOAT", {8, 8}},            {"DECIMAL", {1, 3}},
      {"NUMBER", {1, 2}},             {"DATE", {91, 91}},           {"TIME", {92, 92}},
      {"TIME WITH TIME ZONE", {92, 92}}, {"TIMESTAMP", {93, 93}},   {"CHAR", {1, 1}},
      {"VARCHAR", {1, 12}},           {"CLOB", {1, -1}},            {"BYTE", {-2, -2}},
      {"VARBYTE", {-2, -3}},          {"BLOB", {-2, -4}},
  };
  for (const Row& r : ROWS)
    if (r.sName == sTypeName) return r.codes;
  return {SQL_C_CHAR, 12};
}

}  // namespace hubwire::odbc
