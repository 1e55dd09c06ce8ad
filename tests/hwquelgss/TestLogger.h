// A QmgssLogger that records its lines, for tests of the security package.
#pragma once

#include <string>
#include <vector>

#include "hwquelgss/QmgssStatus.h"

namespace hwquelgss::testing {

// The recording methods keep every line whatever the flags say; the flags only set what
// HasTraceLog and HasDebugLog answer, so a test can tell whether the code asks first. Nothing is
// locked, so use one logger per thread.
class RecordingLogger : public QmgssLogger {
 public:
  explicit RecordingLogger(bool trace = true, bool debug = true) : trace_(trace), debug_(debug) {}
  void DebugLog(std::string_view s, qm::SourceLocation) override { debug.emplace_back(s); }
  bool HasDebugLog() const override { return debug_; }
  bool HasTimingLog() const override { return false; }
  bool HasTraceLog() const override { return trace_; }
  void TimingLog(std::string_view s, qm::SourceLocation) override { timing.emplace_back(s); }
  void TraceLog(std::string_view s, qm::SourceLocation) override { trace.emplace_back(s); }

  // Owned copies, since the logged views may not outlive the call.
  std::vector<std::string> debug;
  std::vector<std::string> trace;
  std::vector<std::string> timing;

 private:
  bool trace_;
  bool debug_;
};

}  // namespace hwquelgss::testing
