// Reads an answer that arrives in several messages with the row cursor: the
// first message is dispatched, the others come from a socket pair as the
// answers to the cursor's Continue messages, so every continued response is
// received into the storage of the one before it and walked in place.
// With the settings' top bit the answer is a batch segment's: read to its
// end as a batch is (the rows' counts and statement errors taken from every
// response), then by the cursor.
// Input: one byte of request settings, then messages, each a 16-bit
// big-endian body length followed by that many body bytes (a short last
// message takes what is left). After the last message the peer's end reads
// as the end of the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Startup.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/wire/WireProtocol.h"

using namespace quelmarksql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (qm::EnsureStarted(), true);
  (void)started;
  if (size < 3) return 0;
  std::vector<Bytes> messages;
  std::size_t i = 1;
  while (i < size && messages.size() < 64) {
    std::size_t n = i + 1 < size ? (std::size_t(data[i]) << 8 | data[i + 1]) : 0;
    i += 2;
    if (i > size) i = size;
    if (n > size - i) n = size - i;
    std::vector<Bytes> body{Bytes(data + i, data + i + n)};
    messages.push_back(makeMessage(MESSAGE_CLASS_RESPONSE, messages.empty() ? MESSAGE_KIND_START : MESSAGE_KIND_CONTINUE,
                                   1, 1, 7, SESSION_CHARSET_CODE, body));
    i += n;
  }
  if (messages.empty()) return 0;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The continued responses wait in the pair before the first is asked for
  // (inputs are far smaller than the pair's buffer); the Continue messages
  // pile up unread on the other side.
  const int bufSize = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  for (std::size_t m = 1; m < messages.size(); ++m) {
    if (::write(fds[1], messages[m].data(), messages[m].size()) != static_cast<ssize_t>(messages[m].size())) {
      ::close(fds[0]);
      ::close(fds[1]);
      return 0;
    }
  }
  ::shutdown(fds[1], SHUT_WR);

  auto con = std::make_shared<QuelmarkConnection>(ConParams{});
  con->m_socket = TcpSocket::FromFd(fds[0]);
  auto rows = std::make_shared<QuelmarkRows>();
  rows->m_stmt = std::make_shared<quelmarkStatement>(con, "fuzz");
  rows->m_con = con.get();
  rows->m_bQuelmarkValues = (data[0] & 2) != 0;
  rows->m_bColumnName = (data[0] & 8) != 0;
  if (data[0] & 32) rows->m_partition = Partition::Console;
  if (data[0] & 64) rows->m_partition = Partition::Export;
  rows->m_bProcessingBatchRequest = (data[0] & 128) != 0;
  rows->m_uBatchSegmentStartRow = 16383;
  auto views = rows->setCurrentResponse(std::move(messages[0]));
  rows->processEndRequest(views);
  if (rows->processResponseBundle({}, views).IsNil() && rows->m_bProcessingBatchRequest)
    (void)rows->readRestOfBatchSegment();
  for (int nResult = 0; nResult < 16; ++nResult) {
    for (int nRow = 0; nRow < 4096; ++nRow) {
      std::vector<qm::dbi::Value> row(rows->Columns().size());
      if (!rows->Next(row).IsNil()) break;
    }
    if (!rows->HasNextResultSet() || !rows->NextResultSet().IsNil()) break;
  }
  rows->AvoidFreeingSpool();
  (void)rows->Close();
  con->m_socket.reset();
  ::close(fds[1]);
  return 0;
}
