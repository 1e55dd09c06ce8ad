// An in-process driver for the rows-handle tests of the binding layer: it
// takes the rows-handle directive off the request text and files a rows
// object under its number, as the real driver does, and answers a few
// request texts:
//   "rows N"      N rows of (ID INTEGER, NAME VARCHAR) as typed values
//   "native N"    the same rows as native values (int32, text)
//   "sets N,M"    several results of that many rows
//   "widen N,M"   the same, each result one column wider than the one before
//                 (the added columns are ANY texts "x<row>")
//   "echo"        the arguments back: one row per bound row (a batch gives
//                 several), one column per value, native kinds
//   "fail"        the request fails; "nofile" runs but files nothing;
//   "bad-next"    one row, then the cursor reports an error
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hubwire/common/DriverRows.h"
#include "hubwire/common/Handles.h"
#include "platform/dbi/Driver.h"
#include "quelmarksql/api/Values.h"
#include "quelmarksql/request/DbiValues.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/values/QuelmarkValue.h"

namespace fakerows {

using namespace qm::dbi;
using qm::ContextPtr;
using qm::Error;

struct FakeState {
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<class FakeDriverRows>> filed;
  std::atomic<int> spoolAvoided{0};
  std::atomic<int> rowsOpened{0};
  std::atomic<int> rowsClosed{0};
  std::atomic<int> connsOpened{0};
  std::atomic<int> connsClosed{0};
  std::string lastQuery;
  bool lastBlock = false;  // the last request's values came as a bind block
  // The request "gate" waits here until the gate opens (at most 20 s).
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gateOpen = true;
  std::atomic<int> gateEntered{0};
  // Called with the rows handle before the binding layer looks it up (set
  // by a test while no request runs).
  std::function<void(std::uint64_t)> beforeLookup;
  void setGate(bool bOpen) {
    {
      std::lock_guard<std::mutex> l(gateMu);
      gateOpen = bOpen;
    }
    gateCv.notify_all();
  }
};
inline FakeState& state() {
  static FakeState s;
  return s;
}

class FakeDriverRows : public hubwire::DriverRows {
 public:
  std::atomic<bool> closed{false};
  bool posixlt = false;
  std::uint64_t count = 0;
  bool IsClosed() const override { return closed; }
  void AvoidFreeingSpool() override { ++state().spoolAvoided; }
  bool ResultPOSIXlt() const override { return posixlt; }
  hubwire::ResultSummary GetResultMetadata() const override {
    hubwire::ResultSummary s;
    s.M_uActivityCount = count;
    s.M_uActivityType = 1;
    s.M_sActivityName = "Select";
    return s;
  }
};

class FakeRows final : public Rows {
 public:
  FakeRows(std::vector<std::vector<std::vector<Value>>> sets, int nColumns, bool typed, bool badNext,
           std::shared_ptr<FakeDriverRows> drows, bool widen = false, std::uint64_t uHandle = 0)
      : uHandle_(uHandle),
        sets_(std::move(sets)),
        nColumns_(nColumns),
        typed_(typed),
        badNext_(badNext),
        widen_(widen),
        drows_(std::move(drows)) {
    ++state().rowsOpened;
  }
  std::vector<std::string> Columns() override {
    std::vector<std::string> v;
    const int nColumns = nColumns_ + (widen_ ? static_cast<int>(set_) : 0);
    for (int i = 0; i < nColumns; ++i) v.push_back(i == 0 ? "ID" : i == 1 ? "NAME" : "C" + std::to_string(i + 1));
    return v;
  }
  Error Next(std::vector<Value>& dest) override {
    if (badNext_ && pos_ == 1) return Error::New("fake: the line dropped");
    if (set_ >= sets_.size() || pos_ >= sets_[set_].size()) return qm::ErrEndOfData();
    dest = sets_[set_][pos_++];
    return {};
  }
  Error Close() override {
    drows_->closed = true;
    ++state().rowsClosed;
    // As the driver does: closed rows leave its table.
    std::lock_guard<std::mutex> l(state().mu);
    auto it = state().filed.find(uHandle_);
    if (it != state().filed.end() && it->second == drows_) state().filed.erase(it);
    return {};
  }
  bool HasNextResultSet() override { return set_ + 1 < sets_.size(); }
  Error NextResultSet() override {
    if (set_ + 1 >= sets_.size()) return qm::ErrEndOfData();
    ++set_;
    pos_ = 0;
    return {};
  }
  std::string ColumnTypeDatabaseTypeName(int i) override { return i == 0 ? "INTEGER" : i == 1 ? "VARCHAR" : "ANY"; }
  ColumnLength ColumnTypeLength(int i) override { return i == 0 ? ColumnLength{4, false} : ColumnLength{20, true}; }
  ColumnNullable ColumnTypeNullable(int i) override { return {i != 0, true}; }
  ColumnPrecisionScale ColumnTypePrecisionScale(int) override { return {}; }
  Kind ColumnTypeScanType(int i) override {
    if (typed_) return Kind::Object;
    return i == 0 ? Kind::Int32 : Kind::Text;
  }

 private:
  std::uint64_t uHandle_;
  std::vector<std::vector<std::vector<Value>>> sets_;
  int nColumns_;
  bool typed_;
  bool badNext_;
  bool widen_;
  std::shared_ptr<FakeDriverRows> drows_;
  std::size_t set_ = 0;
  std::size_t pos_ = 0;
};

inline std::vector<std::vector<Value>> makeRows(int n, bool typed) {
  std::vector<std::vector<Value>> rows;
  for (int i = 1; i <= n; ++i) {
    const std::string name = "n" + std::to_string(i);
    if (typed) {
      auto id = std::make_shared<quelmarksql::QuelmarkValueObject>(
          quelmarksql::newQuelmarkValue(496, quelmarksql::bigEndianBytes(static_cast<std::uint64_t>(i), 4)));
      auto nm = std::make_shared<quelmarksql::QuelmarkValueObject>(
          quelmarksql::newQuelmarkValue(448, std::vector<std::uint8_t>(name.begin(), name.end())));
      rows.push_back({Value(ObjectRef(id)), Value(ObjectRef(nm))});
    } else {
      rows.push_back({Value(std::int32_t(i)), Value(name)});
    }
  }
  return rows;
}

class FakeConnection final : public Connection {
 public:
  qm::Result<std::shared_ptr<Statement>> Prepare(const std::string&) override { return Error::New("fake: no"); }
  qm::Result<std::shared_ptr<Statement>> PrepareContext(const ContextPtr&, const std::string&) override {
    return Error::New("fake: no");
  }
  qm::Result<std::shared_ptr<ExecResult>> Exec(const std::string&, std::vector<Value>) override {
    return Error::New("fake: no");
  }
  qm::Result<std::shared_ptr<Rows>> Query(const std::string&, std::vector<Value>) override {
    return Error::New("fake: no");
  }
  qm::Result<std::shared_ptr<Transaction>> Begin() override { return Error::New("fake: no"); }
  qm::Result<std::shared_ptr<ExecResult>> ExecContext(const ContextPtr&, const std::string&,
                                                      std::vector<NamedValue>) override {
    return Error::New("fake: no");
  }
  qm::Result<std::shared_ptr<Rows>> QueryContext(const ContextPtr& ctx, const std::string& query,
                                                 std::vector<NamedValue> args) override {
    // The rows handle: beside the text (the last argument, as the binding
    // layer passes it), or the directive in front of the text.
    std::uint64_t n = 0;
    std::string text = query;
    bool bBlock = false;
    if (auto extras = quelmarksql::requestExtrasOf(args)) {
      n = extras->rowsHandle();
      args.pop_back();
      if (extras->plan()) {  // a bind block read in place: its rows as one batch
        bBlock = true;
        auto batch = std::make_shared<Batch>();
        for (auto& row : quelmarksql::bindBlockRows(extras->block(), *extras->plan())) {
          std::vector<Value> r;
          for (auto& v : row) r.push_back(quelmarksql::api::ToDbiValue(std::move(v)));
          batch->push_back(std::move(r));
        }
        args.emplace_back(Value(std::move(batch)));
      }
    }
    const std::string prefix = "{fn quelmark_rows_handle(";
    if (text.rfind(prefix, 0) == 0) {
      const auto close = text.find(")}");
      n = std::stoull(text.substr(prefix.size(), close - prefix.size()));
      text = text.substr(close + 2);
    } else if (n == 0) {
      return Error::New("fake: no rows handle");
    }
    {
      std::lock_guard<std::mutex> l(state().mu);
      state().lastQuery = text;
      state().lastBlock = bBlock;
    }
    if (text == "fail") return Error::New("fake: the request failed");
    if (text == "wait") {
      ctx->WaitFor(std::chrono::seconds(20));
      if (ctx->Done()) return Error::New("fake: interrupted");
    }
    if (text == "gate") {
      ++state().gateEntered;
      std::unique_lock<std::mutex> l(state().gateMu);
      state().gateCv.wait_for(l, std::chrono::seconds(20), [] { return state().gateOpen; });
    }
    auto drows = std::make_shared<FakeDriverRows>();
    std::vector<std::vector<std::vector<Value>>> sets;
    int nColumns = 2;
    bool typed = true;
    if (text.rfind("rows ", 0) == 0) {
      sets.push_back(makeRows(std::stoi(text.substr(5)), true));
    } else if (text.rfind("native ", 0) == 0) {
      typed = false;
      sets.push_back(makeRows(std::stoi(text.substr(7)), false));
    } else if (text.rfind("sets ", 0) == 0 || text.rfind("widen ", 0) == 0) {
      const bool bWiden = text[0] == 'w';
      std::string s = text.substr(bWiden ? 6 : 5);
      std::size_t p = 0;
      while (p < s.size()) {
        std::size_t e = s.find(',', p);
        if (e == std::string::npos) e = s.size();
        sets.push_back(makeRows(std::stoi(s.substr(p, e - p)), true));
        if (bWiden) {
          int iRow = 0;
          for (auto& row : sets.back()) {
            ++iRow;
            for (std::size_t k = 1; k < sets.size(); ++k) row.push_back(Value("x" + std::to_string(iRow)));
          }
        }
        p = e + 1;
      }
    } else if (text == "echo") {
      typed = false;
      std::vector<std::vector<Value>> rows;
      if (args.size() == 1 && args[0].value.kind() == Kind::Batch) {
        for (const auto& r : **args[0].value.Get<std::shared_ptr<Batch>>()) rows.push_back(r);
      } else if (auto hr = args.size() == 1 ? args[0].value.GetObject<quelmarksql::HostRowsObject>() : nullptr) {
        // Rows handed over whole, as the driver's statement takes them.
        for (const auto& r : hr->rows()) {
          std::vector<Value> row;
          for (const auto& v : r) row.push_back(quelmarksql::api::ToDbiValue(v));
          rows.push_back(std::move(row));
        }
      } else if (!args.empty()) {
        std::vector<Value> r;
        for (auto& a : args) r.push_back(a.value);
        rows.push_back(r);
      }
      nColumns = rows.empty() ? 0 : static_cast<int>(rows[0].size());
      sets.push_back(rows);
    } else if (text == "bad-next") {
      sets.push_back(makeRows(3, true));
    } else if (text != "nofile") {
      sets.push_back({});
    }
    drows->count = sets.empty() ? 0 : sets[0].size();
    drows->posixlt = text.find("posixlt") != std::string::npos;
    if (text != "nofile") {
      std::lock_guard<std::mutex> l(state().mu);
      state().filed[n] = drows;
    }
    return std::shared_ptr<Rows>(
        std::make_shared<FakeRows>(std::move(sets), nColumns, typed, text == "bad-next", drows,
                                   text.rfind("widen ", 0) == 0, n));
  }
  qm::Result<std::shared_ptr<Transaction>> BeginTx(const ContextPtr&, const TxOptions&) override {
    return Error::New("fake: no");
  }
  Error CheckNamedValue(NamedValue&) override { return {}; }
  Error Close() override {
    ++state().connsClosed;
    return {};
  }
};

class FakeDriver final : public Driver {
 public:
  qm::Result<std::shared_ptr<Connection>> Open(const std::string& dataSource) override {
    if (dataSource.find("\"fail\"") != std::string::npos) return Error::New("fake: cannot open");
    ++state().connsOpened;
    return std::shared_ptr<Connection>(std::make_shared<FakeConnection>());
  }
};

// Registers the driver once and points the binding layer at it for the
// lifetime of the object.
class UseFakeDriver {
 public:
  UseFakeDriver() {
    static bool registered = [] {
      RegisterDriver("hubwire-fake", std::make_shared<FakeDriver>());
      return true;
    }();
    (void)registered;
    oldName_ = hubwire::setHandlesDriverName("hubwire-fake");
    oldFinder_ = hubwire::setDriverRowsFinder([](std::uint64_t, std::uint64_t n) -> std::shared_ptr<hubwire::DriverRows> {
      std::function<void(std::uint64_t)> hook;
      {
        std::lock_guard<std::mutex> l(state().mu);
        hook = state().beforeLookup;
      }
      if (hook) hook(n);
      std::lock_guard<std::mutex> l(state().mu);
      auto it = state().filed.find(n);
      return it == state().filed.end() ? nullptr : it->second;
    });
  }
  ~UseFakeDriver() {
    hubwire::setHandlesDriverName(oldName_);
    hubwire::setDriverRowsFinder(oldFinder_);
  }

 private:
  std::string oldName_;
  hubwire::DriverRowsFinder oldFinder_;
};

}  // namespace fakerows
