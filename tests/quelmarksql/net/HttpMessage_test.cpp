/*
 * Checks how an HTTP status line is split into code and message, and how a header block is read
 * from a socket. The block tests write scripted bytes into one end of a socket pair and call
 * readHttpHeaders on the other end. The result carries the raw bytes, the split lines, an error,
 * and a reader that goes on where the block stopped.
 */
#include "quelmarksql/net/HttpMessage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "quelmarksql/NetTestPeers.h"

namespace quelmarksql {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Pair = nettest::SocketPair;

std::string Str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// ---------------------------------------------------------------------------
// Header blocks and status lines

TEST(HttpMessage, StatusLines) {
  struct Case {
    std::string line;
    int code;
    std::string message;
    bool valid;
  };
  // The space after the code is required even when the message is empty: "HTTP/1.1 200 " is valid,
  // "HTTP/1.1 200" is not. A code too large for an integer is invalid too, and an invalid line
  // yields code 0 and an empty message.
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK", true},
      {"HTTP/1.0 407 Proxy Authentication Required", 407, "Proxy Authentication Required", true},
      {"HTTP/1.1 200 ", 200, "", true},
      {"HTTP/1.1 503   busy now \t", 503, "busy now", true},
      {"HTTP/2 204 x", 204, "x", true},
      {"HTTP/1.1 200", 0, "", false},
      {"http/1.1 200 OK", 0, "", false},
      {"HTTP/1.1 2x0 OK", 0, "", false},
      {"HTTP/1.1  200 OK", 0, "", false},
      {"HTTP/1.1 99999999999999999999 big", 0, "", false},
      {"", 0, "", false},
      {"garbage", 0, "", false},
  };
  for (const auto& c : cases) {
    const HttpStatusLine st = parseHttpHeader(c.line);
    EXPECT_EQ(st.nRespCode, c.code) << c.line;
    EXPECT_EQ(st.sRespMessage, c.message) << c.line;
    EXPECT_EQ(st.bValid, c.valid) << c.line;
  }
}

TEST(HttpMessage, BlockLinesRawBytesAndWhatFollows) {
  Pair p;
  // A bare "\n" ends a line but not the block, so the "\n\n" gives an empty third line. "C:
  // d\r\r\n" loses both carriage returns, and the following "\r\n" closes the block.
  p.Send("HTTP/1.1 200 OK\r\nA: b\n\nC: d\r\r\n\r\nBODY");
  p.ClosePeer();
  HttpHeaderBlock b = readHttpHeaders(*p.sock);
  ASSERT_FALSE(b.err) << b.err.Text();
  EXPECT_EQ(Str(b.abyRawHeaders), "HTTP/1.1 200 OK\r\nA: b\n\nC: d\r\r\n\r\n");
  EXPECT_THAT(b.asSplitHeaders, ElementsAre("HTTP/1.1 200 OK", "A: b", "", "C: d"));
  std::vector<std::uint8_t> rest;
  // Reading must go on through b.r, because it may already have buffered bytes beyond the block.
  EXPECT_FALSE(b.r->ReadToEnd(rest, 100));
  EXPECT_EQ(Str(rest), "BODY");
}

TEST(HttpMessage, EndOfStreamDropsThePartialLine) {
  Pair p;
  p.Send("HTTP/1.1 200 OK\r\nPartial");
  p.ClosePeer();
  HttpHeaderBlock b = readHttpHeaders(*p.sock);
  EXPECT_TRUE(b.err.Is(qm::ErrEndOfData()));
  EXPECT_EQ(Str(b.abyRawHeaders), "HTTP/1.1 200 OK\r\n");
  EXPECT_THAT(b.asSplitHeaders, ElementsAre("HTTP/1.1 200 OK"));
}

TEST(HttpMessage, AnEndlessHeaderIsCutOff) {
  // One endless line, or many short lines: the error names the block's limit.
  for (const std::string chunk : {std::string(4096, 'h'), std::string("X: y\r\n")}) {
    Pair p;
    // The sender needs its own thread: 160000 bytes may not fit in the socket buffers, and a
    // blocked send would then keep the reader from starting.
    std::thread writer([&] {
      std::string all;
      while (all.size() < 160000) all += chunk;
      nettest::sendAll(p.peer, all);
    });
    HttpHeaderBlock b = readHttpHeaders(*p.sock);
    ASSERT_TRUE(b.err);
    EXPECT_THAT(b.err.Text(), HasSubstr("HTTP header block longer than 65536 bytes"));
    EXPECT_LE(b.abyRawHeaders.size(), 65536u);
    p.ClosePeer();
    writer.join();
  }
}

}  // namespace
}  // namespace quelmarksql
