// The row cursor across continued responses: a peer on a socket pair
// answers each Continue with the next scripted message. The cursor walks the
// parcels of each new response in place and takes the response before the
// current one as storage for the next; the rows read and every error must be
// the same as when the very same parcels come in one response.
#include <gtest/gtest.h>

#include "support/ParcelBuilders.h"
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"

using namespace quelmarksql;

namespace {

using namespace testparcels;
Bytes success() { return parcel(PCLSUCCESS, cat({be16(1), be32(1), be16(0), be16(0), be16(1), be16(0)})); }
// One VARCHAR(400) column, nullable.
Bytes dataInfo() { return parcel(PCLDATAINFO, cat({be16(1), be16(449), be16(400)})); }
Bytes varcharBody(std::string_view s) { return cat({Bytes{0}, be16(static_cast<std::uint16_t>(s.size())), text(s)}); }
Bytes record(std::string_view s) { return parcel(PCLRECORD, varcharBody(s)); }
// The value of row n: its number, then filler that differs from row to row,
// so that a record read from overwritten storage shows.
std::string value(int n, std::size_t uLen) {
  std::string s = "row" + std::to_string(n) + ":";
  while (s.size() < uLen) s.push_back(static_cast<char>('a' + (n + s.size()) % 26));
  return s;
}

Bytes response(std::uint8_t uKind, const std::vector<Bytes>& aParcels) {
  return makeMessage(MESSAGE_CLASS_RESPONSE, uKind, 1, 1, 7, SESSION_CHARSET_CODE, aParcels);
}

bool readFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A rows object whose session talks to a peer thread; the peer answers each
// Continue with the next scripted message and stops at the end of the script
// or when the session's socket closes.
struct ContinuedFetch {
  std::shared_ptr<QuelmarkConnection> con = std::make_shared<QuelmarkConnection>(ConParams{});
  std::shared_ptr<QuelmarkRows> rows = std::make_shared<QuelmarkRows>();
  int peer = -1;
  std::thread thread;
  int nContinues = 0;  // read after stop()

  explicit ContinuedFetch(std::vector<Bytes> aScript) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    con->m_socket = TcpSocket::FromFd(fds[0]);
    peer = fds[1];
    rows->m_stmt = std::make_shared<quelmarkStatement>(con, "select");
    rows->m_con = con.get();
    thread = std::thread([this, script = std::move(aScript)] {
      for (const Bytes& msg : script) {
        std::uint8_t header[MESSAGE_HEADER_SIZE];
        if (!readFull(peer, header, sizeof header)) break;
        Bytes body(messageBodyLength(ByteView(header, sizeof header)));
        if (!readFull(peer, body.data(), body.size())) break;
        if (header[MSG_OFS_KIND] != MESSAGE_KIND_CONTINUE) break;
        ++nContinues;
        if (::write(peer, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) break;
      }
      ::shutdown(peer, SHUT_WR);  // a Continue past the script reads the end of the stream
    });
  }
  // Ends the peer (closing the session's socket) and tells how many
  // Continue messages it answered.
  int stop() {
    if (thread.joinable()) {
      if (con->m_socket) con->m_socket->Close();
      thread.join();
    }
    return nContinues;
  }
  ~ContinuedFetch() {
    stop();
    ::close(peer);
  }
  qm::Error start(const std::vector<Bytes>& aParcels) {
    auto views = rows->setCurrentResponse(response(MESSAGE_KIND_START, aParcels));
    rows->processEndRequest(views);
    return rows->processResponseBundle({}, views);
  }
};

// What the cursor gives: the rows read, then the text of the error that ended
// the reading (empty for the end of data).
// The first row where two lists of rows part, for short failure messages.
std::string firstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) return "row " + std::to_string(i) + ": " + a[i] + " vs " + b[i];
  if (a.size() != b.size()) return "lengths " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
  return {};
}

struct Outcome {
  std::vector<std::string> asRows;
  std::string sEnd;
  bool operator==(const Outcome&) const = default;
};

Outcome drain(QuelmarkRows& rows, std::size_t uMaxRows = 10000) {
  Outcome o;
  std::vector<qm::dbi::Value> row(1);
  for (std::size_t i = 0; i < uMaxRows; ++i) {
    qm::Error e = rows.Next(row);
    if (e.Object() == qm::ErrEndOfData().Object()) return o;
    if (!e.IsNil()) {
      o.sEnd = e.Text().substr(0, e.Text().find('\n'));  // the message, without the stack
      return o;
    }
    const std::string* s = row[0].Get<std::string>();
    o.asRows.push_back(s ? *s : std::string("<null>"));
  }
  o.sEnd = "too many rows";
  return o;
}

// The parcels of the whole answer after the statement's metadata, cut into
// messages: the first holds the status and metadata and aCuts[0] parcels, each
// continued response the next count.
struct Split {
  Bytes first;
  std::vector<Bytes> continued;
};
Split split(const std::vector<Bytes>& aParcels, const std::vector<std::size_t>& aCuts) {
  Split s;
  std::size_t i = 0;
  for (std::size_t m = 0; m < aCuts.size(); ++m) {
    std::vector<Bytes> part;
    if (m == 0) part = {success(), dataInfo()};
    for (std::size_t k = 0; k < aCuts[m] && i < aParcels.size(); ++k) part.push_back(aParcels[i++]);
    if (m == 0) s.first = response(MESSAGE_KIND_START, part);
    else s.continued.push_back(response(MESSAGE_KIND_CONTINUE, part));
  }
  return s;
}

// Reads the parcels once in one response and once cut as `aCuts` says.
void expectSameAsOneResponse(const std::vector<Bytes>& aParcels, const std::vector<std::size_t>& aCuts,
                             const std::string& sWhat) {
  Outcome whole;
  {
    ContinuedFetch f({});
    std::vector<Bytes> all{success(), dataInfo()};
    all.insert(all.end(), aParcels.begin(), aParcels.end());
    ASSERT_TRUE(f.start(all).IsNil()) << sWhat;
    whole = drain(*f.rows);
  }
  Split s = split(aParcels, aCuts);
  ContinuedFetch f(s.continued);
  auto views = f.rows->setCurrentResponse(std::move(s.first));
  f.rows->processEndRequest(views);
  ASSERT_TRUE(f.rows->processResponseBundle({}, views).IsNil()) << sWhat;
  const Outcome cut = drain(*f.rows);
  EXPECT_EQ(firstDifference(cut.asRows, whole.asRows), "") << sWhat;
  EXPECT_EQ(cut.sEnd, whole.sEnd) << sWhat;
}

}  // namespace

TEST(ContinuedResponse, RowsAcrossMessagesOfChangingSizeAndJoinedRecords) {
  // Message sizes go up and down, so the storage taken over from the
  // response before is sometimes larger and sometimes smaller than the new
  // one; a record is joined from three parts that span two Continues.
  std::vector<std::string> expected;
  std::vector<Bytes> parcels;
  std::vector<std::size_t> cuts;
  int n = 0;
  auto addRecords = [&](int count, std::size_t uLen) {
    for (int i = 0; i < count; ++i, ++n) {
      expected.push_back(value(n, uLen));
      parcels.push_back(record(expected.back()));
    }
  };
  addRecords(5, 20);
  cuts.push_back(5);
  addRecords(200, 300);  // about 60 KB
  cuts.push_back(200);
  addRecords(1, 10);  // much shorter than the one before
  cuts.push_back(1);
  addRecords(300, 390);  // longer than any before
  // A part right after a record would continue it: the end marker comes first.
  parcels.push_back(parcel(PCLENDMULTIPARTRECORD));
  expected.push_back(value(n++, 390));
  const Bytes whole = varcharBody(expected.back());
  parcels.push_back(parcel(PCLMULTIPARTRECORD, Bytes(whole.begin(), whole.begin() + 100)));
  cuts.push_back(302);  // the first part closes this message
  parcels.push_back(parcel(PCLMULTIPARTRECORD, Bytes(whole.begin() + 100, whole.begin() + 250)));
  cuts.push_back(1);  // the second part is the whole next one
  parcels.push_back(parcel(PCLMULTIPARTRECORD, Bytes(whole.begin() + 250, whole.end())));
  parcels.push_back(parcel(PCLENDMULTIPARTRECORD));
  addRecords(3, 50);
  cuts.push_back(5);
  addRecords(250, 200);
  parcels.push_back(parcel(PCLENDSTATEMENT));
  parcels.push_back(parcel(PCLENDREQUEST));
  cuts.push_back(252);

  Split s = split(parcels, cuts);
  const int nContinued = static_cast<int>(s.continued.size());
  ContinuedFetch f(s.continued);
  auto views = f.rows->setCurrentResponse(std::move(s.first));
  f.rows->processEndRequest(views);
  ASSERT_TRUE(f.rows->processResponseBundle({}, views).IsNil());

  std::set<const std::uint8_t*> buffers;
  std::vector<std::string> got;
  std::vector<qm::dbi::Value> row(1);
  for (std::size_t i = 0; i <= expected.size(); ++i) {
    qm::Error e = f.rows->Next(row);
    buffers.insert(f.rows->m_abyResponse.data());
    if (e.Is(qm::ErrEndOfData())) break;
    ASSERT_TRUE(e.IsNil()) << i << ": " << e.Text();
    if (i == 0) EXPECT_FALSE(f.rows->m_bFreedSpool);  // the end is in the last message
    got.push_back(*row[0].Get<std::string>());
  }
  EXPECT_EQ(firstDifference(got, expected), "");

  EXPECT_TRUE(f.rows->m_bFreedSpool);
  EXPECT_TRUE(f.rows->Close().IsNil());  // the spool is free: no Cancel travels
  EXPECT_EQ(f.stop(), nContinued);
  // Two buffers take turns once the first continued responses are in; only
  // a message longer than the storage handed over takes a new one.
  EXPECT_LE(buffers.size(), 5u);
}

TEST(ContinuedResponse, MalformedTailsFailAsInOneResponse) {
  // The broken parcels come after good ones in a continued response: the
  // cursor meets them walking in place, and must fail as it does when the
  // same parcels come in one response.
  std::vector<Bytes> good;
  for (int i = 0; i < 40; ++i) good.push_back(record(value(i, 30)));
  auto with = [&](std::initializer_list<Bytes> tail) {
    std::vector<Bytes> v = good;
    v.insert(v.end(), tail);
    return v;
  };
  Bytes claimsMore = record(value(99, 30));
  putUint16BE(claimsMore, 2, 400);  // runs past the message
  Bytes shortLength = record(value(98, 30));
  putUint16BE(shortLength, 2, 2);  // smaller than its header
  const Bytes cutHeader{0x00};     // one byte of a parcel header
  const Bytes aphCut{0x80, PCLRECORD & 0xFF, 0x00, 0x00, 0x00};  // long header cut off
  const Bytes badVarchar = parcel(PCLRECORD, cat({Bytes{0}, be16(390)}));
  struct Case {
    const char* what;
    std::vector<Bytes> parcels;
    std::vector<std::size_t> cuts;
  } cases[] = {
      {"length past the end", with({claimsMore}), {10, 25, 6}},
      {"length below the header", with({shortLength, parcel(PCLENDREQUEST)}), {20, 15, 7}},
      {"cut-off header", with({cutHeader}), {20, 19, 2}},
      {"cut-off long header", with({aphCut}), {38, 1, 2}},
      {"record shorter than its value", with({badVarchar, parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)}),
       {5, 34, 4}},
      {"multipart record cut by a foreign parcel",
       with({parcel(PCLENDMULTIPARTRECORD), parcel(PCLMULTIPARTRECORD, Bytes{0, 0}), parcel(PCLDATA),
             parcel(PCLENDREQUEST)}),
       {39, 2, 3}},
      {"end of request inside, rows after it", with({parcel(PCLENDREQUEST), record("after")}), {20, 19, 3}},
  };
  for (const Case& c : cases) expectSameAsOneResponse(c.parcels, c.cuts, c.what);
}

TEST(ContinuedResponse, BrokenStartOfAContinuedResponse) {
  // The first parcel of a continued response is checked as it arrives; the
  // record whose reading asked for it is still handed out, and the failure
  // ends the next step.
  Bytes claimsMore = record("x");
  putUint16BE(claimsMore, 2, 400);
  struct Case {
    const char* what;
    Bytes body;
    const char* error;
  } cases[] = {
      {"no body", {}, "too short for its header and one parcel header"},
      {"one byte", Bytes{0}, "too short for its header and one parcel header"},
      {"length past the end", claimsMore, "length 400 runs past the"},
      {"failure parcel", parcel(PCLFAILURE, cat({be16(1), be16(0), be16(3807), be16(4), text("gone")})), "gone"},
  };
  for (const Case& c : cases) {
    Split s = split({record("a"), record("b")}, {2});
    std::vector<Bytes> body{c.body};
    s.continued.push_back(makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_CONTINUE, 1, 1, 7, SESSION_CHARSET_CODE,
                                      body));
    ContinuedFetch f(s.continued);
    auto views = f.rows->setCurrentResponse(std::move(s.first));
    ASSERT_TRUE(f.rows->processResponseBundle({}, views).IsNil()) << c.what;
    const Outcome o = drain(*f.rows);
    EXPECT_EQ(o.asRows, (std::vector<std::string>{"a", "b"})) << c.what;
    EXPECT_NE(o.sEnd.find(c.error), std::string::npos) << c.what << ": " << o.sEnd;
    f.rows->AvoidFreeingSpool();
  }
}

TEST(ContinuedResponse, LostPeerEndsTheFetchWithAnError) {
  // The peer stops after one continued response: the read of the next one
  // fails as a lost connection. The record whose reading asked for it is
  // handed out first; the failure ends the next step, and every step after
  // it, without another Continue.
  std::vector<Bytes> parcels;
  for (int i = 0; i < 6; ++i) parcels.push_back(record(value(i, 40)));
  Split s = split(parcels, {3, 3});
  ContinuedFetch f(s.continued);
  auto views = f.rows->setCurrentResponse(std::move(s.first));
  ASSERT_TRUE(f.rows->processResponseBundle({}, views).IsNil());
  std::vector<qm::dbi::Value> row(1);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(f.rows->Next(row).IsNil()) << i;
    EXPECT_EQ(*row[0].Get<std::string>(), value(i, 40)) << i;
  }
  const qm::Error e = f.rows->Next(row);
  EXPECT_TRUE(e.Is(qm::ErrBadConnection())) << e.Text();
  EXPECT_FALSE(e.Is(qm::ErrEndOfData())) << e.Text();
  EXPECT_EQ(f.rows->Next(row).Text(), e.Text());
  EXPECT_EQ(f.rows->NextResultSet().Text(), e.Text());
  f.rows->AvoidFreeingSpool();
  EXPECT_EQ(f.stop(), 1);  // the one continued response
}

TEST(ContinuedResponse, ClosedRowsLeaveTheirStorageToTheSessionsNextAnswer) {
  // Answers of three continued responses of about 80 KB each; the second
  // answer on the session receives into the storage the first one left, and
  // reads the same rows as from fresh storage.
  std::vector<Bytes> parcels;
  std::vector<std::string> expected;
  std::vector<std::size_t> cuts{1};
  for (int m = 0; m < 3; ++m) {
    for (int i = 0; i < 200; ++i) {
      expected.push_back(value(static_cast<int>(expected.size()), 390));
      parcels.push_back(record(expected.back()));
    }
    cuts.push_back(200);
  }
  parcels.push_back(parcel(PCLENDSTATEMENT));
  parcels.push_back(parcel(PCLENDREQUEST));
  cuts.back() += 2;
  expected.erase(expected.begin());  // the first record comes in the first message
  std::vector<std::string> asFirst(1, value(0, 390));
  asFirst.insert(asFirst.end(), expected.begin(), expected.end());

  std::vector<Bytes> spares;
  for (int nAnswer = 0; nAnswer < 2; ++nAnswer) {
    SCOPED_TRACE(nAnswer);
    Split s = split(parcels, cuts);
    ContinuedFetch f(s.continued);
    f.con->m_aabySpareResponses = std::move(spares);
    std::set<const std::uint8_t*> given;
    for (const Bytes& b : f.con->m_aabySpareResponses) given.insert(b.data());
    auto views = f.rows->setCurrentResponse(std::move(s.first));
    ASSERT_TRUE(f.rows->processResponseBundle({}, views).IsNil());
    std::set<const std::uint8_t*> used;
    std::vector<std::string> got;
    std::vector<qm::dbi::Value> row(1);
    for (;;) {
      qm::Error e = f.rows->Next(row);
      if (e.Is(qm::ErrEndOfData())) break;
      ASSERT_TRUE(e.IsNil()) << e.Text();
      used.insert(f.rows->m_abyResponse.data());
      got.push_back(*row[0].Get<std::string>());
    }
    EXPECT_EQ(firstDifference(got, asFirst), "");
    // Every continued response is received into storage that was given.
    if (nAnswer == 1) {
      for (const std::uint8_t* p : given) EXPECT_EQ(used.count(p), 1u);
    }
    EXPECT_TRUE(f.rows->Close().IsNil());
    EXPECT_EQ(f.stop(), 3);
    // The two last responses' storage is the session's again; the rows keep none.
    ASSERT_EQ(f.con->m_aabySpareResponses.size(), 2u);
    EXPECT_TRUE(f.rows->m_abyResponse.empty());
    EXPECT_TRUE(f.rows->m_abyPreviousResponse.empty());
    spares = std::move(f.con->m_aabySpareResponses);
  }
}
