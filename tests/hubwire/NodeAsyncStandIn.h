// A stand-in for the generic family's connection handles, installed as the
// Node.js family's backend in the asynchronous-operation tests: a connection
// table with its own lock and handle counter, connects and requests that can
// be held at a gate, and a cancel that swaps and ends the connection's
// cancellation context like the real one, so that a held request ends with
// an interruption error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hubwire/node/NodeAsync.h"
#include "hubwire/c/quelmarksql_hw.h"
#include "hubwire/common/CFrame.h"
#include "hubwire/node/quelmarksql_jshw.h"
#include "platform/Context.h"
#include "platform/Format.h"
#include "quelmarksql/api/Errors.h"

namespace nodeasync_test {

// A gate that held operations wait at until it opens (bounded waits).
class Gate {
 public:
  void Open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(m_);
    open_ = false;
  }
  // Waits until open or the context ends; false when the context ended first.
  bool Wait(const qm::ContextPtr& ctx) {
    for (int i = 0; i < 3000; ++i) {  // at most ~30 s
      {
        std::unique_lock lock(m_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return open_; })) return true;
      }
      if (ctx && ctx->Done()) return false;
    }
    return false;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
};

struct StandInConnection {
  qm::ContextPtr ctx;
  qm::CancelFunc cancel;
};

class StandIn {
 public:
  StandIn() { previous_ = hubwire::setJshwBackend(Backend()); }
  ~StandIn() {
    connectGate.Open();
    requestGate.Open();
    hubwire::jshwWaitForWorkers(std::chrono::seconds(30));
    hubwire::setJshwBackend(previous_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  Gate connectGate;
  Gate requestGate;
  Gate closeGate;
  std::atomic<int> requestsStarted{0};
  std::atomic<int> pings{0};
  // A request first waits this long (interrupted by a cancel).
  std::atomic<int> requestDelayMs{0};
  // The connection under this handle vanishes right after its next lookup,
  // as if closed through another family in between.
  std::atomic<std::uint64_t> vanishAfterCheck{0};

  std::uint64_t HandleCount() const { return counter_.load(); }
  bool Has(std::uint64_t h) {
    std::shared_lock lock(mutex_);
    return table_.count(h) != 0;
  }
  void Remove(std::uint64_t h) {
    std::unique_lock lock(mutex_);
    table_.erase(h);
  }
  std::vector<std::string> RequestTexts() {
    std::lock_guard lock(textsMutex_);
    return texts_;
  }
  std::vector<std::vector<std::uint8_t>> RequestBinds() {
    std::lock_guard lock(textsMutex_);
    return binds_;
  }
  // A connection opened synchronously through the Node.js face.
  std::uint64_t Connect() {
    char* pcError = nullptr;
    std::uint64_t h = 0;
    jshwCreateConnection(0, "", "{}", &pcError, &h);
    if (pcError != nullptr) std::fprintf(stderr, "stand-in connect failed: %s\n", pcError);
    std::free(pcError);
    return h;
  }

 private:
  hubwire::JshwBackend Backend() {
    hubwire::JshwBackend b;
    b.drawConnHandle = [this] { return ++counter_; };
    b.createConnection = [this](std::uint64_t, const char*, const char* pcParams, char** ppcError,
                                std::uint64_t* puHandle) {
      const std::uint64_t h = ++counter_;
      const std::string sParams = pcParams ? pcParams : "";
      // A failing connect waits at the gate too: a test that holds it sees
      // the operation in progress whatever its outcome.
      if (!connectGate.Wait(nullptr)) {
        hubwire::setError(ppcError, "connect gate timed out");
        return;
      }
      if (sParams.find("\"fail\"") != std::string::npos) {
        hubwire::setError(ppcError, qm::Sprintf("[Error 8017] The UserId, Password or Account is invalid. (%v)", h));
        return;
      }
      auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
      auto con = std::make_shared<StandInConnection>(StandInConnection{ctx, cancel});
      std::unique_lock lock(mutex_);
      table_[h] = con;
      if (puHandle) *puHandle = h;
    };
    b.closeConnection = [this](std::uint64_t, std::uint64_t h, char** ppcError) {
      closeGate.Wait(nullptr);
      std::unique_lock lock(mutex_);
      if (table_.erase(h) == 0) {
        hubwire::setError(ppcError, qm::Sprintf("%v is not a valid connection pool handle", h));
      }
    };
    b.pingConnection = [this](std::uint64_t, std::uint64_t h, std::int32_t* pnStatus) {
      ++pings;
      if (pnStatus) *pnStatus = Has(h) ? 1 : 0;
    };
    b.cancelRequest = [this](std::uint64_t, std::uint64_t h, char** ppcError) {
      auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
      qm::CancelFunc old;
      {
        std::unique_lock lock(mutex_);
        auto it = table_.find(h);
        if (it == table_.end()) {
          lock.unlock();
          cancel();
          hubwire::setError(ppcError, qm::Sprintf("%v is not a valid connection pool handle", h));
          return;
        }
        old = std::exchange(it->second->cancel, cancel);
        it->second->ctx = ctx;
      }
      old();
    };
    b.createRows = [this](std::uint64_t, std::uint64_t h, const char* pcText, std::uint64_t n, const void* p,
                          char** ppcError, std::uint64_t* puRows) {
      if (puRows) *puRows = 0;
      qm::ContextPtr ctx;
      {
        std::shared_lock lock(mutex_);
        auto it = table_.find(h);
        if (it == table_.end()) {
          hubwire::setError(ppcError, qm::Sprintf("%v is not a valid connection pool handle", h));
          return;
        }
        ctx = it->second->ctx;
      }
      {
        std::lock_guard lock(textsMutex_);
        texts_.emplace_back(pcText ? pcText : "");
        const auto* b = static_cast<const std::uint8_t*>(p);
        binds_.emplace_back(b, b + n);
      }
      ++requestsStarted;
      if (const int ms = requestDelayMs.load(); ms > 0) ctx->WaitFor(std::chrono::milliseconds(ms));
      if (!requestGate.Wait(ctx) || ctx->Done()) {
        hubwire::setError(ppcError, "[Error 2631] The request was interrupted: context canceled");
        return;
      }
      if (std::string(pcText ? pcText : "") == "bad sql") {
        hubwire::setError(ppcError, "[Error 3706] Syntax error");
        return;
      }
      if (puRows) *puRows = ++rowsCounter_;
    };
    b.hasConnection = [this](std::uint64_t h) {
      const bool bHas = Has(h);
      std::uint64_t want = h;
      if (bHas && vanishAfterCheck.compare_exchange_strong(want, 0)) Remove(h);
      return bHas;
    };
    b.takeConnection = [this](std::uint64_t h) -> std::shared_ptr<void> {
      std::unique_lock lock(mutex_);
      auto it = table_.find(h);
      if (it == table_.end()) return nullptr;
      auto con = it->second;
      table_.erase(it);
      return con;
    };
    b.fileConnection = [this](std::uint64_t h, std::shared_ptr<void> rec) {
      std::unique_lock lock(mutex_);
      table_[h] = std::static_pointer_cast<StandInConnection>(rec);
    };
    b.rowsConnHandle = [](std::uint64_t) { return std::optional<std::uint64_t>(); };
    return b;
  }

  hubwire::JshwBackend previous_;
  std::atomic<std::uint64_t> counter_{1000};
  std::atomic<std::uint64_t> rowsCounter_{0};
  std::shared_mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<StandInConnection>> table_;
  std::mutex textsMutex_;
  std::vector<std::string> texts_;
  std::vector<std::vector<std::uint8_t>> binds_;
};

// Polls until the predicate holds (bounded: about 30 s).
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// An owned error text from an out-argument.
inline std::string Take(char*& pc) {
  std::string s = pc ? pc : "";
  std::free(pc);
  pc = nullptr;
  return s;
}

// ---- calls as a Node.js host makes them

inline std::string Frame(int code, const std::string& msg) {
  return "[Version " + quelmarksql::api::GetVersionNumber() + "] [Quelmark Node.js Driver] [Error " +
         std::to_string(code) + "] " + msg;
}

struct Poll {
  std::int8_t ready = -1;
  std::string error;
};

inline Poll PollConnection(std::uint64_t h, std::uint64_t uLog = 0) {
  Poll p;
  char* pcError = nullptr;
  jshwPollConnection(uLog, h, &pcError, &p.ready);
  p.error = Take(pcError);
  return p;
}

struct RowsPoll {
  std::uint64_t rows = 99;
  std::string error;
};

inline RowsPoll PollRows(std::uint64_t h) {
  RowsPoll p;
  char* pcError = nullptr;
  jshwPollRows(0, h, &pcError, &p.rows);
  p.error = Take(pcError);
  return p;
}

inline std::string AsyncExecute(std::uint64_t h, const char* text = "select 1", std::uint64_t n = 0,
                         const void* bind = nullptr) {
  char* pcError = nullptr;
  std::uint64_t rows = 77;
  jshwAsyncCreateRows(0, h, text, n, bind, &pcError, &rows);
  EXPECT_EQ(rows, 77u) << "an accepted or refused start writes no rows handle";
  return Take(pcError);
}

inline std::string AsyncClose(std::uint64_t h) {
  char* pcError = nullptr;
  jshwAsyncCloseConnection(0, h, &pcError);
  return Take(pcError);
}

inline std::uint64_t AsyncConnect(const char* params = "{}", std::uint64_t uLog = 0) {
  char* pcError = reinterpret_cast<char*>(1);
  std::uint64_t h = 0;
  jshwAsyncCreateConnection(uLog, "", params, &pcError, &h);
  EXPECT_EQ(pcError, nullptr);
  return h;
}

// Waits for a connect or close to finish and collects it.
inline Poll Collect(std::uint64_t h) {
  Poll p;
  EXPECT_TRUE(Eventually([&] {
    p = PollConnection(h);
    return p.ready == 1 || !p.error.empty();
  }));
  return p;
}

inline std::string Blocked(const std::string& op, const std::string& worker, std::int64_t ms) {
  return Frame(765, "Cannot perform operation while " + op + " is in progress (running for " + std::to_string(ms) +
                        " ms on hwroutine " + worker + "). Wait for " + op +
                        " to complete or use a different connection.");
}

}  // namespace nodeasync_test
