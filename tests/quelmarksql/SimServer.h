// Starts the simulated database server on ephemeral loopback ports for one
// test and stops it afterwards.
#pragma once

#include "support/BuildPaths.h"
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace simserver {

class SimServer {
 public:
  explicit SimServer(std::vector<std::string> extraArgs = {}) {
    std::string script = sourceDir() + "/tests/server/quelserver.py";
    std::vector<std::string> args{"/usr/bin/python3", script, "--port", "0", "--tls-port", "0", "--users", "user:pass"};
    for (auto& a : extraArgs) args.push_back(a);
    int fds[2];
    if (::pipe(fds) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* f = ::fdopen(fds[0], "r");
    char line[1024];
    // The first line that names the ports (bounded: the child ends or prints it).
    for (int i = 0; i < 50 && f && std::fgets(line, sizeof line, f); ++i) {
      std::string s(line);
      if (s.rfind("LISTENING", 0) != 0) continue;
      m_tcpPort = field(s, "tcp=");
      m_tlsPort = field(s, "tls=");
      m_cert = fieldText(s, "cert=");
      break;
    }
    m_out = f;
  }
  ~SimServer() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int st = 0;
      ::waitpid(m_pid, &st, 0);
    }
    if (m_out) std::fclose(m_out);
  }
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  bool ok() const { return m_tcpPort > 0; }
  int tcpPort() const { return m_tcpPort; }
  int tlsPort() const { return m_tlsPort; }
  const std::string& cert() const { return m_cert; }

  // Connection parameters for this server (extra: more "key":value pairs).
  std::string params(const std::string& sslmode = "DISABLE", const std::string& extra = "") const {
    std::string s = "{\"host\":\"127.0.0.1\",\"user\":\"user\",\"password\":\"pass\",\"dbs_port\":\"" +
                    std::to_string(m_tcpPort) + "\",\"https_port\":\"" + std::to_string(m_tlsPort) +
                    "\",\"sslmode\":\"" + sslmode + "\",\"cop\":\"false\"";
    if (!extra.empty()) s += "," + extra;
    return s + "}";
  }

 private:
  static std::string sourceDir() {
    const char* e = std::getenv("QM_SOURCE_DIR");
    if (e) return e;
#ifdef QM_SOURCE_DIR
    return QM_SOURCE_DIR;
#endif
    std::string f = __FILE__;  // <root>/tests/quelmarksql/SimServer.h
    for (int i = 0; i < 3; ++i) {
      auto p = f.find_last_of('/');
      if (p == std::string::npos) return ".";
      f = f.substr(0, p);
    }
    return f;
  }
  static int field(const std::string& s, const std::string& k) {
    auto p = s.find(k);
    return p == std::string::npos ? 0 : std::atoi(s.c_str() + p + k.size());
  }
  static std::string fieldText(const std::string& s, const std::string& k) {
    auto p = s.find(k);
    if (p == std::string::npos) return "";
    auto e = s.find_first_of(" \r\n", p + k.size());
    return s.substr(p + k.size(), e == std::string::npos ? std::string::npos : e - p - k.size());
  }
  pid_t m_pid = -1;
  int m_tcpPort = 0;
  int m_tlsPort = 0;
  std::string m_cert;
  FILE* m_out = nullptr;
};

// The path of a server's event log, in a folder of its own that goes with
// this object: declared before the server that writes it, it outlives the
// server, so nothing the server writes last is left behind.
class EventsFile {
 public:
  EventsFile() {
    char t[] = "/tmp/qmevents.XXXXXX";
    if (::mkdtemp(t)) m_dir = t;
    m_path = (m_dir.empty() ? std::string("/tmp") : m_dir) + "/events";
  }
  EventsFile(const EventsFile&) = delete;
  EventsFile& operator=(const EventsFile&) = delete;
  ~EventsFile() {
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_dir;
  std::string m_path;
};

}  // namespace simserver
