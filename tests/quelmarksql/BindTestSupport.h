// Shared pieces of the bind tests: a deferred-LOB registry and readers of
// driver error texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quelmarksql/values/BindValidation.h"

namespace quelmarksql::bindtest {

using Bytes = std::vector<std::uint8_t>;

// Files values under tokens 1, 2, 3 ... like a session's registry.
struct Registry {
  std::map<std::int32_t, ByteSeq> lobs;
  std::int32_t next = 0;
  std::function<std::int32_t(ByteSeq)> fn() {
    return [this](ByteSeq b) {
      lobs[++next] = std::move(b);
      return next;
    };
  }
};

// "[Error 502] [SQLState HY000] text" -> 502 and "text" (first line only).
inline int errorCode(const qm::Error& e) {
  const std::string& t = e.Text();
  const auto p = t.find("[Error ");
  return p == std::string::npos ? -1 : std::stoi(t.substr(p + 7));
}
inline std::string errorMessage(const qm::Error& e) {
  const std::string& t = e.Text();
  const std::string line = t.substr(0, t.find('\n'));
  const auto p = line.find("[SQLState ");
  return p == std::string::npos ? line : line.substr(line.find("] ", p) + 2);
}

inline Bytes bytesOf(const HostValue& hv) {
  const QuelmarkValue* v = hv.get<QuelmarkValue>();
  return v ? Bytes(v->ValueBytes().begin(), v->ValueBytes().end()) : Bytes{};
}
inline const QuelmarkValue& qv(const HostValue& hv) { return *hv.get<QuelmarkValue>(); }

}  // namespace quelmarksql::bindtest
