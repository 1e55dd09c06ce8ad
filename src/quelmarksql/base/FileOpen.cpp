/*
 * Opens a file by name and hands back a descriptor known to refer to a regular file, or reads such
 * a file whole into a string. openRegularFile checks the name, the kind of file at the path, and
 * then the kind again on the descriptor, because the path can be replaced between the two looks.
 * readRegularFile builds on it with the default read-only flags, then applies the size limit, the
 * context and the wiping of secrets. Failures come back as errors that carry the escaped name.
 */
#include "quelmarksql/base/FileOpen.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Format.h"
#include "quelmarksql/base/OutsideText.h"

namespace quelmarksql {

qm::Result<OpenedFile> openRegularFile(const std::string& sPath, int nFlags, bool* pbRefused, WrittenFile kind) {
  bool bRefusedHere = false;
  // Callers that pass no pbRefused get a local flag, so the code below can set it unconditionally.
  // It starts false, and only fail() changes it; systemFailure() leaves it alone.
  bool& bRefused = pbRefused != nullptr ? *pbRefused : bRefusedHere;
  bRefused = false;
  const bool bWrite = (nFlags & O_ACCMODE) != O_RDONLY;
  const bool bPrivate = bWrite && kind == WrittenFile::Private;
  const auto fail = [&](std::string_view sWhy, bool bRefusal) {
    bRefused = bRefusal;
    return qm::Error::New(qm::Sprintf("open %v: %v", outsideText(sPath), sWhy));
  };
  const auto systemFailure = [&](std::string_view sOp, int nErrno) {
    return qm::Error::New(qm::Sprintf("%v %v: %v", sOp, outsideText(sPath), std::string(std::strerror(nErrno))));
  };
  if (sPath.find('\0') != std::string::npos) return fail("the name holds a NUL byte", true);
  const auto refusal = [&](const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return fail("the path is a symbolic link", true);
    if (S_ISDIR(st.st_mode)) return fail("is a directory", true);
    return fail("not a regular file", true);
  };
  // A private file to be written is looked at without following a link at
  // the end of its name; any other through it.
  struct stat st {};
  // A failing lstat or stat is not an error here: the file may not exist yet and be created by the
  // open, and otherwise the open reports the reason through its own errno.
  if ((bPrivate ? ::lstat(sPath.c_str(), &st) : ::stat(sPath.c_str(), &st)) == 0 && !S_ISREG(st.st_mode))
    return refusal(st);
  OpenedFile f;
  f.fd = ::open(sPath.c_str(), nFlags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (bPrivate ? O_NOFOLLOW : 0),
                bPrivate ? 0600 : 0666);
  if (f.fd < 0) {
    const int e = errno;
    // The lstat above saw no link, so one found now was put there afterwards; O_NOFOLLOW makes the
    // open fail instead of following it.
    if (bPrivate && e == ELOOP) return fail("the path is a symbolic link", true);
    // A FIFO without a reader, a device without its unit: replaced meanwhile.
    if (e == ENXIO) return fail("not a regular file", true);
    return systemFailure("open", e);
  }
  // The error is built as the argument, so errno has been read before ::close can change it.
  const auto close = [&f](qm::Error err) {
    ::close(f.fd);
    return err;
  };
  if (::fstat(f.fd, &f.st) != 0) return close(systemFailure("stat", errno));
  if (!S_ISREG(f.st.st_mode)) return close(refusal(f.st));
  if (bPrivate && f.st.st_uid != ::geteuid()) return close(fail("the file belongs to another user", true));
  const int flags = ::fcntl(f.fd, F_GETFL);
  // O_NONBLOCK served only to keep the open from waiting; the other status flags are put back as
  // they were read.
  if (flags < 0 || ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return close(systemFailure("open", errno));
  return f;
}

qm::Result<std::string> readRegularFile(const std::string& sPath, std::size_t uMaxBytes, const qm::ContextPtr& ctx,
                                        bool bSecret) {
  qm::Result<OpenedFile> opened = openRegularFile(sPath);
  if (!opened) return opened.error();
  // Closes the descriptor on every return below, early errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{opened->fd};
  const auto tooLarge = [&] {
    return qm::Error::New(qm::Sprintf("read %v: file is larger than %v bytes", outsideText(sPath), uMaxBytes));
  };
  if (static_cast<std::uint64_t>(opened->st.st_size) > uMaxBytes) return tooLarge();
  std::string s;
  // Room for the whole file at once: a secret is not left behind in the
  // blocks a growing string gives up.
  s.reserve(static_cast<std::size_t>(opened->st.st_size) + 1);
  std::vector<char> buf(64 * 1024);
  // The wipe must come before clear(), which sets the size that OPENSSL_cleanse needs to zero.
  const auto failed = [&](qm::Error err) {
    if (bSecret && !s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
    if (bSecret) OPENSSL_cleanse(buf.data(), buf.size());
    return err;
  };
  for (;;) {
    if (ctx) {
      if (qm::Error e = ctx->Err())
        return failed(qm::Error::New(qm::Sprintf("read %v: %v", outsideText(sPath), e.Text())));
    }
    const ssize_t n = ::read(opened->fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      return failed(qm::Error::New(qm::Sprintf("read %v: %v", outsideText(sPath), std::string(std::strerror(e)))));
    }
    // The end is a read of zero bytes, not st_size, so short reads are simply appended and the
    // loop goes on.
    if (n == 0) break;
    // (A file that grew since it was looked at.)
    if (s.size() + static_cast<std::size_t>(n) > uMaxBytes) return failed(tooLarge());
    // With a limit of 100 and 90 bytes held, a read of 20 is refused above before any of it is
    // appended.
    s.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (bSecret) OPENSSL_cleanse(buf.data(), buf.size());
  return s;
}

}  // namespace quelmarksql
