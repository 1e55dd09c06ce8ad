// One pinned connection of a database-interface pool over the driver, opened
// on the simulated server, with small helpers that run a statement and read
// rows back as %v texts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quelmarksql/SimServer.h"
#include "platform/Format.h"
#include "platform/dbi/Pool.h"

namespace simserver {

struct DbiSession {
  std::shared_ptr<qm::dbi::Pool> pool;
  std::shared_ptr<qm::dbi::Conn> conn;

  explicit DbiSession(const SimServer& srv, const std::string& extra = "") {
    auto p = qm::dbi::Pool::Open("quelmark", srv.params("DISABLE", extra));
    EXPECT_TRUE(p.ok()) << p.error().Text();
    if (!p.ok()) return;
    pool = *p;
    auto c = pool->Pin(qm::Context::Background());
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (c.ok()) conn = *c;
  }
  ~DbiSession() {
    if (conn) conn->Close();
    if (pool) pool->Close();
  }

  qm::Error exec(const std::string& q, std::vector<qm::dbi::NamedValue> args = {}) {
    return conn->Exec(qm::Context::Background(), q, std::move(args)).error();
  }

  // All rows of every result, as their %v texts. A failure goes to *perr when
  // given, else it fails the test.
  std::vector<std::vector<std::string>> rows(const std::string& q, std::vector<qm::dbi::NamedValue> args = {},
                                             qm::Error* perr = nullptr) {
    std::vector<std::vector<std::string>> out;
    auto c = conn->Query(qm::Context::Background(), q, std::move(args));
    if (!c.ok()) {
      if (perr) *perr = c.error();
      else ADD_FAILURE() << c.error().Text();
      return out;
    }
    std::vector<qm::dbi::Value> row;
    do {
      while ((*c)->Next(row)) {
        std::vector<std::string> r;
        for (const auto& v : row) r.push_back(qm::Sprintf("%v", v));
        out.push_back(std::move(r));
      }
    } while ((*c)->NextResultSet());
    if (perr) *perr = (*c)->Err();
    else EXPECT_TRUE((*c)->Err().IsNil()) << (*c)->Err().Text();
    return out;
  }

  // The first column of every row of the first result, as %v texts;
  // "<error ...>" on failure.
  std::vector<std::string> column(const std::string& q) {
    std::vector<std::string> out;
    auto c = conn->Query(qm::Context::Background(), q);
    if (!c.ok()) return {"<error " + c.error().Text() + ">"};
    std::vector<qm::dbi::Value> row;
    while ((*c)->Next(row)) out.push_back(qm::Sprintf("%v", row.at(0)));
    if (!(*c)->Err().IsNil()) out.push_back("<error " + (*c)->Err().Text() + ">");
    (*c)->Close();
    return out;
  }
};

}  // namespace simserver
