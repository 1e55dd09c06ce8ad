// Elicited large objects and files: chunk sizes and sequences, the Elicit
// message, the elicit parcels, the file-name check, and the exchanges
// against the simulated server.
#include "quelmarksql/request/ElicitData.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionCommands.h"
#include "quelmarksql/codec/RequestMessage.h"
#include "quelmarksql/ElicitTestSupport.h"
#include "quelmarksql/files/FileTestSupport.h"
#include "quelmarksql/SimServer.h"

using namespace quelmarksql;
using namespace elicittest;
using simserver::SimServer;

namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// ---- pure parts --------------------------------------------------------------

TEST(ElicitChunkSize, LimitLessReserveNeverWraps) {
  // Above 100 the chunk is the limit less 100, so 101 gives 1 and 1048000 gives 1047900. Limits of
  // 1 to 100 come back unchanged, since subtracting there would leave zero or wrap round to a huge
  // unsigned number. A limit of 0 gives the fallback constant.
  struct Case {
    std::uint32_t uLimit, uChunk;
  } cases[] = {
      {0, ELICIT_FALLBACK_CHUNK_SIZE},  // not reported
      {1, 1},
      {60, 60},
      {100, 100},
      {101, 1},
      {104, 4},
      {1048000, 1047900},
      {0xFFFFFFFFu, 0xFFFFFFFFu - 100},
  };
  for (const Case& c : cases) {
    const std::uint32_t u = elicitChunkSize(c.uLimit);
    EXPECT_EQ(u, c.uChunk) << "limit " << c.uLimit;
    EXPECT_GT(u, 0u);
    if (c.uLimit != 0) EXPECT_LE(u, c.uLimit);
  }
}

// elicitChunks works on lengths alone and returns offset, length and last flag per chunk. Ten
// bytes in chunks of 4 become offsets 0, 4 and 8 with lengths 4, 4 and 2.
TEST(ElicitChunks, Sequences) {
  struct Case {
    std::uint64_t uLength;
    std::uint32_t uChunk;
    std::vector<std::uint64_t> aLengths;
  } cases[] = {
      {10, 4, {4, 4, 2}},
      {0, 4, {0}},
      {4, 4, {4}},         // exactly C: one message
      {5, 4, {4, 1}},      // C + 1: two
      {8, 4, {4, 4}},
      {3, 1000, {3}},
  };
  for (const Case& c : cases) {
    const std::vector<ElicitChunk> a = elicitChunks(c.uLength, c.uChunk);
    ASSERT_EQ(a.size(), c.aLengths.size()) << c.uLength << "/" << c.uChunk;
    std::uint64_t p = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].uOffset, p);
      EXPECT_EQ(a[i].uLength, c.aLengths[i]);
      // Just the final entry is flagged last. An empty object still yields one entry, of length 0
      // and flagged, so that the receiver gets an end to wait for.
      EXPECT_EQ(a[i].bLast, i + 1 == a.size());
      p += a[i].uLength;
    }
    EXPECT_EQ(p, c.uLength);
  }
}

TEST(ElicitMessage, FramingPrefixAndEndParcel) {
  QuelmarkConnection con{ConParams{}};
  con.m_uSessionNumber = 1234;
  con.m_uCurrentRequestNumber = 41;
  const Bytes chunk = bytesOf("abcd");
  const std::uint8_t zeros[8] = {};
  struct Case {
    bool bPrefix, bLast;
  } cases[] = {{true, true}, {true, false}, {false, false}, {false, true}};
  for (const Case& c : cases) {
    const std::uint64_t uNonceBefore = con.m_uCryptoNonce.load();
    const Bytes msg = composeElicitMessage(con, 7, c.bPrefix ? ByteView(zeros) : ByteView(), chunk, c.bLast);
    auto h = readMessageHeader(msg);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->uClass, MESSAGE_CLASS_RESPONSE);
    EXPECT_EQ(h->uKind, MESSAGE_KIND_ELICIT);
    EXPECT_EQ(h->uRequestNumber, 7u);  // the request answered, not a new one
    EXPECT_EQ(con.m_uCurrentRequestNumber.load(), 41u);
    EXPECT_EQ(h->uNonce, uNonceBefore + 1);
    EXPECT_EQ(h->uSessionNumber, 1234u);
    EXPECT_EQ(h->uControlDataLength, 0u);
    const auto parcels = responseParcels(msg);
    ASSERT_EQ(parcels.size(), c.bLast ? 2u : 1u);
    auto body = parcelBody(parcels[0]);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(getUint16BE(parcels[0], 0), PCLMULTIPARTDATA);
    Bytes want;
    // The prefix shares the parcel with the data and comes before it: 8 zero bytes and "abcd" make
    // a body of 12 bytes, and without a prefix the body is the 4 bytes alone.
    if (c.bPrefix) want.assign(8, 0);
    want.insert(want.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(Bytes(body->begin(), body->end()), want);
    if (c.bLast) {
      EXPECT_EQ(getUint16BE(parcels[1], 0), PCLENDMULTIPARTDATA);
      // A parcel's length counts its own header, so the end parcel, which has no body, announces
      // 4: two bytes of flavor and two of length.
      EXPECT_EQ(getUint16BE(parcels[1], 2), 4u);
    }
  }
  // A chunk too long for the short parcel header takes the long one.
  const Bytes big(70000, 'x');
  // A 16-bit length ends at 65535, so 70000 bytes cannot be announced in the short header. The
  // long form shows as an extra bit in the flavor.
  const Bytes bigMsg = composeElicitMessage(con, 7, {}, big, true);
  const auto parcels = responseParcels(bigMsg);
  EXPECT_EQ(getUint16BE(parcels[0], 0), PCLMULTIPARTDATA | PARCEL_APH_BIT);
}

TEST(ElicitParcels, DataAndFileBodies) {
  // The token is the first four bytes, read as a signed big-endian number: FF FF FF FE is -2. The
  // fifth byte lies beyond it and is ignored.
  const std::uint8_t tok[] = {0xFF, 0xFF, 0xFF, 0xFE, 9};
  auto t = parseElicitDataParcel(makeParcel(PCLELICITDATA, {ByteView(tok)}));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, -2);
  EXPECT_FALSE(parseElicitDataParcel(makeParcel(PCLELICITDATA, {ByteView(tok, 3)})).ok());
  EXPECT_FALSE(parseElicitDataParcel(ByteView(tok, 3)).ok());  // not even a header

  // Six fixed bytes come before the name: language, file type and the supplied byte first, and the
  // name length at the end, here 5. Cutting the body to 5 bytes breaks the fixed part, and cutting
  // it to 10 leaves four of the five name bytes.
  const std::uint8_t file[] = {1, 2, 3, 0, 0, 5, 'a', '.', 't', 'x', 't'};
  auto f = parseElicitFileParcel(makeParcel(PCLELICITFILE, {ByteView(file)}));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->uLanguage, 1);
  EXPECT_EQ(f->uFileType, 2);
  EXPECT_EQ(f->uFileSupplied, 3);
  EXPECT_EQ(f->sFileName, "a.txt");
  // Shorter than the fixed part, or than the announced name.
  EXPECT_FALSE(parseElicitFileParcel(makeParcel(PCLELICITFILE, {ByteView(file, 5)})).ok());
  EXPECT_FALSE(parseElicitFileParcel(makeParcel(PCLELICITFILE, {ByteView(file, 10)})).ok());
  // The announced name is at least 65535 bytes long but one byte follows, so the length has to be
  // checked against the body before the name is taken.
  const std::uint8_t huge[] = {0, 0, 0, 0, 0xFF, 0xFF, 'a'};
  EXPECT_FALSE(parseElicitFileParcel(makeParcel(PCLELICITFILE, {ByteView(huge)})).ok());
}

// The server chooses the name it asks for, so a file is served only if the request text holds that
// name as a quoted literal. A doubled quote counts as one: 'it''s.txt' stands for it's.txt, but
// 'its.txt' does not. A name spelled in HEX does not count, nor does one that differs in case.
TEST(ElicitFileName, OnlyFilesTheRequestNames) {
  struct Case {
    const char* sText;
    const char* sName;
    bool bOk;
  } cases[] = {
      {"QM_ELICIT_FILE '/tmp/a.txt' INTO t", "/tmp/a.txt", true},
      {"QM_ELICIT_FILE 'it''s.txt' INTO t", "it's.txt", true},  // doubled quote in the literal
      {"QM_ELICIT_FILE 'its.txt' INTO t", "it's.txt", false},
      {"QM_ELICIT_FILE HEX '2f6574632f706173737764' INTO t", "/etc/passwd", false},
      {"SELECT 1", "/etc/passwd", false},
      {"QM_ELICIT_FILE '' INTO t", "", false},  // no name, nothing to serve
      {"QM_ELICIT_FILE 'A.TXT' INTO t", "a.txt", false},  // names are exact
  };
  for (const Case& c : cases) EXPECT_EQ(fileNamedInRequest(c.sText, c.sName), c.bOk) << c.sText << " / " << c.sName;
}

// ---- against the simulated server ---------------------------------------------

TEST(ElicitDataServer, ChunksAcknowledgedAndReassembled) {
  SimServer srv({"--set", "MaxUsingDataSizeInBytes=104"});  // chunk size 4
  ASSERT_TRUE(srv.ok());
  auto con = openSession(srv);
  ASSERT_TRUE(con);
  ASSERT_EQ(elicitChunkSize(con->m_config.M_uMaxUsingDataSizeInBytes), 4u);
  struct Case {
    std::string sData;
    std::uint64_t uMessages;
  } cases[] = {{"0123456789", 3}, {"abcd", 1}, {"abcde", 2}, {"", 1}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string sTable = "lob" + std::to_string(n++);
    // The object waits in the connection under a token. The request text carries just that token,
    // and the server asks for the bytes by sending it back.
    const std::int32_t tok = registerDeferredLob(*con, bytesOf(c.sData));
    Started s = startRequest(*con, qm::Sprintf("QM_ELICIT_DATA %v INTO %v", tok, sTable));
    ASSERT_TRUE(s.err.IsNil()) << s.err.Text();
    ASSERT_EQ(firstFlavor(s.message), PCLELICITDATA);
    const std::uint64_t uNonce = con->m_uCryptoNonce.load();
    const std::uint32_t uRequest = con->m_uCurrentRequestNumber.load();
    bool bAbort = false;
    ElicitTarget t{con.get(), s.uRequestNumber, 1, s.sText, &bAbort};
    // The reply to the last chunk comes back in abyResponse as the outcome of the whole request.
    // Failures of the exchange go to err; fileErr has to stay nil for a deferred object.
    ElicitOutcome o = serveElicitData(t, qm::Context::Background(), responseParcels(s.message)[0]);
    ASSERT_TRUE(o.err.IsNil()) << o.err.Text();
    EXPECT_TRUE(o.fileErr.IsNil());
    EXPECT_FALSE(bAbort);
    EXPECT_TRUE(succeeded(o.abyResponse)) << c.sData;
    EXPECT_EQ(con->m_uCryptoNonce.load() - uNonce, c.uMessages) << c.sData;  // one message per chunk
    EXPECT_EQ(con->m_uCurrentRequestNumber.load(), uRequest);               // the request number is reused
    EXPECT_FALSE(hasDeferredLob(*con, tok));                                // taken out when elicited
    EXPECT_EQ(selectHex(*con, sTable), hexOf(c.sData)) << c.sData;
  }
}

TEST(ElicitDataServer, CancelUnknownTokenAndMissingAck) {
  // One server serves all three cases. Withholding the acknowledgement matters to the last one
  // alone, because the other two stop before any chunk has gone out.
  SimServer srv({"--set", "MaxUsingDataSizeInBytes=104", "--fault", "elicit-no-ack"});
  ASSERT_TRUE(srv.ok());
  auto con = openSession(srv);
  ASSERT_TRUE(con);
  enum class Way { Cancel, Unknown, NoAck };
  // Ten bytes would take three chunks. A cancelled context and an unknown token send just the
  // abort, one message; a missing acknowledgement stops the sending after the first chunk, which
  // with the abort makes two.
  struct Case {
    Way way;
    int nCode;
    std::uint64_t uMessages;  // chunks and the abort
  } cases[] = {{Way::Cancel, 530, 1}, {Way::Unknown, 360, 1}, {Way::NoAck, 331, 2}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string sTable = "lobx" + std::to_string(n++);
    std::int32_t tok = registerDeferredLob(*con, bytesOf("0123456789"));
    if (c.way == Way::Unknown) tok += 1000;
    Started s = startRequest(*con, qm::Sprintf("QM_ELICIT_DATA %v INTO %v", tok, sTable));
    ASSERT_TRUE(s.err.IsNil()) << s.err.Text();
    ASSERT_EQ(firstFlavor(s.message), PCLELICITDATA);
    auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
    // Cancelling comes after the request has started, so the server is already waiting for data
    // and has to be told to stop.
    if (c.way == Way::Cancel) cancel();
    const std::uint64_t uNonce = con->m_uCryptoNonce.load();
    bool bAbort = false;
    ElicitTarget t{con.get(), s.uRequestNumber, 1, s.sText, &bAbort};
    ElicitOutcome o = serveElicitData(t, ctx, responseParcels(s.message)[0]);
    EXPECT_TRUE(hasCode(o.err, c.nCode)) << o.err.Text();
    EXPECT_TRUE(bAbort);
    EXPECT_EQ(con->m_uCryptoNonce.load() - uNonce, c.uMessages);
    // The request was ended on the server: nothing was stored, and the
    // session goes on.
    EXPECT_EQ(selectHex(*con, sTable), "<error>");
    cancel();
  }
  EXPECT_TRUE(pingQuelmarkConnection(*con, qm::Context::Background()).IsNil());
}

TEST(ElicitFileServer, FileSentInChunks) {
  // Files take their chunk size from this limit, where deferred objects go by
  // MaxUsingDataSizeInBytes; 104 less 100 again gives 4.
  SimServer srv({"--set", "MaxRequestSizeInBytes=104"});  // chunk size 4
  ASSERT_TRUE(srv.ok());
  auto con = openSession(srv);
  ASSERT_TRUE(con);
  TempDir dir;
  struct Case {
    std::string sData;
    std::uint64_t uMessages;
  } cases[] = {{"0123456789", 3}, {"", 1}, {"wxyz", 1}};
  int n = 0;
  for (const Case& c : cases) {
    // The apostrophe puts the quoting to the test: it is doubled in the request, and the file-name
    // check must still match it with the plain name the server sends.
    const std::string sName = dir.path() + "/f" + std::to_string(n) + "'q.bin";
    {
      std::ofstream out(sName, std::ios::binary);
      out << c.sData;
    }
    const std::string sTable = "file" + std::to_string(n++);
    Started s = startRequest(*con, "QM_ELICIT_FILE '" + quoteDoubled(sName) + "' INTO " + sTable);
    ASSERT_TRUE(s.err.IsNil()) << s.err.Text();
    ASSERT_EQ(firstFlavor(s.message), PCLELICITFILE);
    const std::uint64_t uNonce = con->m_uCryptoNonce.load();
    ElicitTarget t{con.get(), s.uRequestNumber, 1, s.sText, nullptr};
    ElicitOutcome o = serveElicitFile(t, qm::Context::Background(), responseParcels(s.message)[0]);
    ASSERT_TRUE(o.err.IsNil()) << o.err.Text();
    EXPECT_TRUE(o.fileErr.IsNil()) << o.fileErr.Text();
    EXPECT_TRUE(succeeded(o.abyResponse));
    EXPECT_EQ(con->m_uCryptoNonce.load() - uNonce, c.uMessages);
    EXPECT_EQ(selectHex(*con, sTable), hexOf(c.sData));
  }
}

TEST(ElicitFileServer, FileErrorsSendAnEmptyLastChunk) {
  SimServer srv({"--set", "MaxRequestSizeInBytes=104"});
  ASSERT_TRUE(srv.ok());
  auto con = openSession(srv);
  ASSERT_TRUE(con);
  TempDir dir;
  const std::string sSecret = dir.path() + "/secret.txt";
  {
    std::ofstream out(sSecret, std::ios::binary);
    out << "do not send";
  }
  // Only a regular file is sent: a FIFO (whose open would wait for a
  // writer for ever) and a device are refused at once.
  const std::string sFifo = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(sFifo.c_str(), 0600), 0);
  struct Case {
    std::string sRequest;
    int nCode;
    std::string sCauseText;
  } cases[] = {
      {"QM_ELICIT_FILE '" + dir.path() + "/missing.txt' INTO m1", 330, "No such file"},
      {"QM_ELICIT_FILE '" + dir.path() + "' INTO m2", 330, "is a directory"},
      {"QM_ELICIT_FILE HEX '" + hexOf(sSecret) + "' INTO m3", 330, "not named in the request"},
      {"QM_ELICIT_FILE '" + sFifo + "' INTO m4", 330, "open " + sFifo + ": not a regular file"},
      {"QM_ELICIT_FILE '/dev/zero' INTO m5", 330, "open /dev/zero: not a regular file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sRequest);
    // The guard is set up before the file is served and is given the write side of the FIFO.
    // Rescued() tells afterwards whether an open had been waiting for a writer.
    filetest::FifoRescue rescue(sFifo, O_WRONLY);
    Started s = startRequest(*con, c.sRequest);
    ASSERT_TRUE(s.err.IsNil()) << s.err.Text();
    ASSERT_EQ(firstFlavor(s.message), PCLELICITFILE);
    const std::uint64_t uNonce = con->m_uCryptoNonce.load();
    ElicitTarget t{con.get(), s.uRequestNumber, 1, s.sText, nullptr};
    ElicitOutcome o = serveElicitFile(t, qm::Context::Background(), responseParcels(s.message)[0]);
    // The two errors are kept apart: the exchange itself succeeds, so err is nil and the request
    // completes, while fileErr says why the content is missing.
    EXPECT_TRUE(o.err.IsNil()) << o.err.Text();
    EXPECT_TRUE(hasCode(o.fileErr, c.nCode)) << o.fileErr.Text();
    EXPECT_NE(o.fileErr.Text().find(c.sCauseText), std::string::npos) << o.fileErr.Text();
    EXPECT_EQ(con->m_uCryptoNonce.load() - uNonce, 1u);  // one empty last chunk
    EXPECT_TRUE(succeeded(o.abyResponse));
    // The count goes up here once per case and picks tables m1 to m5, so the cases must stay in
    // the order of the table names in their requests. An empty string means that an empty object
    // was stored.
    EXPECT_EQ(selectHex(*con, "m" + std::to_string(++n)), "");  // nothing of the file was sent
    EXPECT_FALSE(rescue.Rescued()) << "the open waited for a writer";
  }
}

TEST(ElicitFileServer, CancelBeforeFirstChunkAborts) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto con = openSession(srv);
  ASSERT_TRUE(con);
  TempDir dir;
  const std::string sName = dir.path() + "/a.txt";
  {
    std::ofstream out(sName, std::ios::binary);
    out << "abc";
  }
  Started s = startRequest(*con, "QM_ELICIT_FILE '" + sName + "' INTO c1");
  ASSERT_TRUE(s.err.IsNil()) << s.err.Text();
  auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
  cancel();
  bool bAbort = false;
  ElicitTarget t{con.get(), s.uRequestNumber, 1, s.sText, &bAbort};
  ElicitOutcome o = serveElicitFile(t, ctx, responseParcels(s.message)[0]);
  EXPECT_TRUE(hasCode(o.err, 530)) << o.err.Text();
  EXPECT_TRUE(bAbort);
  // Selecting from c1 fails, unlike the tables filled after a file error, which hold an empty
  // object: an abort ends the request, while an empty last chunk completes it.
  EXPECT_EQ(selectHex(*con, "c1"), "<error>");
  EXPECT_TRUE(pingQuelmarkConnection(*con, qm::Context::Background()).IsNil());
}
