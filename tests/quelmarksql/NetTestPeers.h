// Loopback peers for the network tests: child processes (openssl s_server,
// tinyproxy, python3 http.server) started on ephemeral ports and stopped at
// the end, a small in-process TCP server with a scripted handler, test
// certificates made with the openssl command, and a stand-in resolver.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quelmarksql/net/Resolver.h"
#include "quelmarksql/net/Socket.h"

extern char** environ;

namespace nettest {

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qmnettest.XXXXXX";
    path_ = ::mkdtemp(tmpl);
    std::filesystem::permissions(path_, std::filesystem::perms::all);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process with its output in a file, in a process group of its own;
// the group is stopped (SIGTERM, then SIGKILL, each wait bounded) when the
// object is destroyed, and the child is killed by the kernel when the test
// process dies without running destructors.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& outFile, const std::string& cwd = "") : out_(outFile) {
    // Everything the child needs is prepared before fork.
    const int ofd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(125);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      if (ofd >= 0) {
        ::dup2(ofd, 1);
        ::dup2(ofd, 2);
      }
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // also here: no race with Stop
    if (ofd >= 0) ::close(ofd);
  }
  ~Process() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    bool bReaped = false;
    for (int i = 0; i < 100 && !bReaped; ++i) {
      bReaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!bReaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever is left of the group (the child or its own children).
    ::kill(-pid_, SIGKILL);
    for (int i = 0; i < 250 && !bReaped; ++i) {
      bReaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!bReaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }
  int Pid() const { return pid_; }
  bool Running() const {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;  // reaped: never signalled again
    return pid_ > 0;
  }
  std::string Output() const { return readFile(out_); }
  // Waits (bounded) for the output to match `re`; gives the first group.
  std::string WaitFor(const std::string& re, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const std::regex rx(re);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::smatch m;
      const std::string out = Output();
      if (std::regex_search(out, m, rx)) return m.size() > 1 ? m[1].str() : m[0].str();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

 private:
  mutable pid_t pid_ = -1;
  std::string out_;
};

inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A loopback port kept bound and never listened on: a connection to it is
// refused for as long as the holder lives, and no other process (a test
// running beside this one) can be handed it meanwhile, as a port from
// freePort() can.
class RefusedPort {
 public:
  RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusedPort() { ::close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

inline bool portOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline bool waitPortOpen(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (portOpen(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A test CA and a server certificate for localhost signed by it (and an
// EC certificate for ECDSA suites), made with the openssl command.
struct TestCerts {
  std::string caCert, caKey, cert, key, ecCert, ecKey;
  bool ok = false;
  explicit TestCerts(const TempDir& d) {
    caCert = d / "ca.pem";
    caKey = d / "ca.key";
    cert = d / "server.pem";
    key = d / "server.key";
    ecCert = d / "server-ec.pem";
    ecKey = d / "server-ec.key";
    const std::string ext = d / "ext.cnf";
    writeFile(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    ok = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + caKey + " -out " + caCert +
             " -subj /CN=QuelmarkTestCA -days 2") == 0 &&
         run("openssl req -newkey rsa:2048 -nodes -keyout " + key + " -out " + d / "server.csr" +
             " -subj /CN=localhost") == 0 &&
         run("openssl x509 -req -in " + d / "server.csr" + " -CA " + caCert + " -CAkey " + caKey +
             " -CAcreateserial -days 2 -extfile " + ext + " -out " + cert) == 0 &&
         run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + ecKey + " -out " +
             d / "server-ec.csr" + " -subj /CN=localhost") == 0 &&
         run("openssl x509 -req -in " + d / "server-ec.csr" + " -CA " + caCert + " -CAkey " + caKey +
             " -CAcreateserial -days 2 -extfile " + ext + " -out " + ecCert) == 0;
  }
};

// openssl s_server on 127.0.0.1 and an ephemeral port.
class TLSServer {
 public:
  TLSServer(const TempDir& d, const TestCerts& c, std::vector<std::string> extra, const std::string& name = "s_server",
            bool ec = false) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", ec ? c.ecCert : c.cert,
                                     "-key", ec ? c.ecKey : c.key, "-naccept", "50"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Without an HTTP mode s_server talks to its standard input and ends
    // the session when that is closed.
    if (std::find(extra.begin(), extra.end(), "-WWW") == extra.end() &&
        std::find(extra.begin(), extra.end(), "-www") == extra.end()) {
      argv.push_back("-www");
    }
    proc_ = std::make_unique<Process>(argv, d / (name + ".out"), d.path());
    const std::string p = proc_->WaitFor("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
    port = p.empty() ? 0 : std::stoi(p);
  }
  int port = 0;
  std::string Output() const { return proc_->Output(); }

 private:
  std::unique_ptr<Process> proc_;
};

// tinyproxy on 127.0.0.1 with a generated configuration.
class Tinyproxy {
 public:
  Tinyproxy(const TempDir& d, const std::string& user, const std::string& password) {
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      const int p = freePort();
      std::string conf = "Port " + std::to_string(p) +
                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Connect\n";
      if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
      if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
      const std::string confFile = d / ("tinyproxy" + std::to_string(p) + ".conf");
      writeFile(confFile, conf);
      proc_ = std::make_unique<Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", confFile},
                                        d / ("tinyproxy" + std::to_string(p) + ".out"));
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < end && proc_->Running() && !portOpen(p)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (proc_->Running() && portOpen(p)) port = p;
    }
  }
  int port = 0;
  std::string Output() const { return proc_ ? proc_->Output() : ""; }

 private:
  std::unique_ptr<Process> proc_;
};

// An in-process server on 127.0.0.1: each accepted connection runs
// `handler(fd, stop)` on the server thread, one at a time. Stopped and joined
// when destroyed.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd, const std::atomic<bool>& stop)>;
  explicit LoopbackServer(Handler h, int backlog = 16) : handler_(std::move(h)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, backlog);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (handler_) thread_ = std::thread([this] { loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(lfd_);
  }
  int port = 0;
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  void AddReceived(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu_);
    received_ += s;
  }
  int Accepted() const { return accepted_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      handler_(fd, stop_);
      ::close(fd);
    }
  }
  Handler handler_;
  int lfd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::string received_;
};

// Reads until the request's head (and a Content-Length body) has arrived,
// the peer closes, or 5 s pass.
inline std::string readRequest(int fd, const std::atomic<bool>& stop) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!stop && std::chrono::steady_clock::now() < end) {
    const auto head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      std::size_t want = 0;
      std::smatch m;
      const std::string h = got.substr(0, head);
      if (std::regex_search(h, m, std::regex("Content-Length: ([0-9]+)"))) want = std::stoul(m[1].str());
      if (got.size() >= head + 4 + want) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

inline void sendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Holds the connection open, silent, until the server stops.
// A connected pair: our socket and the peer's raw descriptor.
struct SocketPair {
  std::unique_ptr<quelmarksql::TcpSocket> sock;
  int peer = -1;
  SocketPair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    sock = quelmarksql::TcpSocket::FromFd(fds[0]);
    peer = fds[1];
  }
  ~SocketPair() {
    if (peer >= 0) ::close(peer);
  }
  void Send(const std::string& s) { sendAll(peer, s); }
  void ClosePeer() {
    ::close(peer);
    peer = -1;
  }
};

inline void stayQuiet(int, const std::atomic<bool>& stop) {
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A resolver stand-in: names map to address lists; every asked name is
// recorded. Installed for its lifetime.
class FakeResolver {
 public:
  FakeResolver() {
    prev_ = quelmarksql::setHostResolver([this](const std::string& name) -> qm::Result<std::vector<std::string>> {
      std::lock_guard<std::mutex> lock(mu_);
      asked_.push_back(name);
      if (wildcard_) return std::vector<std::string>{*wildcard_};
      const auto it = names_.find(name);
      if (it == names_.end()) return qm::Error::New("lookup " + name + ": no such host");
      return it->second;
    });
  }
  ~FakeResolver() { quelmarksql::setHostResolver(prev_); }
  void Add(const std::string& name, std::vector<std::string> addrs) {
    std::lock_guard<std::mutex> lock(mu_);
    names_[name] = std::move(addrs);
  }
  void Wildcard(const std::string& addr) {
    std::lock_guard<std::mutex> lock(mu_);
    wildcard_ = addr;
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }
  void ClearAsked() {
    std::lock_guard<std::mutex> lock(mu_);
    asked_.clear();
  }

 private:
  quelmarksql::HostResolver prev_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> names_;
  std::optional<std::string> wildcard_;
  std::vector<std::string> asked_;
};

}  // namespace nettest
