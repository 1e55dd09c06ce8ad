// Helpers of the security package's protocol tests: hex texts, QOP records
// keyed by hand, and the server sides of QM2, LDAP and JWT run as child
// processes (qm2_peer.py and mech_peer.py over the simulated server's
// modules).
#pragma once

#include "support/BuildPaths.h"
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hwquelgss/AlgAES.h"
#include "hwquelgss/AlgSHA.h"
#include "hwquelgss/Mechanism.h"
#include "hwquelgss/Qop.h"

namespace hwquelgss::testing {

inline std::string ToHex(ByteSpan b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s.empty() ? "-" : s;
}

inline Bytes FromHex(std::string_view s) {
  Bytes out;
  if (s == "-") return out;
  int pending = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      v = (c | 0x20) - 'a' + 10;
    } else {
      continue;
    }
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

// "E1 13 C0 ..." with blanks allowed.
inline Bytes Spaced(std::string_view s) { return FromHex(s); }

// A copy of the named QOP with AES and HMAC keyed from `key`.
inline algQOPEx KeyedQop(const std::string& name, ByteSpan key) {
  const auto it = gExQops().find(name);
  EXPECT_NE(it, gExQops().end()) << name;
  algQOPEx q = *it->second;
  EXPECT_EQ(newCipher(&q.legacyQOP).Major, 1u);
  EXPECT_EQ(newDigest(&q.legacyQOP).Major, 1u);
  EXPECT_EQ(q.legacyQOP.cipherCtx->aesInitializeCipher(nullptr, q.legacyQOP, key).Major, 1u);
  std::uint32_t keyLen = 0;
  EXPECT_EQ(q.legacyQOP.digestCtx->setKeyInDigestCtx(nullptr, q.legacyQOP, key, keyLen).Major, 1u);
  return q;
}

inline Bytes Iota(std::size_t n, std::uint8_t start = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// A first token as the security layer sends it: with the record's trailer.
inline Bytes AppendTrailer(const Bytes& token, const mechanismInfo& mi) {
  Bytes t = token, trailer;
  EXPECT_EQ(mi.buildTrailer(nullptr, trailer).Major, 0u);
  t.insert(t.end(), trailer.begin(), trailer.end());
  return t;
}

// A server side (a script over the simulated server's modules) in a child
// process, one command a line.
class PythonPeer {
 public:
  PythonPeer(const std::string& script, const std::vector<std::string>& args) {
    signal(SIGPIPE, SIG_IGN);
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    std::vector<std::string> argv{"python3", std::string(QM_SOURCE_DIR) + "/tests/hwquelgss/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      execv("/usr/bin/python3", cargv.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }
  ~PythonPeer() {
    if (in_ >= 0) {
      Write("QUIT\n");
      close(in_);
    }
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(20000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // Sends one command; returns the answer line without its newline ("" when the peer is gone).
  std::string Ask(const std::string& command) {
    if (!Write(command + "\n")) return "";
    std::string line;
    while (true) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return "";
      char chunk[65536];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The bytes of an "OK <hex>" answer; fails the test on anything else.
  Bytes AskBytes(const std::string& command) {
    const std::string answer = Ask(command);
    EXPECT_EQ(answer.substr(0, 3), "OK ") << command.substr(0, 40) << " -> " << answer;
    return answer.size() > 3 ? FromHex(answer.substr(3)) : Bytes();
  }

 private:
  bool Write(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = write(in_, s.data() + done, s.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

// The server side of QM2 (qm2_peer.py).
class QM2Peer : public PythonPeer {
 public:
  // caps, QOP names ("-": the server's default), key verification, TLS, CI bypass granted.
  QM2Peer(unsigned caps, const std::string& qops = "-", bool verify = true, bool tls = false, bool bypass = false)
      : PythonPeer("qm2_peer.py", {std::to_string(caps), qops, verify ? "1" : "0", tls ? "1" : "0",
                                   bypass ? "1" : "0"}) {}
};

// The server side of LDAP or JWT (mech_peer.py): the mechanism's name, then
// name=value settings.
class MechPeer : public PythonPeer {
 public:
  MechPeer(const std::string& mech, std::vector<std::string> settings)
      : PythonPeer("mech_peer.py", [&] {
          settings.insert(settings.begin(), mech);
          return settings;
        }()) {}
};

}  // namespace hwquelgss::testing
