// Small helpers shared by the mechanism contexts: a bare status, the debug
// dump of a token and the "> enter"/"< leave" lines of a context operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hwquelgss/Alg.h"
#include "hwquelgss/QmgssStatus.h"

namespace hwquelgss {

// A status without a cause.
inline QmgssStatus Status(std::uint32_t major, std::uint32_t minor) { return QmgssStatus{major, minor, qm::Error()}; }

// The title followed by a hex dump of the bytes, when the logger writes debug lines.
inline void DebugDump(QmgssLogger* logger, std::string_view title, ByteSpan data) {
  if (logger != nullptr && logger->HasDebugLog()) logger->DebugLog(std::string(title) + algHexDump(data));
}

// Traces one operation of a context as "<op> <context>".
class TraceOp {
 public:
  template <class Context>
  TraceOp(QmgssLogger* logger, std::string_view op, const Context& ctx)
      : name_(std::string(op) + " " + ctx.String()), trace_(logger, name_) {}

 private:
  std::string name_;
  QmgssTrace trace_;
};

}  // namespace hwquelgss
