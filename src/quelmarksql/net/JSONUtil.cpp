/*
 * Looks up one member of a JSON object by key and returns its value as text or as a number. Each
 * public lookup builds a small function that decides which kinds of value it accepts and what text
 * it takes from them, and hands it to Search. Search runs a streaming parse over the whole text,
 * applies that function to the member found and turns a miss into the caller's driver error or an
 * empty result. Nothing is kept between calls, so every lookup parses its text again.
 */
#include "quelmarksql/net/JSONUtil.h"

#include <re2/re2.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/Format.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/base/OutsideText.h"

namespace quelmarksql {
namespace {

// The parser reports integers written with a minus sign apart from the others, hence Negative and
// Unsigned. Composite stands for objects and arrays, which none of the lookups return.
enum class MemberKind { String, Unsigned, Negative, Float, Literal, Composite };

struct Member {
  MemberKind kind = MemberKind::Literal;
  std::string text;  // decoded string, number as written, or literal; empty for objects and arrays
};

// A document that does not parse gives the error alone, even when the member had been read before
// the fault. Both fields empty means a well-formed document without the member.
struct LookupResult {
  std::optional<Member> member;
  std::string sParseError;  // empty when the document is well formed
};

// Walks the document and keeps the value of the first top-level member
// named `key`; everything nested is skipped.
class TopLevelMemberFinder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The key is held as a view, so its text must outlive the finder.
  explicit TopLevelMemberFinder(std::string_view key) : key_(key) {}

  bool null() override { return Scalar(MemberKind::Literal, "null"); }
  bool boolean(bool b) override { return Scalar(MemberKind::Literal, b ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Scalar(MemberKind::Negative, std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(MemberKind::Unsigned, std::to_string(v)); }
  // Keeps the source text instead of the converted double, so 3600.5 stays "3600.5". The parser
  // also reports integers too large for 64 bits here.
  bool number_float(number_float_t, const string_t& s) override { return Scalar(MemberKind::Float, s); }
  bool string(string_t& s) override { return Scalar(MemberKind::String, s); }
  bool binary(binary_t&) override { return Scalar(MemberKind::Composite, ""); }
  bool start_object(std::size_t) override { return Open(); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    // A root array raises the depth to 1 just as a root object does; the flag keeps it from being
    // treated as one with members.
    if (depth_ == 0) rootIsObject_ = false;
    return Open();
  }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    // Set anew at each top-level key, so it speaks only of the value that comes next. Once found_
    // is set it stays false: for {"a":1,"a":2} and the key a, the result is 1.
    if (depth_ == 1 && rootIsObject_) pending_ = !found_ && k == key_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    (void)position;
    // Returning false ends the parse and makes sax_parse return false too.
    return false;
  }

  std::optional<Member> Found() const { return found_ ? std::optional<Member>(member_) : std::nullopt; }
  const std::string& Error() const { return error_; }

 private:
  bool Scalar(MemberKind kind, std::string text) {
    if (depth_ == 1 && pending_) Take(kind, std::move(text));
    return true;
  }
  bool Open() {
    // The value opens at depth 1, so this test has to come before the depth is raised. Keys inside
    // it are then at depth 2 or more and cannot match.
    if (depth_ == 1 && pending_) Take(MemberKind::Composite, "");
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  void Take(MemberKind kind, std::string text) {
    member_ = Member{kind, std::move(text)};
    found_ = true;
    pending_ = false;
  }

  std::string_view key_;
  int depth_ = 0;
  bool rootIsObject_ = true;
  bool pending_ = false;
  bool found_ = false;
  Member member_;
  std::string error_;
};

LookupResult FindTopLevelMember(std::string_view sJSON, std::string_view sKey) {
  TopLevelMemberFinder finder(sKey);
  LookupResult r;
  const bool ok = nlohmann::json::sax_parse(sJSON.begin(), sJSON.end(), &finder);
  if (!ok) {
    // The parser's message quotes what it read last: the provider's bytes,
    // escaped and capped before they reach an error text or the log.
    r.sParseError = finder.Error().empty() ? std::string("malformed JSON") : outsideText(finder.Error());
    return r;
  }
  r.member = finder.Found();
  return r;
}

// What a lookup takes from a member: its result text, or nothing.
using Extract = std::function<std::optional<std::string>(const Member&)>;

// The common path of the lookups, logged as searchForKVP with the value
// pattern it stands for.
qm::Result<std::string> Search(SessionTag con, std::string_view sKey, std::string_view sPatternForLog,
                               std::string_view sJSON, const ErrorDescriptor* desc, const Extract& extract,
                               qm::SourceLocation where) {
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) {
    trace.Enter(qm::Sprintf("searchForKVP %v sKey=%v sValuePattern=%v", con.String(), sKey, sPatternForLog));
  }
  const LookupResult found = FindTopLevelMember(sJSON, sKey);
  std::optional<std::string> value;
  if (found.member) value = extract(*found.member);
  std::string sOutput;
  qm::Error err;
  if (value) {
    sOutput = std::move(*value);
  } else {
    if (!found.sParseError.empty() && hasLog(con, LOG_DEBUG)) {
      logMsg(LOG_TAG_DRIVER, "DEBUG",
             qm::Sprintf("searchForKVP: %v sKey=%v JSON text does not parse: %v", con.String(), sKey,
                         found.sParseError),
             where);
    }
    // Without desc a miss is silent: the empty text goes back with no error. With it, the text of
    // a failed parse becomes the cause of the driver error.
    if (desc != nullptr) {
      const qm::Error cause = found.sParseError.empty() ? qm::Error() : qm::Error::New(found.sParseError);
      err = makeDriverError(con, cause, *desc);
    }
  }
  if (trace) trace.Leave(qm::Sprintf("searchForKVP %v len(sOutput)=%v err=%v", con.String(), sOutput.size(), err));
  return qm::Result<std::string>(std::move(sOutput), std::move(err));
}

}  // namespace

qm::Result<std::string> searchForKVP(SessionTag con, std::string_view sKey,
                                     std::string_view sValuePattern, std::string_view sJSON,
                                     const ErrorDescriptor* desc, qm::SourceLocation where) {
  // Quiet keeps RE2 from logging a bad pattern itself; its message goes back with E_448 instead.
  // The pointer is shared because std::function must be able to copy the lambda, and an RE2 cannot
  // be copied.
  auto re = std::make_shared<RE2>(sValuePattern, RE2::Quiet);
  if (!re->ok()) {
    return qm::Result<std::string>(
        std::string(), makeDriverError(con, qm::Error::New(re->error()), Rep1(E_448, sKey)));
  }
  const Extract extract = [re](const Member& m) -> std::optional<std::string> {
    if (m.kind == MemberKind::Composite) return std::nullopt;
    std::string group;
    // RE2 refuses a match that asks for more groups than the pattern has, so a pattern without a
    // group is matched alone and yields the whole text.
    if (re->NumberOfCapturingGroups() == 0) {
      if (!RE2::FullMatch(m.text, *re)) return std::nullopt;
      return m.text;
    }
    if (!RE2::FullMatch(m.text, *re, &group)) return std::nullopt;
    return group;
  };
  return Search(con, sKey, sValuePattern, sJSON, desc, extract, where);
}

qm::Result<std::string> getStringFromJSON(SessionTag con, std::string_view sKey,
                                          std::string_view sJSON, const ErrorDescriptor* desc,
                                          qm::SourceLocation where) {
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("getStringFromJSON %v sKey=%v", con.String(), sKey));
  const Extract extract = [](const Member& m) -> std::optional<std::string> {
    // A number, null or object under the key counts as not found. The selection rests on the kind;
    // the pattern handed to Search below is only written to the trace.
    if (m.kind != MemberKind::String) return std::nullopt;
    return m.text;
  };
  qm::Result<std::string> r =
      Search(con, sKey, "\"([^\"]*)\"", sJSON, desc, extract, qm::SourceLocation::Current());
  if (trace) {
    trace.Leave(qm::Sprintf("getStringFromJSON %v len(sOutput)=%v err=%v", con.String(), r->size(), r.error()));
  }
  return r;
}

qm::Result<std::int64_t> getIntFromJSON(SessionTag con, std::string_view sKey, std::string_view sJSON,
                                        const ErrorDescriptor* desc, std::int64_t nDefault, qm::SourceLocation where) {
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("getIntFromJSON %v sKey=%v", con.String(), sKey));
  // The leading digits of a non-negative number, as written.
  const Extract extract = [](const Member& m) -> std::optional<std::string> {
    // Negative integers are turned away by their kind, and a float such as -1.5 by its minus sign,
    // which leaves n at 0.
    if (m.kind != MemberKind::Unsigned && m.kind != MemberKind::Float) return std::nullopt;
    std::size_t n = 0;
    while (n < m.text.size() && m.text[n] >= '0' && m.text[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    return m.text.substr(0, n);
  };
  const qm::Result<std::string> found =
      Search(con, sKey, "([0-9]+)", sJSON, desc, extract, qm::SourceLocation::Current());
  std::int64_t nOutput = 0;
  qm::Error err = found.error();
  if (!err) {
    const std::string& digits = *found;
    // The extract function never yields an empty text, so an empty one without an error means that
    // nothing was found and no desc was given.
    if (digits.empty()) {
      nOutput = nDefault;
    } else {
      std::uint64_t v = 0;
      bool over = false;
      for (char c : digits) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > static_cast<std::uint64_t>(INT64_MAX)) {
          over = true;
          break;
        }
      }
      if (over) {
        // Digits only, but as many as the provider sent: capped.
        const std::string sDigits = outsideText(digits, 64);
        const qm::Error cause = qm::Error::New(qm::Sprintf("parsing \"%v\": value out of range", sDigits));
        err = makeDriverError(con, cause, Rep2(E_447, sKey, sDigits));
      } else {
        nOutput = static_cast<std::int64_t>(v);
      }
    }
  }
  if (trace) trace.Leave(qm::Sprintf("getIntFromJSON %v nOutput=%v err=%v", con.String(), nOutput, err));
  return qm::Result<std::int64_t>(nOutput, std::move(err));
}

}  // namespace quelmarksql
