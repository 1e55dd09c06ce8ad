// Reads arbitrary bytes as a bind-value block in both byte orders; a block
// that reads must re-encode as a row block the reader accepts again. Rows
// that read are bound as a batch twice, once still held by the caller
// (copied) and once given up (released row by row): both must give the same
// error or the same request parcels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hubwire/common/BindValueFormat.h"
#include "quelmarksql/api/Values.h"
#include "platform/Startup.h"
#include "quelmarksql/values/BindValidation.h"
#include "quelmarksql/codec/RequestMessage.h"

namespace {

using quelmarksql::HostValue;
using quelmarksql::NamedValue;

std::vector<std::uint8_t> boundRequest(std::vector<NamedValue> args, std::string& sErr) {
  std::int32_t nToken = 0;
  quelmarksql::BindContext ctx;
  ctx.registerDeferredLob = [&nToken](quelmarksql::ByteSeq) { return ++nToken; };
  std::vector<quelmarksql::bindMetadata> abmd;
  const bool bBatch = args.size() == 1 && args[0].Value.get<quelmarksql::HostBatch>() != nullptr;
  qm::Error err = bBatch ? quelmarksql::validateBatchValues(ctx, args, abmd)
                         : quelmarksql::validateBindValues(ctx, args, abmd);
  if (err) {
    // The message only: the stack frames after it name the caller's line.
    const std::string sText = err.Text();
    sErr = sText.substr(0, sText.find('\n'));
    return {};
  }
  quelmarksql::RequestComposeSettings rs;
  rs.m_sNativeSQL = "INSERT INTO t VALUES (?)";
  quelmarksql::ServerFeatures f;
  std::vector<std::uint8_t> out;
  std::uint64_t uRow = 0;
  for (const auto& p : quelmarksql::composeRequestParcels({&rs, &f, quelmarksql::Partition::Sql, false, args, abmd}, uRow))
    out.insert(out.end(), p.begin(), p.end());
  if (const quelmarksql::NamedBatchRows* rows = quelmarksql::batchRowsOf(args)) {
    const auto cuts = quelmarksql::calculateBatchSegmentSizes(*rows, 300);
    if (cuts.front() != 0 || cuts.back() != rows->size()) std::abort();
  }
  return out;
}

void bindBothWays(const hubwire::BindRows& rows) {
  if (rows.empty()) return;
  std::string sHeldErr, sGivenErr;
  const HostValue held = HostValue::Batch(rows);
  const auto a = boundRequest({NamedValue{"", 1, held}}, sHeldErr);
  const auto b = boundRequest({NamedValue{"", 1, HostValue::Batch(rows)}}, sGivenErr);
  if (a != b || sHeldErr != sGivenErr) std::abort();
  if (held.get<quelmarksql::HostBatch>()->rows->size() != rows.size()) std::abort();
  std::vector<NamedValue> one;
  for (std::size_t j = 0; j < rows[0].size(); ++j)
    one.push_back(NamedValue{"", static_cast<std::int64_t>(j + 1), rows[0][j]});
  std::string sOneErr;
  boundRequest(std::move(one), sOneErr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (qm::EnsureStarted(), true);
  (void)started;
  for (bool bLittle : {false, true}) {
    std::string sError;
    hubwire::BindRows rows;
    if (!hubwire::parseBinaryBindValues(0, size, data, sError, bLittle, rows)) {
      if (sError.empty()) std::abort();
      continue;
    }
    std::vector<std::uint8_t> block;
    for (const auto& row : rows) {
      if (row.empty()) std::abort();
      quelmarksql::api::SerializeRow(0, block, row, bLittle);
    }
    block.push_back('Z');
    hubwire::BindRows again;
    if (!hubwire::parseBinaryBindValues(0, block.size(), block.data(), sError, bLittle, again)) std::abort();
    if (again.size() != rows.size()) std::abort();
    bindBothWays(rows);
  }
  return 0;
}
