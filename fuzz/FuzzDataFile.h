// The fuzz input as a data file that the importers open by path: an
// anonymous memory file, named through /proc/self/fd.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzfile {

class MemoryFile {
 public:
  MemoryFile() : m_fd(::memfd_create("qm-fuzz", MFD_CLOEXEC)) {}
  ~MemoryFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // Replaces the contents; the path to open.
  std::string set(const std::uint8_t* data, std::size_t size) {
    if (m_fd < 0 || ::ftruncate(m_fd, 0) != 0) __builtin_trap();
    std::size_t off = 0;
    while (off < size) {
      const ssize_t n = ::pwrite(m_fd, data + off, size - off, static_cast<off_t>(off));
      if (n <= 0) __builtin_trap();
      off += static_cast<std::size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(m_fd);
  }

 private:
  int m_fd;
};

}  // namespace fuzzfile
