#include "quelmarksql/idp/FileUtil.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Format.h"

namespace quelmarksql {

qm::Result<std::string> readSmallFile(const std::string& sFileName, std::size_t uMaxBytes) {
  // Non-blocking open: a name that leads to a FIFO or a device must not
  // stop the session from opening; such a file is refused below.
  const int fd = ::open(sFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return qm::Error::New(qm::Sprintf("open %v: %v", sFileName, std::string(std::strerror(errno))));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return qm::Error::New(qm::Sprintf("stat %v: %v", sFileName, std::string(std::strerror(errno))));
  if (S_ISDIR(st.st_mode)) return qm::Error::New(qm::Sprintf("read %v: is a directory", sFileName));
  if (!S_ISREG(st.st_mode)) return qm::Error::New(qm::Sprintf("read %v: not a regular file", sFileName));
  std::string s;
  std::vector<char> buf(16 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      wipeText(s);
      return qm::Error::New(qm::Sprintf("read %v: %v", sFileName, std::string(std::strerror(e))));
    }
    if (n == 0) break;
    if (s.size() + static_cast<std::size_t>(n) > uMaxBytes) {
      wipeText(s);
      OPENSSL_cleanse(buf.data(), buf.size());
      return qm::Error::New(qm::Sprintf("read %v: file is larger than %v bytes", sFileName, uMaxBytes));
    }
    s.append(buf.data(), static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return s;
}

void wipeText(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace quelmarksql
