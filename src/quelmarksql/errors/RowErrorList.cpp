#include "quelmarksql/errors/RowErrorList.h"

namespace quelmarksql {

std::vector<std::string> RowErrorList::Texts() const {
  if (!m_source) return m_asTexts;
  std::vector<std::string> out;
  out.reserve(m_source->Size());
  m_source->ForEach([&out](std::string_view s) { out.emplace_back(s); });
  return out;
}

std::string RowErrorList::Joined() const {
  std::string out;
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
