/*
 * Joins a list's texts into one string, taken from its source or from the stored strings.
 */
#include "quelmarksql/errors/RowErrorList.h"

namespace quelmarksql {

std::string RowErrorList::Joined() const {
  std::string out;
  // A flag, not out.empty(), so that an empty first text still gets its line break.
  bool bFirst = true;
  const auto add = [&](std::string_view s) {
    if (!bFirst) out += '\n';
    bFirst = false;
    out += s;
  };
  if (m_source) {
    m_source->ForEach(add);
  } else {
    std::size_t n = m_asTexts.size();
    for (const std::string& s : m_asTexts) n += s.size();
    out.reserve(n);
    for (const std::string& s : m_asTexts) add(s);
  }
  return out;
}

}  // namespace quelmarksql
