// Dispatches an arbitrary response and reads it to its end with the row
// cursor: statement status, metadata, records, further results. The first
// byte picks the request's settings; the rest is the response body. The
// session has no socket, so a response that runs out ends with a
// connection error instead of a Continue message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Startup.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/wire/WireProtocol.h"

using namespace quelmarksql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (qm::EnsureStarted(), true);
  (void)started;
  if (size == 0) return 0;
  auto con = std::make_shared<QuelmarkConnection>(ConParams{});
  auto rows = std::make_shared<QuelmarkRows>();
  rows->m_stmt = std::make_shared<quelmarkStatement>(con, "fuzz");
  rows->m_con = con.get();
  rows->m_bFakeResultSets = (data[0] & 1) != 0;
  rows->m_bQuelmarkValues = (data[0] & 2) != 0;
  rows->m_bProcessingBatchRequest = (data[0] & 4) != 0;
  rows->m_bColumnName = (data[0] & 8) != 0;
  rows->m_uBatchSegmentStartRow = (data[0] & 16) ? 70000 : 0;
  if (data[0] & 32) rows->m_partition = Partition::Console;
  if (data[0] & 64) rows->m_partition = Partition::Export;
  std::vector<Bytes> body{Bytes(data + 1, data + size)};
  Bytes msg = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_START, 1, 1, 1, SESSION_CHARSET_CODE, body);
  auto views = rows->setCurrentResponse(std::move(msg));
  rows->processEndRequest(views);
  (void)rows->processResponseBundle({}, views);
  (void)rows->fetchMessagesFromResultSet();
  for (int nResult = 0; nResult < 64; ++nResult) {
    for (int nRow = 0; nRow < 4096; ++nRow) {
      std::vector<qm::dbi::Value> row(rows->Columns().size());
      if (!rows->Next(row).IsNil()) break;
    }
    (void)rows->GetResultMetadata();
    if (!rows->HasNextResultSet() || !rows->NextResultSet().IsNil()) break;
  }
  rows->AvoidFreeingSpool();
  (void)rows->Close();
  return 0;
}
