// Writers of result sets into data files: the writer interface the request
// layer drives (one writer per result set: the column names first, then one
// record per row, then close), its base, and the factory.
//
// Every write of a writer is checked: a failure (a full disk, say) is kept
// and answered by exportRecord and by close, so that the request fails
// instead of reporting success over a short file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/values/HostValue.h"

namespace quelmarksql {

// File type of the write directive.
inline constexpr std::int32_t EXPORT_FILE_TYPE_CSV = 1;

class fileExporter {
 public:
  virtual ~fileExporter() = default;
  // Writes out what is buffered and closes the file; the first failure of
  // any write, of the flush or of the close (an error when no file is open).
  virtual qm::Error close() = 0;
  // Writes one record (nRow 0 for the header, then 1, 2, ...); a null (host
  // null) is an empty field. Answers the first write failure so far.
  virtual qm::Error exportRecord(std::span<const HostValue> aRecord, std::int64_t nRow, bool bRushdraining) = 0;
  virtual std::string getFileExportPath() const = 0;
};

// Creates or truncates sFilePath (mode 0666 under the process's umask; a
// symbolic link at its last component is refused) and makes the writer of
// nFileType: CSV with the separator and quote texts, each one character.
qm::Result<std::shared_ptr<fileExporter>> newFileExporter(const std::string& sFilePath, std::int32_t nFileType,
                                                          const std::string& sFieldSeparator,
                                                          const std::string& sFieldQuote);

// Opens sFilePath for writing (nAccess O_WRONLY or O_RDWR), creating it with
// mode 0666 under the umask and emptying it with bTruncate. Only a regular
// file is accepted: a symbolic link at the last component, a FIFO, a device
// or a directory is refused at once, without waiting on it. The descriptor
// is the caller's (blocking, close-on-exec).
qm::Result<int> openExportFile(const std::string& sFilePath, int nAccess, bool bTruncate);
// The check that the request layer makes before running a request that
// writes sFilePath: it opens as the writer will (never truncating) and closes.
qm::Error ensureWritableExportFile(const std::string& sFilePath);

// The fields every writer starts with.
class fileExporterBase : public fileExporter {
 public:
  ~fileExporterBase() override;
  fileExporterBase(const fileExporterBase&) = delete;
  fileExporterBase& operator=(const fileExporterBase&) = delete;
  std::string getFileExportPath() const override { return m_sExportFilePath; }

 protected:
  fileExporterBase(std::string sPath, int fd) : m_sExportFilePath(std::move(sPath)), m_file(fd) {}
  // Closes the descriptor: its failure, or an invalid-argument error when
  // none is open.
  qm::Error closeFile();

  std::string m_sExportFilePath;
  int m_file = -1;
  bool m_bRushdraining = false;
};

}  // namespace quelmarksql
