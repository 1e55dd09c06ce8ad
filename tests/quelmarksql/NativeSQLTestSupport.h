// Shared helpers of the escape-processing tests.
#pragma once

#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "quelmarksql/sql/NativeSQL.h"

namespace quelmarksql::testsupport {

struct Outcome {
  RequestSettings rows;
  qm::Error err;
};

inline Outcome Translate(EscapeSession& session, std::string_view text, RequestSettings rows = {}) {
  Outcome o{std::move(rows), {}};
  o.err = toNativeSQL(session, text, o.rows);
  return o;
}

// The catalogue code of a driver error ("[Error N]"), 0 for none.
inline int ErrorCode(const qm::Error& err) {
  if (!err) return 0;
  static const std::regex re(R"(\[Error (\d+)\])");
  std::smatch m;
  const std::string& text = err.Text();
  return std::regex_search(text, m, re) ? std::atoi(m[1].str().c_str()) : -1;
}

}  // namespace quelmarksql::testsupport
