#include "quelmarksql/files/FileExporterBase.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Format.h"
#include "platform/Utf8.h"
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
  // The path is the application's; a symbolic link at its last component is
  // not followed (one planted where the file is to be written would send
  // the rows elsewhere).
  const int fd = ::open(sFilePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return qm::Error::New(qm::Sprintf("open %v: the path is a symbolic link", sFilePath));
    return qm::Error::New(qm::Sprintf("open %v: %v", sFilePath, std::string(std::strerror(e))));
  }
  return std::shared_ptr<fileExporter>(std::make_shared<fileExporterCSV>(sFilePath, fd, sSep, sQuote));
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
