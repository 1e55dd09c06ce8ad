// Escape translation of arbitrary request text: no crash, no hang, no read
// past the end. The first byte picks session facts (partition, send-only
// block length, token mode, database version); the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/Startup.h"
#include "quelmarksql/sql/NativeSQL.h"

namespace {

class FuzzSession : public quelmarksql::EscapeSessionRecord {
 public:
  // Never touch the file system from the fuzzer.
  qm::Error EnsureWritableFile(const std::string& sPath) override {
    return sPath.size() % 2 ? qm::Error::New("refused") : qm::Error();
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::EnsureStarted();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  FuzzSession session;
  session.params.M_sPartition = flags & 1 ? "EXPORT" : "SYX/SQL";
  session.nRushdrainReqMsgLen = flags & 2 ? 4 : 8;
  session.bTokenMode = flags & 4;
  session.sToken = flags & 8 ? "tok.en.sig" : "";
  session.config.M_uDatabaseVersionNumber = flags & 16 ? 170000 : 140000;
  session.config.M_uAGKRSupport = flags & 32 ? 1 : 0;
  session.params.M_sTMode = flags & 64 ? "ANSI" : "DEFAULT";
  session.sLocalAddress = "127.0.0.1:4000";
  session.sRemoteAddress = "[::1]:1025";
  quelmarksql::BulkManagerFacts drain;
  drain.kind = quelmarksql::BulkManagerFacts::Kind::Rushdrain;
  drain.bConnected = true;
  session.mapRequestToManager["SELECT 1"] = drain;
  session.mapRequestToErrors["SELECT 1"] = {"e"};

  quelmarksql::RequestSettings rows;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const qm::Error err = quelmarksql::toNativeSQL(session, text, rows);
  (void)err.Text().size();
  (void)quelmarksql::redactProvidedTokens(rows.m_sNativeSQL, rows);
  return 0;
}
