// Elicited data and files and procedure definitions end to end: the
// database-interface layer over the driver against the simulated server.
#include <gtest/gtest.h>

#include <fstream>

#include "quelmarksql/ElicitTestSupport.h"
#include "quelmarksql/DbiSession.h"
#include "quelmarksql/SimServer.h"
#include "platform/dbi/Pool.h"
#include "quelmarksql/request/StoredProcedure.h"

using namespace quelmarksql;
using simserver::DbiSession;
using simserver::SimServer;
using DNV = qm::dbi::NamedValue;
using qm::dbi::Value;

namespace {

qm::ContextPtr bg() { return qm::Context::Background(); }

// The letters repeat every 26 bytes, as 7 and 26 share no factor, and the seed shifts where they
// start. A chunk of 10000 bytes is no multiple of 26, so chunks joined in the wrong order would
// change the text.
std::string bigText(std::size_t n, char seed) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

}  // namespace

TEST(ElicitRequests, DeferredObjectsOfBindValuesSentInChunks) {
  SimServer srv({"--set", "MaxUsingDataSizeInBytes=10100"});  // chunks of 10000 bytes
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE big (k INTEGER, v VARCHAR(100000), b VARBYTE(100000))").IsNil());
  const std::string sText = bigText(45001, 1);  // deferred: above 32000 bytes
  qm::dbi::Bytes aby(70000);
  // The low byte of i * 13 runs 0, 13, 26, which is the 000D1A read back at the end. At 10000
  // bytes a chunk the value fills exactly seven chunks, while the text of 45001 needs four full
  // ones and a fifth of 5001.
  for (std::size_t i = 0; i < aby.size(); ++i) aby[i] = static_cast<std::uint8_t>(i * 13);
  qm::Error e1 = s.exec("INSERT INTO big VALUES (?, ?, ?)", {DNV(std::int32_t{1}), DNV(sText), DNV(aby)});
  ASSERT_TRUE(e1.IsNil()) << e1.Text();
  // Two objects in one request, then a short value that travels inline.
  ASSERT_TRUE(s.exec("INSERT INTO big VALUES (?, ?, ?)", {DNV(std::int32_t{2}), DNV("short"), DNV(aby)}).IsNil());
  EXPECT_EQ(s.column("SELECT length(v) FROM big ORDER BY k"), (std::vector<std::string>{"45001", "5"}));
  EXPECT_EQ(s.column("SELECT v FROM big WHERE k = 1"), (std::vector<std::string>{sText}));
  // A count of 2 needs both rows to hold the same 70000 bytes, although one was sent beside
  // another deferred object and the other beside an inline value.
  EXPECT_EQ(s.column("SELECT count(*) FROM big WHERE b = (SELECT b FROM big WHERE k = 1) AND length(b) = 70000"),
            (std::vector<std::string>{"2"}));
  EXPECT_EQ(s.column("SELECT hex(substr(b, 1, 3)) FROM big WHERE k = 2"), (std::vector<std::string>{"000D1A"}));
}

TEST(ElicitRequests, UnknownTokenFailsTheRequestAndTheSessionGoesOn) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  // No object was registered under 4242; the request is written by hand so that the server asks
  // for one the connection cannot supply.
  qm::Error e = s.exec("QM_ELICIT_DATA 4242 INTO nothing");
  EXPECT_TRUE(elicittest::hasCode(e, 360)) << e.Text();
  EXPECT_NE(e.Text().find("4242"), std::string::npos);
  auto r = s.column("SELECT count(*) FROM nothing");
  // column() hands back a failed query as a single entry that holds the error text, so one entry
  // is expected here too.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find("<error"), std::string::npos);  // nothing was stored
  EXPECT_EQ(s.column("SELECT 1"), (std::vector<std::string>{"1"}));
}

TEST(ElicitRequests, FilesNamedByTheRequestOnly) {
  SimServer srv({"--set", "MaxRequestSizeInBytes=1100"});  // chunks of 1000 bytes
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  elicittest::TempDir dir;
  const std::string sName = dir.path() + "/data.txt";
  // The 2500 bytes go as chunks of 1000, 1000 and 500.
  const std::string sContent = bigText(2500, 3);
  {
    std::ofstream out(sName, std::ios::binary);
    out << sContent;
  }
  ASSERT_TRUE(s.exec("QM_ELICIT_FILE '" + sName + "' INTO f1").IsNil());
  EXPECT_EQ(s.column("SELECT CAST(b AS TEXT) FROM f1"), (std::vector<std::string>{sContent}));
  // A name the request does not hold is refused: nothing of the file goes.
  ASSERT_TRUE(s.exec("QM_ELICIT_FILE HEX '" + elicittest::hexOf(sName) + "' INTO f2").IsNil());
  // The request succeeds even though the file was refused, because an empty last chunk completes
  // it; the refusal shows as a stored length of 0.
  EXPECT_EQ(s.column("SELECT length(b) FROM f2"), (std::vector<std::string>{"0"}));
  // A missing file is sent as an empty one.
  ASSERT_TRUE(s.exec("QM_ELICIT_FILE '" + dir.path() + "/none' INTO f3").IsNil());
  EXPECT_EQ(s.column("SELECT length(b) FROM f3"), (std::vector<std::string>{"0"}));
}

TEST(ProcedureRequests, DefinitionsInPasses) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv, "\"sp_spl\":\"false\"");
  ASSERT_TRUE(s.conn);
  std::string sDef = "REPLACE PROCEDURE long_one () BEGIN ";
  sDef += bigText(2000000, 5);
  sDef += " END;";
  ASSERT_TRUE(s.exec(sDef).IsNil());
  // The stored length has to equal the whole definition, so a piece lost or sent twice between
  // passes would show.
  EXPECT_EQ(s.column("SELECT length(body) || ':' || kind || ':' || spl FROM qm_procedures WHERE name = 'long_one'"),
            (std::vector<std::string>{std::to_string(sDef.size()) + ":REPLACE:N"}));
  // Lower case and a double space still have to be recognised as a definition. The procedure also
  // takes the name that the next CREATE collides with.
  ASSERT_TRUE(s.exec("create  procedure short_one () begin end;").IsNil());
  EXPECT_EQ(s.column("SELECT kind FROM qm_procedures WHERE name = 'short_one'"), (std::vector<std::string>{"CREATE"}));
  // The server's errors, and bind values, which a definition cannot carry.
  EXPECT_TRUE(elicittest::hasCode(s.exec("CREATE PROCEDURE short_one () BEGIN END;"), 3803));
  qm::Error e = s.exec("CREATE PROCEDURE with_args (IN a INTEGER) BEGIN END;", {DNV(std::int32_t{1})});
  EXPECT_TRUE(elicittest::hasCode(e, 360)) << e.Text();
  EXPECT_NE(e.Text().find("Bound parameter values"), std::string::npos);
  EXPECT_EQ(s.column("SELECT count(*) FROM qm_procedures WHERE name = 'with_args'"), (std::vector<std::string>{"0"}));
}

TEST(ProcedureRequests, Warning5526IsAnError) {
  SimServer srv({"--fault", "procedure-5526=2"});
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  std::string sDef = "CREATE PROCEDURE w () BEGIN " + bigText(1200000, 9) + " END;";
  qm::Error e = s.exec(sDef);
  EXPECT_TRUE(elicittest::hasCode(e, 5526)) << e.Text();
  // Neither the definition nor a part of it may remain after the error, and the session must still
  // answer.
  EXPECT_EQ(s.column("SELECT count(*) FROM qm_procedures"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(s.column("SELECT 1"), (std::vector<std::string>{"1"}));
}
