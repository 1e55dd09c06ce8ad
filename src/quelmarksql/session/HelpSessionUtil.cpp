/*
 * Asks the database for the single HELP SESSION row and reads settings out of it by column
 * position. Both readers go through textAt, so a row that is too short, or a column without a
 * string, counts as a setting that is not there and is no error.
 */
#include "quelmarksql/session/HelpSessionUtil.h"

#include "quelmarksql/session/SessionCommands.h"
#include "quelmarksql/base/StringUtil.h"

namespace quelmarksql {

namespace {

std::string helpTrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

const std::string* textAt(const HelpSessionRow& row, std::size_t i) {
  return row.size() > i ? row[i].Get<std::string>() : nullptr;
}

}  // namespace

qm::Result<HelpSessionRow> executeHelpSession(QuelmarkConnection& con, const qm::ContextPtr& ctx) {
  return executeSessionQueryRow(con, ctx, "HELP SESSION");
}

std::array<std::string, 3> getQueryBandFromHelpSessionResult(const HelpSessionRow& row) {
  std::array<std::string, 3> out;
  const std::string* p = textAt(row, HELP_SESSION_QUERY_BAND_INDEX);
  if (!p || p->empty()) return out;
  const std::string& s = *p;
  constexpr std::string_view kT = "=T> ", kS = "=S> ";
  // Each band follows its own marker. "=T> a=1; =S> b=2;" has t = 0 and x = 9, so the transaction
  // band is the five characters from 4, trimmed to "a=1;", and the session band is "b=2;".
  const auto t = s.find(kT);
  const auto x = s.find(kS);
  const auto npos = std::string::npos;
  std::string_view sv(s);
  // The four conditions cover both orders of the markers: a band ends at the other marker when
  // that one follows, else at the end of the text. Without its marker a band stays empty.
  if (t != npos && (x == npos || x < t)) out[QUERY_BAND_TRANSACTION_INDEX] = helpTrimSpace(sv.substr(t + kT.size()));
  if (t != npos && x != npos && t < x)
    out[QUERY_BAND_TRANSACTION_INDEX] = helpTrimSpace(sv.substr(t + kT.size(), x - t - kT.size()));
  if (x != npos && (t == npos || t < x)) out[QUERY_BAND_SESSION_INDEX] = helpTrimSpace(sv.substr(x + kS.size()));
  if (x != npos && t != npos && x < t)
    out[QUERY_BAND_SESSION_INDEX] = helpTrimSpace(sv.substr(x + kS.size(), t - x - kS.size()));
  return out;
}

bool getUnicodePassThroughFromHelpSessionResult(const HelpSessionRow& row) {
  const std::string* p = textAt(row, HELP_SESSION_UNICODE_PASS_THROUGH_INDEX);
  if (!p) return false;
  const std::string s = helpTrimSpace(*p);
  return s == "S" || s == "s";
}

}  // namespace quelmarksql
