// Small operating-system operations of the session core: the running
// program's path, the user name, starting a program from a command line
// without a shell, and checking that a file can be written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/base/SessionTag.h"

namespace quelmarksql {

// The path of the running executable; "-" when it cannot be found.
std::string getOSProgramName(SessionTag con);
// The last element of getOSProgramName.
std::string getOSProgramBaseName(SessionTag con);
// The login name of the process's effective user; empty when unknown.
std::string getOSUserName();

// The system's text of an error number with its first letter in lower case
// ("connection refused").
std::string errnoText(int nErrno);
// `s` with its first letter in lower case.
std::string lowerFirstLetter(std::string s);

// Splits at blanks (U+0020) outside double quotes. Quotes stay in the
// tokens; there is no escape character and tabs do not separate.
std::vector<std::string> splitCommandLine(std::string_view sCommandLine);

// A program and its arguments, ready to start.
struct ProcessCommand {
  std::string sProgram;               // first token without its outer quotes
  std::vector<std::string> asArgs;    // the other tokens, unchanged
};
qm::Result<ProcessCommand> parseCommandLine(std::string_view sCommandLine);

// Starts the program of the command line (no shell, looked up in PATH when
// it holds no slash) and does not wait for it; its output is not collected.
qm::Error execCommandLine(std::string_view sCommandLine);

}  // namespace quelmarksql
