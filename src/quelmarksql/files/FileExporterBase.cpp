#include "quelmarksql/files/FileExporterBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Format.h"
#include "platform/Utf8.h"
#include "quelmarksql/base/FileOpen.h"
#include "quelmarksql/base/OutsideText.h"
#include "quelmarksql/base/OSUtil.h"
#include "quelmarksql/files/FileExporterCSV.h"

namespace quelmarksql {

namespace {

std::string firstCharBytes(std::string_view s) { return std::string(s.substr(0, qm::Utf8SequenceLength(s, 0))); }

}  // namespace

qm::Result<std::shared_ptr<fileExporter>> newFileExporter(const std::string& sFilePath, std::int32_t nFileType,
                                                          const std::string& sFieldSeparator,
                                                          const std::string& sFieldQuote) {
  if (nFileType != EXPORT_FILE_TYPE_CSV)
    return qm::Error::New(qm::Sprintf("newFileExporter: unsupported file type %v", nFileType));
  const std::string sSep = firstCharBytes(sFieldSeparator);
  const std::string sQuote = firstCharBytes(sFieldQuote);
  if (sSep.empty() || sQuote.empty() || sSep == sQuote || sSep == "\r" || sSep == "\n" || sQuote == "\r" ||
      sQuote == "\n")
    return qm::Error::New(qm::Sprintf("newFileExporter: field separator %q and quote %q cannot be used together",
                                      sFieldSeparator, sFieldQuote));
  auto fd = openExportFile(sFilePath, O_RDWR, true);
  if (!fd.ok()) return fd.error();
  return std::shared_ptr<fileExporter>(std::make_shared<fileExporterCSV>(sFilePath, *fd, sSep, sQuote));
}

qm::Result<int> openExportFile(const std::string& sFilePath, int nAccess, bool bTruncate) {
  // The path is the application's, opened as named (a link at its end is
  // followed), and a new file takes the process's file-creation mask: the
  // application shares its exports through it. Only a regular file is
  // written, and the open does not wait: a FIFO without a reader fails at
  // once instead of holding the request (base/FileOpen.h).
  qm::Result<OpenedFile> opened = openRegularFile(sFilePath, nAccess | O_CREAT, nullptr, WrittenFile::Data);
  if (!opened) return opened.error();
  const int fd = opened->fd;
  if (bTruncate && ::ftruncate(fd, 0) != 0) {
    const int e = errno;
    ::close(fd);
    return qm::Error::New(qm::Sprintf("truncate %v: %v", outsideText(sFilePath), std::string(std::strerror(e))));
  }
  return fd;
}

qm::Error ensureWritableExportFile(const std::string& sFilePath) {
  qm::Result<int> fd = openExportFile(sFilePath, O_WRONLY, false);
  if (!fd) return fd.error();
  ::close(*fd);
  return {};
}

fileExporterBase::~fileExporterBase() {
  if (m_file >= 0) ::close(m_file);
}

qm::Error fileExporterBase::closeFile() {
  if (m_file < 0)
    return qm::Error::New(qm::Sprintf("close %v: %v", m_sExportFilePath, std::string(std::strerror(EINVAL))));
  const int fd = m_file;
  m_file = -1;
  // The descriptor is gone whatever close answers (EINTR included).
  if (::close(fd) != 0)
    return qm::Error::New(qm::Sprintf("close %v: %v", m_sExportFilePath, std::string(std::strerror(errno))));
  return {};
}

}  // namespace quelmarksql
