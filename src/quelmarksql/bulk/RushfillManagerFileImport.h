// Bulk loads fed by a data file (CSV, JSON, JSON lines, Parquet): the file
// is read in batch segments and each segment's records are dealt to the load
// sessions like the rows of a bound batch, each with its row number, so that
// the error tables name the file's rows. The USING types come from the
// destination columns and, for Parquet, from the file's column types; they
// are fixed when the manager is made, and the manager takes only files of
// the same column types afterwards.
#pragma once

#include <memory>
#include <vector>

#include "quelmarksql/bulk/RushfillManagerBase.h"

namespace quelmarksql {

class rushfillManagerFileImport : public rushfillManagerBase {
 public:
  rushfillManagerFileImport(const QuelmarkRows& appRows, std::shared_ptr<fileImporter> importer);

  qm::Error executeInsert(QuelmarkRows& rows, std::vector<NamedValue>& aBindValues,
                          const qm::ContextPtr& ctx) override;
  void setFileImporter(std::shared_ptr<fileImporter> importer) override { m_fileImporter = std::move(importer); }
  bool acceptsFileImporter(const fileImporter& importer) const override;
  bool takesBoundValues() const override { return false; }

  // The rest of the creation: the casts, the USING INSERT text, the names.
  qm::Error finishFileCreation();
  // One column's cast; an empty cast without error: a try-mode warning.
  qm::Result<std::string> getQuelmarkTypeCast(std::size_t uColumn, std::uint64_t& uRowSize, const ColumnMetadata& md);
  // One execution's file, segment after segment; counts the records read and
  // the rows accepted.
  qm::Error loadFile(QuelmarkRows& rows, const qm::ContextPtr& ctx, std::uint64_t& uToSend, std::uint64_t& uAccepted);
  // Deals a segment's records over the load sessions (one batch per session).
  qm::Result<std::vector<std::vector<NamedValue>>> distributeRows(NamedBatchRows& records);

  std::shared_ptr<fileImporter> m_fileImporter;
  std::int32_t m_nFileType = 0;                      // of the file the casts were made for
  std::vector<FileColumnDataType> m_aFileColumnTypes;  // Parquet: the file's column types
};

// A DECIMAL value fitted to `uWidth` bytes: sign-extended when shorter;
// when longer, its extra leading bytes must be sign extension (else false).
bool fitDecimalWidth(std::vector<std::uint8_t>& aby, std::size_t uWidth);

}  // namespace quelmarksql
