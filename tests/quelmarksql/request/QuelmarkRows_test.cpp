// The rows object over responses built here: dispatch of statements, the
// cursor within one response, batch errors, message result sets and the
// export file names. No server: every response holds what the cursor needs.
#include "quelmarksql/request/QuelmarkRows.h"

#include <gtest/gtest.h>

#include "support/ParcelBuilders.h"

#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/request/DbiValues.h"
#include "quelmarksql/request/ResultExport.h"

using namespace quelmarksql;

namespace {

using namespace testparcels;

// The arguments are not in wire order: the warning code goes into the body before the activity
// type, although uActivity comes first in the list. So success(1, 3, 6) means statement 1,
// activity count 3, activity type 6 and no warning.
Bytes success(std::uint16_t uStmt, std::uint32_t uCount, std::uint16_t uActivity, std::uint16_t uWarn = 0,
              std::string_view sWarn = "") {
  return parcel(PCLSUCCESS, cat({be16(uStmt), be32(uCount), be16(uWarn), be16(0), be16(uActivity),
                                 be16(static_cast<std::uint16_t>(sWarn.size())), text(sWarn)}));
}
// The flavor is a parameter because the same body serves PCLFAILURE, PCLERROR and the per-row
// failures (192) of a batch. The message length is cast to 16 bits, so sMsg must stay below 65536
// bytes.
Bytes failure(std::uint16_t uFlavor, std::uint16_t uStmt, std::uint16_t uCode, std::string_view sMsg) {
  return parcel(uFlavor, cat({be16(uStmt), be16(0), be16(uCode), be16(static_cast<std::uint16_t>(sMsg.size())),
                              text(sMsg)}));
}
// A failing statement status (status byte 1) of statement n.
Bytes failedStatus(std::uint32_t uStmt) {
  // The body is always 28 bytes long, and only the statement number at offset 4 varies.
  Bytes body = cat({Bytes{1, 1}, be16(0), be32(uStmt), be16(0), be16(1), Bytes(8, 0), be32(1), Bytes(4, 0)});
  return parcel(PCLSTMTSTATUS, body);
}
// Data information with (raw type, 16-bit length) items.
Bytes dataInfo(std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> items) {
  // A 16-bit item count comes first, then four bytes per item: {{497, 4}, {449, 10}} gives the
  // values 2, 497, 4, 449, 10 in ten bytes.
  Bytes body = be16(static_cast<std::uint16_t>(items.size()));
  for (auto [raw, len] : items) body = cat({body, be16(raw), be16(len)});
  return parcel(PCLDATAINFO, body);
}
// One zero byte precedes the column data. A negative value keeps its two's complement bits through
// the cast, so -7 is sent as FF FF FF F9.
Bytes intRecord(std::int32_t v) { return parcel(PCLRECORD, cat({Bytes{0}, be32(static_cast<std::uint32_t>(v))})); }
// The prefix is the length of this text, not the length declared in dataInfo, so "abc" under an
// item {449, 10} is sent with length 3 and no padding.
Bytes varcharRecord(std::string_view s) {
  return parcel(PCLRECORD, cat({Bytes{0}, be16(static_cast<std::uint16_t>(s.size())), text(s)}));
}

// A rows object with a session but no socket. m_con is a plain pointer, so con has to outlive
// rows; being declared first, it is destroyed last.
struct Fixture {
  std::shared_ptr<QuelmarkConnection> con = std::make_shared<QuelmarkConnection>(ConParams{});
  std::shared_ptr<QuelmarkRows> rows = std::make_shared<QuelmarkRows>();
  Fixture() {
    rows->m_stmt = std::make_shared<quelmarkStatement>(con, "select");
    rows->m_con = con.get();
  }
  // Takes the parcels as the request's next response and dispatches it.
  qm::Error dispatch(const std::vector<Bytes>& ps) {
    // The 7 becomes the request number, which the tests read back from m_uRequestNumber and from
    // the fake result set.
    Bytes msg = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_START, 1, 1, 7, SESSION_CHARSET_CODE, ps);
    auto views = rows->setCurrentResponse(std::move(msg));
    // The end of the request is looked for before the first statement is dispatched. That is why
    // m_bFreedSpool can already be true when dispatch returns, while the cursor still stands at
    // the first statement, and also when dispatch returns an error.
    rows->processEndRequest(views);
    return rows->processResponseBundle({}, views);
  }
  // Flavor of the parcel the cursor stands on, or 0 when it stands on none. The mask drops the top
  // bit of the big-endian flavor field, so a header that starts with 80 0A counts as flavor 10.
  std::uint16_t current() const {
    return rows->m_abyCurrentParcelHeader.empty() ? 0 : getUint16BE(rows->m_abyCurrentParcelHeader, 0) & 0x7FFF;
  }
};

// The closing bracket is part of the search text, so code 33 does not match a message that holds
// "[Error 333]".
bool hasCode(const qm::Error& e, int code) {
  return e.Text().find("[Error " + std::to_string(code) + "]") != std::string::npos;
}

}  // namespace

TEST(RowsDispatch, UnexpectedFirstParcelsAndMetadata) {
  {
    Fixture f;
    // With no parcel at all there is no flavor to report, and the message names flavor 0 instead.
    qm::Error e = f.dispatch({});
    EXPECT_TRUE(hasCode(e, 333)) << e.Text();
    EXPECT_NE(e.Text().find("unknown 0"), std::string::npos) << e.Text();
  }
  {
    Fixture f;
    // A record is a valid parcel but cannot open a response: a statement status has to come before
    // it.
    qm::Error e = f.dispatch({parcel(PCLRECORD), parcel(PCLENDREQUEST)});
    EXPECT_TRUE(hasCode(e, 333)) << e.Text();
  }
  {
    Fixture f;  // statement information without its end parcel
    qm::Error e = f.dispatch({success(1, 0, 1), parcel(PCLSTATEMENTINFO, Bytes{}), parcel(PCLENDSTATEMENT)});
    EXPECT_TRUE(hasCode(e, 332)) << e.Text();
  }
}

// Both forms of metadata can announce summary rows, and each has its own error code: 327 for
// prepare information, 326 for statement information.
TEST(RowsDispatch, SummaryItemsAreRefused) {
  {
    Fixture f;  // prepare information with a summary count
    // After eight zero bytes come the summary count, here 1, and the column count, here 0. The
    // message result set test further down uses the same layout with 0 and 1.
    Bytes prep = parcel(PCLPREPINFO, cat({Bytes(8, 0), be16(1), be16(0)}));
    qm::Error e = f.dispatch({success(1, 0, 1), prep, parcel(PCLENDSTATEMENT)});
    EXPECT_TRUE(hasCode(e, 327)) << e.Text();
  }
  {
    Fixture f;  // statement information with an RSSummary item
    Bytes item = cat({be16(2), be16(3), be16(0)});
    qm::Error e = f.dispatch({success(1, 0, 1), parcel(PCLSTATEMENTINFO, item), parcel(PCLSTATEMENTINFOEND),
                              parcel(PCLENDSTATEMENT)});
    EXPECT_TRUE(hasCode(e, 326)) << e.Text();
  }
}

TEST(RowsDispatch, StatementWithoutRowsAndEndOfRequest) {
  Fixture f;
  ASSERT_TRUE(f.dispatch({success(1, 5, 3), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)}).IsNil());
  // No metadata follows the success parcel, so dispatch leaves the cursor on the statement's end,
  // and the column list stays empty.
  EXPECT_EQ(f.current(), PCLENDSTATEMENT);
  EXPECT_EQ(f.rows->m_uActivityCount, 5u);
  EXPECT_EQ(f.rows->m_uRequestNumber, 7u);
  EXPECT_TRUE(f.rows->m_bFreedSpool);  // the end of the request arrived
  EXPECT_TRUE(f.rows->Columns().empty());
  std::vector<qm::dbi::Value> row;
  // Even without columns, Next has to step over the statement's end: the cursor moves on to the
  // end of the request, and only then is it certain that no further result follows.
  EXPECT_TRUE(f.rows->Next(row).Is(qm::ErrEndOfData()));
  EXPECT_EQ(f.current(), PCLENDREQUEST);
  EXPECT_FALSE(f.rows->HasNextResultSet());
  EXPECT_TRUE(f.rows->NextResultSet().Is(qm::ErrEndOfData()));
  EXPECT_TRUE(f.rows->Close().IsNil());  // nothing to cancel: no socket needed
  EXPECT_TRUE(f.rows->IsClosed());
  // A second Close is allowed and returns no error.
  EXPECT_TRUE(f.rows->Close().IsNil());
}

TEST(RowsDispatch, ResultSetParcelIsSkippedAndRowsDecode) {
  Fixture f;
  ASSERT_TRUE(f.dispatch({success(1, 2, 1), parcel(PCLRESULTSET), dataInfo({{497, 4}}), intRecord(42), intRecord(-7),
                          parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)})
                  .IsNil());
  ASSERT_EQ(f.rows->Columns().size(), 1u);
  EXPECT_EQ(f.rows->ColumnTypeDatabaseTypeName(0), "INTEGER");
  EXPECT_EQ(f.rows->ColumnTypeScanType(0), qm::dbi::Kind::Int32);
  // The caller sizes the row to the column count before Next fills it.
  std::vector<qm::dbi::Value> row(1);
  ASSERT_TRUE(f.rows->Next(row).IsNil());
  // Get returns a null pointer when the value holds another type, so this check must stop the test
  // before the dereference below.
  ASSERT_NE(row[0].Get<std::int32_t>(), nullptr);
  EXPECT_EQ(*row[0].Get<std::int32_t>(), 42);
  ASSERT_TRUE(f.rows->Next(row).IsNil());
  EXPECT_EQ(*row[0].Get<std::int32_t>(), -7);
  EXPECT_TRUE(f.rows->Next(row).Is(qm::ErrEndOfData()));
  EXPECT_FALSE(f.rows->HasNextResultSet());
}

TEST(RowsDispatch, TypedValuesWhenQuelmarkValuesAreOn) {
  Fixture f;
  f.rows->m_bQuelmarkValues = true;
  ASSERT_TRUE(f.dispatch({success(1, 1, 1), dataInfo({{449, 10}}), varcharRecord("abc"), parcel(PCLENDSTATEMENT),
                          parcel(PCLENDREQUEST)})
                  .IsNil());
  std::vector<qm::dbi::Value> row(1);
  ASSERT_TRUE(f.rows->Next(row).IsNil());
  // The column arrives as an object that keeps its database type, not as a plain string.
  auto obj = row[0].GetObject<QuelmarkValueObject>();
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->value().CookedDataType(), T_VARCHAR);
  EXPECT_EQ(obj->value().String(), "abc");
  // An export file named: host values even so.
  Fixture g;
  g.rows->m_bQuelmarkValues = true;
  // Naming the file is enough to change the form of the values; the test itself reads and writes
  // no file.
  g.rows->m_sExportPathName = "/nonexistent/out.csv";
  ASSERT_TRUE(g.dispatch({success(1, 1, 1), dataInfo({{449, 10}}), varcharRecord("abc"), parcel(PCLENDSTATEMENT),
                          parcel(PCLENDREQUEST)})
                  .IsNil());
  ASSERT_TRUE(g.rows->Next(row).IsNil());
  ASSERT_NE(row[0].Get<std::string>(), nullptr);
  EXPECT_EQ(*row[0].Get<std::string>(), "abc");
}

TEST(RowsDispatch, TwoStatementsFollowOneAnother) {
  Fixture f;
  // The two statements differ in column type, so a column list left over from the first would show
  // up as INTEGER where VARCHAR is expected.
  ASSERT_TRUE(f.dispatch({success(1, 1, 1), dataInfo({{497, 4}}), intRecord(1), parcel(PCLENDSTATEMENT),
                          success(2, 1, 1), dataInfo({{449, 8}}), varcharRecord("two"), parcel(PCLENDSTATEMENT),
                          parcel(PCLENDREQUEST)})
                  .IsNil());
  std::vector<qm::dbi::Value> row(1);
  // The answer is already true while the first result's row is still unread, because the second
  // statement lies in the same response.
  EXPECT_TRUE(f.rows->HasNextResultSet());
  // The second result is current without reading the first one's rows.
  ASSERT_TRUE(f.rows->NextResultSet().IsNil());
  EXPECT_EQ(f.rows->m_uStatementNumber, 2u);
  EXPECT_EQ(f.rows->ColumnTypeDatabaseTypeName(0), "VARCHAR");
  ASSERT_TRUE(f.rows->Next(row).IsNil());
  EXPECT_EQ(*row[0].Get<std::string>(), "two");
  EXPECT_TRUE(f.rows->Next(row).Is(qm::ErrEndOfData()));
  EXPECT_FALSE(f.rows->HasNextResultSet());
  EXPECT_TRUE(f.rows->NextResultSet().Is(qm::ErrEndOfData()));
}

// A later request of the session whose data-information parcel has the same
// bytes takes the lists a finished one read; any other parcel, or other
// settings, is read anew, and the lists are what a fresh read gives.
TEST(RowsDispatch, ColumnListsOfTheSameParcelComeBackToTheSession) {
  Fixture f;
  const auto request = [&](std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> items, bool bValues) {
    // The assignment destroys the previous rows object, which hands its column lists to the
    // session f.con. This happens before the new object dispatches its response, so the lists are
    // there to be taken.
    f.rows = std::make_shared<QuelmarkRows>();
    f.rows->m_stmt = std::make_shared<quelmarkStatement>(f.con, "select");
    f.rows->m_con = f.con.get();
    f.rows->m_bQuelmarkValues = bValues;
    EXPECT_TRUE(f.dispatch({success(1, 1, 1), dataInfo(items), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)})
                    .IsNil());
  };
  // Each call has a fixture, and so a session, of its own: no spare lists can exist there, and the
  // parcel must be read. The lists are returned by value and outlive the fixture.
  const auto fresh = [](std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> items, bool bValues) {
    Fixture g;
    g.rows->m_bQuelmarkValues = bValues;
    EXPECT_TRUE(g.dispatch({success(1, 1, 1), dataInfo(items), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)})
                    .IsNil());
    return ColumnLists(*g.rows);
  };
  // Compares contents only. Whether the storage was reused is checked separately, through the data
  // pointer.
  const auto expectLists = [&](const ColumnLists& want) {
    EXPECT_EQ(f.rows->m_aColumnMetadata, want.m_aColumnMetadata);
    EXPECT_EQ(f.rows->m_asColumnNames, want.m_asColumnNames);
    EXPECT_EQ(f.rows->m_atColumnScanTypes, want.m_atColumnScanTypes);
  };
  const ColumnLists two = fresh({{497, 4}, {449, 10}}, false);
  request({{497, 4}, {449, 10}}, false);
  expectLists(two);
  // Noted now because the next request destroys this rows object. The pointer is only compared
  // later, never dereferenced.
  const ColumnMetadata* pFirst = f.rows->m_aColumnMetadata.data();
  const std::uint64_t uVersion = f.rows->m_uColumnsVersion;
  request({{497, 4}, {449, 10}}, false);  // the first request's object is destroyed first
  expectLists(two);
  EXPECT_EQ(f.rows->m_aColumnMetadata.data(), pFirst);  // its lists, not a new read
  EXPECT_NE(f.rows->m_uColumnsVersion, uVersion);       // a row writer makes its plan anew
  ASSERT_EQ(f.rows->ColumnTypeDatabaseTypeName(1), "VARCHAR");

  // Only the VARCHAR length differs, 12 instead of 10. A comparison of column counts or types
  // alone would wrongly reuse the old lists.
  const ColumnLists other = fresh({{497, 4}, {449, 12}}, false);
  request({{497, 4}, {449, 12}}, false);
  expectLists(other);
  // The parcel bytes now stay the same and only the value setting changes, first to true and then
  // back to false. The bytes alone must therefore not decide on reuse.
  const ColumnLists typed = fresh({{497, 4}, {449, 12}}, true);
  request({{497, 4}, {449, 12}}, true);
  expectLists(typed);
  request({{497, 4}, {449, 12}}, false);
  expectLists(other);

  // A statement that borrows the session leaves nothing behind.
  Fixture h;
  f.rows.reset();
  {
    auto rows = std::make_shared<QuelmarkRows>();
    // The aliasing constructor with an empty owner yields a pointer to the session that shares no
    // ownership (use_count 0). It does not keep the session alive, so h.con has to outlast these
    // rows.
    rows->m_stmt = std::make_shared<quelmarkStatement>(
        std::shared_ptr<QuelmarkConnection>(std::shared_ptr<void>(), h.con.get()), "select");
    rows->m_con = h.con.get();
    h.rows = rows;
    ASSERT_TRUE(h.dispatch({success(1, 1, 1), dataInfo({{497, 4}}), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)})
                    .IsNil());
    // This drops only one of two references. The local rows holds the last one, so the object is
    // destroyed at the closing brace, just before the session is checked.
    h.rows.reset();
  }
  EXPECT_TRUE(h.con->m_spareColumns.abyParcel.empty());
  EXPECT_TRUE(h.con->m_spareColumns.cols.m_aColumnMetadata.empty());
}

// A closed short answer leaves its storage, emptied, to the session; the
// next request receives into it, unless the session holds a long answer's.
TEST(RowsDispatch, AShortAnswersStorageWaitsEmptyForTheNextRequest) {
  Fixture f;
  ASSERT_TRUE(f.dispatch({success(1, 1, 1), dataInfo({{497, 4}}), intRecord(5), parcel(PCLENDSTATEMENT),
                          parcel(PCLENDREQUEST)})
                  .IsNil());
  // The address is noted before Close so that the checks below can tell the same allocation from a
  // new one of equal size.
  const std::uint8_t* p = f.rows->m_abyResponse.data();
  ASSERT_TRUE(f.rows->Close().IsNil());
  EXPECT_TRUE(f.con->m_abySpareShortResponse.empty());
  // The vector is empty but keeps its capacity, so data() still gives the old address.
  EXPECT_EQ(f.con->m_abySpareShortResponse.data(), p);
  auto next = std::make_shared<QuelmarkRows>();
  // The session pointer is all that takeSpareResponse needs here; no statement is set.
  next->m_con = f.con.get();
  Bytes aby = next->takeSpareResponse();
  EXPECT_EQ(aby.data(), p);
  // A capacity of 0 shows that the storage was moved out. A copy would have left the allocation
  // with the session as well.
  EXPECT_EQ(f.con->m_abySpareShortResponse.capacity(), 0u);
  // A long answer's storage comes first.
  f.con->m_abySpareShortResponse = std::move(aby);
  f.con->m_aabySpareResponses.emplace_back(Bytes(70000));
  // The first call must also remove the long storage from the session: otherwise the second call
  // would return it again instead of the short one at p.
  EXPECT_EQ(next->takeSpareResponse().size(), 70000u);
  EXPECT_EQ(next->takeSpareResponse().data(), p);
}

TEST(RowsDispatch, MultipartRecordJoinsToTheSameRow) {
  Fixture f;
  const Bytes whole = cat({Bytes{0}, be16(6), text("abcdef")});
  // The record has nine bytes: the zero byte, two of length and six of text. Cutting at 4 leaves
  // "a" in the first part and "bcdef" in the second, so the value itself is split and can be
  // decoded only after joining.
  const Bytes a(whole.begin(), whole.begin() + 4), b(whole.begin() + 4, whole.end());
  ASSERT_TRUE(f.dispatch({success(1, 1, 1), dataInfo({{449, 10}}), parcel(PCLMULTIPARTRECORD, a),
                          parcel(PCLMULTIPARTRECORD, b), parcel(PCLENDMULTIPARTRECORD), parcel(PCLENDSTATEMENT),
                          parcel(PCLENDREQUEST)})
                  .IsNil());
  std::vector<qm::dbi::Value> row(1);
  ASSERT_TRUE(f.rows->Next(row).IsNil());
  EXPECT_EQ(*row[0].Get<std::string>(), "abcdef");
  EXPECT_TRUE(f.rows->Next(row).Is(qm::ErrEndOfData()));
}

TEST(RowsDispatch, MalformedAndUnsupportedRecords) {
  {
    Fixture f;  // a VARCHAR claiming more bytes than the record holds
    // The length says 50 and no text byte follows. Dispatch still succeeds, since a record is
    // decoded only when Next reaches it; the error belongs to that call.
    ASSERT_TRUE(f.dispatch({success(1, 1, 1), dataInfo({{449, 10}}), parcel(PCLRECORD, cat({Bytes{0}, be16(50)})),
                            parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)})
                    .IsNil());
    std::vector<qm::dbi::Value> row(1);
    qm::Error e = f.rows->Next(row);
    EXPECT_TRUE(hasCode(e, 324)) << e.Text();
  }
  {
    Fixture f;  // VARGRAPHIC: the cursor cannot decode it
    // The column type is accepted with the metadata and fails only when a row is read, so a result
    // of this type can still be opened and described.
    ASSERT_TRUE(f.dispatch({success(1, 1, 1), dataInfo({{465, 10}}), parcel(PCLRECORD, cat({Bytes{0}, be16(0)})),
                            parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)})
                    .IsNil());
    std::vector<qm::dbi::Value> row(1);
    qm::Error e = f.rows->Next(row);
    EXPECT_TRUE(hasCode(e, 322)) << e.Text();
  }
  {
    Fixture f;  // a parcel where a record was due
    ASSERT_TRUE(f.dispatch({success(1, 1, 1), dataInfo({{497, 4}}), parcel(PCLDATA), parcel(PCLENDREQUEST)}).IsNil());
    std::vector<qm::dbi::Value> row(1);
    qm::Error e = f.rows->Next(row);
    EXPECT_TRUE(hasCode(e, 323)) << e.Text();
  }
}

TEST(RowsDispatch, FailureParcelAndFailedStatusBeforeMetadata) {
  {
    Fixture f;
    // The end of the request behind the failure is still taken in, although dispatch returns an
    // error; without it the rows would count the spool as not yet freed.
    qm::Error e = f.dispatch({failure(PCLFAILURE, 1, 3807, "Object 'x' does not exist."), parcel(PCLENDREQUEST)});
    EXPECT_TRUE(hasCode(e, 3807)) << e.Text();
    EXPECT_TRUE(f.rows->m_bFreedSpool);
  }
  {
    Fixture f;  // the failure of the status is not lost behind the metadata
    // Valid metadata and a row follow the failed status. If dispatch simply went on to them, the
    // statement would look successful.
    qm::Error e = f.dispatch({failedStatus(1), dataInfo({{497, 4}}), intRecord(1), parcel(PCLENDSTATEMENT),
                              parcel(PCLENDREQUEST)});
    EXPECT_FALSE(e.IsNil());
    EXPECT_TRUE(hasCode(e, 549)) << e.Text();
  }
}

TEST(RowsDispatch, BatchErrorsKeyedOverSegments) {
  Fixture f;
  f.rows->m_bProcessingBatchRequest = true;
  f.rows->m_uBatchSegmentStartRow = 70000;  // past 16 bits
  // Row keys are the segment's start row plus the statement number, 70000 + 2 = 70002. Cut to 16
  // bits, the key would be 4466. In a batch the failure of a row is recorded in the map, so
  // dispatch returns no error.
  ASSERT_TRUE(f.dispatch({success(1, 1, 2), failure(192, 2, 2801, "Duplicate row."), parcel(PCLENDREQUEST)}).IsNil());
  ASSERT_TRUE(f.rows->m_batchStatementErrorMap.Find(70002));
  EXPECT_EQ(f.rows->m_batchStatementErrorMap.Find(70002)->m_uErrorCode, 2801);

  Fixture g;
  BatchRowErrorMap& m = g.rows->m_batchStatementErrorMap;
  m.Set(2, batchStatementError{2801, 0, "dup"});
  // Rows 1 to 3, both ends included, must each have an entry afterwards. Row 2 keeps its own error
  // 2801, while 1 and 3, which have none, get 529. The returned error 528 carries the base error's
  // text along.
  qm::Error e = g.rows->generateBatchErrors(1, 3, qm::Error::New("base"));
  EXPECT_TRUE(hasCode(e, 528)) << e.Text();
  EXPECT_NE(e.Text().find("base"), std::string::npos);
  EXPECT_EQ(m.Find(1)->m_uErrorCode, 529);
  EXPECT_EQ(m.Find(2)->m_uErrorCode, 2801);
  EXPECT_EQ(m.Find(3)->m_uErrorCode, 529);
  EXPECT_NE(m.Find(3)->m_sErrorMsg.find("3"), std::string::npos);
  g.rows->m_bTryRushfill = true;
  // With m_bTryRushfill set and no base error the call returns nil, yet row 4 is still marked 529.
  // Row 5 lies outside the range and stays absent.
  EXPECT_TRUE(g.rows->generateBatchErrors(4, 4, {}).IsNil());
  EXPECT_EQ(m.Find(4)->m_uErrorCode, 529);
  EXPECT_FALSE(m.Find(5));
}

TEST(RowsDispatch, AnAnswerThatPlacesNoCursorLeavesNoneInTheAnswersBefore) {
  // Each answer after the first is one more of the same request (a batch
  // segment, a console's further output, a procedure pass) that places no
  // cursor: the cursor stood in the first answer, whose storage goes with
  // the third. The rows then hold nothing more to read.
  const Bytes statementEnd = parcel(PCLENDSTATEMENT);
  const Bytes requestEnd = parcel(PCLENDREQUEST);
  // One request and its successive answers. The batch flag and the partition are set before the
  // first answer, because they decide how a failure parcel is treated.
  struct Case {
    const char* what;
    bool bBatch;
    Partition partition;
    std::vector<std::vector<Bytes>> answers;
  } cases[] = {
      {"batch segments whose later answers hold row errors",
       true,
       Partition::Sql,
       {{success(1, 1, 2), statementEnd, requestEnd},
        {failure(192, 1, 2801, "Duplicate row."), requestEnd},
        {failure(192, 1, 2801, "Duplicate row."), requestEnd}}},
      {"console output refused twice",
       false,
       Partition::Console,
       {{success(1, 0, 1), statementEnd}, {failure(PCLERROR, 1, 3706, "no")}, {failure(PCLERROR, 1, 3706, "no")}}},
      {"passes that end without a statement end",
       false,
       Partition::Sql,
       {{success(1, 0, 1), statementEnd, requestEnd}, {success(1, 0, 1), requestEnd}, {success(1, 0, 1), requestEnd}}},
      {"failures",
       false,
       Partition::Sql,
       {{success(1, 0, 1), statementEnd},
        {failure(PCLFAILURE, 1, 3807, "gone"), requestEnd},
        {failure(PCLFAILURE, 1, 3807, "gone"), requestEnd}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.rows->m_bProcessingBatchRequest = c.bBatch;
    f.rows->m_partition = c.partition;
    // All answers go to the same rows object, which is how the first answer's storage comes to be
    // released. Dispatch's result is ignored because some answers are failures on purpose; the
    // state after the last one is what counts.
    for (const std::vector<Bytes>& a : c.answers) {
      (void)f.dispatch(a);
      if (c.bBatch) EXPECT_TRUE(f.rows->readRestOfBatchSegment().IsNil()) << c.what;
    }
    EXPECT_FALSE(f.rows->HasNextResultSet()) << c.what;
    std::vector<qm::dbi::Value> row(1);
    EXPECT_TRUE(f.rows->Next(row).Is(qm::ErrEndOfData())) << c.what;
    // Flavor 0 means that the current header is empty, so nothing refers to an earlier answer's
    // storage any more.
    EXPECT_EQ(f.current(), 0) << c.what;
    // The console answers contain no end of request, and this fixture has no socket over which a
    // cancel could be sent when the rows go away.
    f.rows->AvoidFreeingSpool();
  }
}

TEST(RowsDispatch, MessageResultSetBecomesWarningLines) {
  Fixture f;
  // A message result set (activity 6) of one column named " Warnings ".
  Bytes item = cat({be16(449), be16(20), be16(10), text(" Warnings "), be16(0), be16(0)});
  // Here the summary count is 0 and the column count 1, followed by the column's item. The name's
  // length, 10, includes the blanks on both sides of "Warnings".
  Bytes prep = parcel(PCLPREPINFO, cat({Bytes(8, 0), be16(0), be16(1), item}));
  ASSERT_TRUE(f.dispatch({success(1, 3, 6), prep, varcharRecord("a"), varcharRecord(""), varcharRecord("b"),
                          parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)})
                  .IsNil());
  ASSERT_TRUE(f.rows->fetchMessagesFromResultSet().IsNil());
  // The column name, trimmed, becomes the first line. The empty record adds no line, so three
  // records give two lines, joined without a blank line or a final line break.
  EXPECT_EQ(f.rows->m_sWarningMsg, "Warnings\na\nb");
  EXPECT_EQ(f.rows->GetResultMetadata().M_sWarningMsg, "Warnings\na\nb");
}

TEST(RowsDispatch, FakeResultSetComesFirst) {
  Fixture f;
  // Has to be set before dispatch, which decides there which result set comes first.
  f.rows->m_bFakeResultSets = true;
  f.rows->m_sNativeSQL = "select 1";
  ASSERT_TRUE(f.dispatch({success(1, 1, 1), dataInfo({{497, 4}}), intRecord(9), parcel(PCLENDSTATEMENT),
                          parcel(PCLENDREQUEST)})
                  .IsNil());
  // These nine columns describe the fake result set; the statement's own single column appears
  // only after NextResultSet.
  ASSERT_EQ(f.rows->Columns().size(), 9u);
  EXPECT_EQ(f.rows->Columns()[0], "NativeSQL");
  EXPECT_EQ(f.rows->ColumnTypeLength(0).length, 2147483647);
  std::vector<qm::dbi::Value> row(9);
  ASSERT_TRUE(f.rows->Next(row).IsNil());
  EXPECT_EQ(*row[0].Get<std::string>(), "select 1");
  // The request number from the message header that the fixture builds.
  EXPECT_EQ(*row[1].Get<std::int32_t>(), 7);
  EXPECT_EQ(*row[3].Get<std::int16_t>(), 1);
  // This is a string of four characters, not a null value.
  EXPECT_EQ(*row[8].Get<std::string>(), "null");
  EXPECT_TRUE(f.rows->Next(row).Is(qm::ErrEndOfData()));
  // The fake set has ended but the real one is still to come, with its row unread.
  EXPECT_TRUE(f.rows->HasNextResultSet());
  ASSERT_TRUE(f.rows->NextResultSet().IsNil());
  ASSERT_EQ(f.rows->Columns().size(), 1u);
  std::vector<qm::dbi::Value> r1(1);
  ASSERT_TRUE(f.rows->Next(r1).IsNil());
  EXPECT_EQ(*r1[0].Get<std::int32_t>(), 9);
  EXPECT_TRUE(f.rows->Next(r1).Is(qm::ErrEndOfData()));
  EXPECT_FALSE(f.rows->HasNextResultSet());
}

// The handle table lives outside the rows objects, so an entry stays until it is removed. The test
// therefore ends with handle 991 free again.
TEST(RowsTable, HandlesRegisterReplaceAndLeave) {
  Fixture a, b;
  EXPECT_EQ(QuelmarkRowsFromHandle(0, 0), nullptr);
  EXPECT_EQ(QuelmarkRowsFromHandle(0, 991), nullptr);
  registerRowsHandle(991, a.rows);
  EXPECT_EQ(QuelmarkRowsFromHandle(0, 991), a.rows);
  registerRowsHandle(991, b.rows);  // a later registration replaces the entry
  EXPECT_EQ(QuelmarkRowsFromHandle(0, 991), b.rows);
  // The caller passes its own pointer, and the entry goes only if it still belongs to that object.
  // An older holder of the handle thus cannot remove its successor's entry.
  unregisterRowsHandle(991, a.rows.get());  // not a's entry any more
  EXPECT_EQ(QuelmarkRowsFromHandle(0, 991), b.rows);
  // Registration was done by hand here, so the object has to be told its handle; Close uses it to
  // remove the entry.
  b.rows->m_uRowsHandle = 991;
  // Marks the request as finished, so that Close has nothing to cancel and needs no socket.
  b.rows->m_bFreedSpool = true;
  EXPECT_TRUE(b.rows->Close().IsNil());
  EXPECT_EQ(QuelmarkRowsFromHandle(0, 991), nullptr);
}

// Numbers above 0 add "_n" before the last dot of the final path component, or at the end if it
// has none. Zero and negative numbers leave the name as it is, and an empty path stays empty.
TEST(ExportFiles, PathNames) {
  struct Case {
    const char* path;
    std::int64_t n;
    const char* want;
  } cases[] = {
      {"out.csv", 0, "out.csv"},       {"out.csv", 1, "out_1.csv"},
      {"out", 2, "out_2"},             {"a.b.csv", 3, "a.b_3.csv"},
      {"", 4, ""},                     {"out.csv", -1, "out.csv"},
      {"/data/r1.2/out", 1, "/data/r1.2/out_1"},  // only the final component's "." counts
      {"dir.d/out", 1, "dir.d/out_1"}, {"/data/r1.2/out.csv", 2, "/data/r1.2/out_2.csv"},
  };
  // Searching the whole path for the last dot would turn "/data/r1.2/out" with 1 into
  // "/data/r1_1.2/out", a file in another directory.
  for (const auto& c : cases) EXPECT_EQ(getExportFilePathName(c.path, c.n), c.want) << c.path << " " << c.n;
}
