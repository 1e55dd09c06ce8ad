/*
 * Answers questions about the process and its user, and starts external programs from a command
 * line. For the latter, splitCommandLine makes tokens, parseCommandLine separates the program from
 * its arguments, and execCommandLine spawns it and returns without waiting for it to finish. The
 * user name is the one piece of state kept between calls, guarded by a mutex.
 */
#include "quelmarksql/base/OSUtil.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"

extern char** environ;

namespace quelmarksql {

std::string getOSProgramName(SessionTag con) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    if (hasLog(con, LOG_DEBUG))
      logMsg(LOG_TAG_DRIVER, "DEBUG", qm::Sprintf("getOSProgramName err=%v", std::strerror(errno)));
    // Stands in for the name when the link cannot be read; getOSProgramBaseName finds no slash in
    // it and passes it on unchanged.
    return "-";
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string getOSProgramBaseName(SessionTag con) {
  const std::string s = getOSProgramName(con);
  const auto pos = s.find_last_of('/');
  return pos == std::string::npos ? s : s.substr(pos + 1);
}

std::string lowerFirstLetter(std::string s) {
  // The cast matters because tolower is undefined for negative values other than EOF, which a
  // plain char may hold.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string errnoText(int nErrno) { return lowerFirstLetter(std::strerror(nErrno)); }

// The name is looked up once per effective user: each session sends it,
// and the lookup reads the user database (a file, or a name service).
std::string getOSUserName() {
  static std::mutex mutex;
  static uid_t uKnown = static_cast<uid_t>(-1);
  static bool bKnown = false;
  static auto& sKnown = *new std::string;  // never destroyed: sessions may open at exit
  const uid_t uid = ::geteuid();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The user ID is compared on each call, so a change of effective user leads to a new lookup.
    if (bKnown && uKnown == uid) return sKnown;
  }
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  const std::string sName =
      ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name ? res->pw_name : "";
  // The lookup ran without the lock, so threads arriving together may each do it. The ID and the
  // name are stored under one lock, so a reader never sees one without the other.
  std::lock_guard<std::mutex> lock(mutex);
  uKnown = uid;
  sKnown = sName;
  bKnown = true;
  return sName;
}

// Only a blank outside quotes ends a token, and the quotes stay in it: run "a b" x"c d" gives
// three tokens, the last being x"c d" with its inner blank. A run of blanks makes no empty tokens,
// and an unclosed quote extends its token to the end of the text.
std::vector<std::string> splitCommandLine(std::string_view sCommandLine) {
  // White space at both ends goes first.
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = sCommandLine.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = sCommandLine.find_last_not_of(kSpace);
  const std::string_view s = sCommandLine.substr(b, e - b + 1);
  std::vector<std::string> tokens;
  bool bInToken = false;
  bool bQuoted = false;
  for (char c : s) {
    if (!bInToken) {
      if (c == ' ') continue;
      tokens.emplace_back(1, c);
      bInToken = true;
      bQuoted = c == '"';
      continue;
    }
    if (c == ' ' && !bQuoted) {
      bInToken = false;
      continue;
    }
    tokens.back() += c;
    if (c == '"') bQuoted = !bQuoted;
  }
  return tokens;
}

qm::Result<ProcessCommand> parseCommandLine(std::string_view sCommandLine) {
  std::vector<std::string> tokens = splitCommandLine(sCommandLine);
  if (tokens.empty()) return qm::Error::New("Program name is missing from command line");
  ProcessCommand cmd;
  // Quotes are stripped from the ends of the program name only; the arguments keep theirs as
  // typed.
  std::string& p = tokens[0];
  std::size_t b = 0, e = p.size();
  while (b < e && p[b] == '"') ++b;
  while (e > b && p[e - 1] == '"') --e;
  cmd.sProgram = p.substr(b, e - b);
  cmd.asArgs.assign(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
  return cmd;
}

qm::Error execCommandLine(std::string_view sCommandLine) {
  auto cmd = parseCommandLine(sCommandLine);
  if (!cmd) return cmd.error();
  // A first token made up only of quotes passes the parser but leaves an empty name, so it is
  // caught here.
  if (cmd->sProgram.empty()) return qm::Error::New("Program name is missing from command line");
  std::vector<std::string> argv{cmd->sProgram};
  argv.insert(argv.end(), cmd->asArgs.begin(), cmd->asArgs.end());
  // These pointers refer into argv's strings, so argv must stay unchanged until the spawn; the
  // closing null marks the end of the list.
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  // The program's output is not collected: it goes nowhere.
  ::posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, cmd->sProgram.c_str(), &fa, nullptr, av.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return qm::Error::New(qm::Sprintf("exec: %v: %v", cmd->sProgram, std::strerror(rc)));
  // Nobody waits for the program; a detached reaper keeps it from staying a zombie.
  std::thread([pid] {
    // The pid is captured by value because the function returns while this thread is still
    // waiting. Only an interrupted wait is repeated; any other result ends the thread.
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace quelmarksql
