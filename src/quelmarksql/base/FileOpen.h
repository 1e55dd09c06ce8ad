// Opening the files the driver is told to open: the CA file and folder, the
// key, certificate and encrypted-password files, the device-code message
// file, data files read and written by request directives, files the
// database asks for. One way for all of them:
//   - a name holding a NUL byte is refused (the system would stop at it and
//     open another file than the one named);
//   - the open never waits (a FIFO without a writer or reader, a device):
//     the kind is looked at before the open (opening some devices has
//     effects of its own) and again on the open descriptor, and only a
//     regular file is taken;
//   - a private file to be written (the device-code message file, which
//     holds a logon code in a folder others may share) is never reached
//     through a symbolic link at the last component of its name, is never
//     another user's, and is made readable by its owner alone; a data file
//     the application names (an export) is opened as named, links followed,
//     and a new one is made 0666 less the process's file-creation mask, so
//     that the mask decides whom the rows are shared with;
//   - a whole-file read stops at a stated size and at the end of the
//     caller's context (the logon's, while a connect reads its files).
// Errors read "open <name>: <reason>" ("read ..." for the reads), the name
// escaped and capped (outsideText: a file the database asks for is named by
// it).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "platform/Context.h"
#include "platform/Result.h"

namespace quelmarksql {

// How a file to be written is treated (see above).
enum class WrittenFile { Private, Data };

struct OpenedFile {
  int fd = -1;           // the caller's to close
  struct stat st {};     // the open file's
};

// nFlags: O_RDONLY, or O_WRONLY or O_RDWR with O_CREAT, O_APPEND or O_TRUNC
// as wanted (O_NONBLOCK, O_NOCTTY and O_CLOEXEC are added; a private file to
// be written gets O_NOFOLLOW, a new one mode 0600; a new data file mode 0666
// less the mask). The descriptor is left blocking. *pbRefused, when given,
// tells a refusal of what the name is (a NUL byte, not a regular file, a
// symbolic link to write a private file through, another user's private
// file) from a failure of the system (no such file, no permission).
qm::Result<OpenedFile> openRegularFile(const std::string& sPath, int nFlags = O_RDONLY, bool* pbRefused = nullptr,
                                       WrittenFile kind = WrittenFile::Private);

// The whole of a regular file of at most uMaxBytes bytes ("read <name>:
// file is larger than <n> bytes" past it, nothing more read), checked
// against ctx between reads. With bSecret what was read is wiped from
// memory on a failure (and from the read buffer in any case).
qm::Result<std::string> readRegularFile(const std::string& sPath, std::size_t uMaxBytes,
                                        const qm::ContextPtr& ctx = nullptr, bool bSecret = false);

}  // namespace quelmarksql
