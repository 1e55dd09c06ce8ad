// A small PostgreSQL-protocol replay server for the peer benchmark (B3).
// It answers the start-up with authentication-ok, a few parameter statuses,
// key data and ready-for-query, refuses TLS and GSS encryption requests, and
// answers every query (simple or extended, any number on a connection) with
// pre-encoded rows: row description, data rows, command complete, ready
// for query. Rows go out in the format asked: binary where Bind asks for
// binary results, text for a simple query and where Bind asks for text. As the simulated server does, a query text
// holding REPLAY_ROWS=n (in a comment) asks for n rows instead of the
// default, and a SELECT from the table "wide" gets rows of the wide schema
// (ten VARCHAR(200) columns; one period of its rows is encoded and repeated).
// Each answer is encoded once and kept, so the client is what bounds a run.
// A COPY ... FROM STDIN (simple query) is taken as a sink: copy-in response
// (binary, five columns), the data counted by rows and dropped, then
// "COPY n" once the client ends the copy. A COPY ... TO STDOUT streams the
// export rows in binary COPY format (REPLAY_ROWS=n rows, else the default):
// row i (from 1) is id INTEGER i, big BIGINT i*1000003, name VARCHAR
// "name-<i>", the rows of tests/server's table that the Rushdrain bench
// fills; they are encoded once and kept, as the answers are.
// The statements an ODBC driver for this protocol sends on connecting are
// answered as a server does (each of a simple query's statements in turn):
// SET (command complete), show transaction_isolation ("read committed"),
// and a lookup in pg_type (no rows).
//
//   qm_pg_replay_server [rows]     prints "LISTENING port=P" and serves until killed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "BenchSchema.h"

namespace {

using Buf = std::vector<std::uint8_t>;

void put16(Buf& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
void put32(Buf& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
void put64(Buf& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
void putStr(Buf& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

// Appends a message: type byte, length (self included), body.
struct Msg {
  Buf& b;
  std::size_t lenAt;
  Msg(Buf& buf, char type) : b(buf) {
    b.push_back(std::uint8_t(type));
    lenAt = b.size();
    put32(b, 0);
  }
  ~Msg() {
    const std::uint32_t n = std::uint32_t(b.size() - lenAt);
    for (int i = 0; i < 4; ++i) b[lenAt + i] = std::uint8_t(n >> (24 - 8 * i));
  }
};

// Days from 1970-01-01 of a civil date.
std::int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + std::int64_t(doe) - 719468;
}
constexpr std::int64_t kPgEpochDays = 10957;  // 2000-01-01

void field(Buf& b, const void* p, std::size_t n) {
  put32(b, std::uint32_t(n));
  const auto* c = static_cast<const std::uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}

// NUMERIC binary: ndigits, weight, sign, dscale, base-10000 digits.
void numericField(Buf& b, std::int64_t unscaled) {
  const bool neg = unscaled < 0;
  std::uint64_t u = neg ? std::uint64_t(-unscaled) : std::uint64_t(unscaled);
  const std::uint16_t frac = std::uint16_t(u % 10000);
  std::uint64_t ip = u / 10000;
  std::vector<std::uint16_t> groups;
  while (ip) {
    groups.insert(groups.begin(), std::uint16_t(ip % 10000));
    ip /= 10000;
  }
  const int weight = groups.empty() ? -1 : int(groups.size()) - 1;
  groups.push_back(frac);
  while (!groups.empty() && groups.back() == 0) groups.pop_back();
  while (!groups.empty() && groups.front() == 0) groups.erase(groups.begin());
  put32(b, std::uint32_t(8 + 2 * groups.size()));
  put16(b, std::uint32_t(groups.size()));
  put16(b, std::uint32_t(std::uint16_t(std::int16_t(groups.empty() ? 0 : weight))));
  put16(b, neg ? 0x4000 : 0);
  put16(b, 4);
  for (auto g : groups) put16(b, g);
}

struct Col {
  const char* name;
  std::uint32_t oid;
  int size;
  int mod;
};

void rowDescription(Buf& b, const std::vector<Col>& cols, bool bText = false) {
  Msg m(b, 'T');
  put16(b, std::uint32_t(cols.size()));
  for (const Col& c : cols) {
    putStr(b, c.name);
    put32(b, 0);
    put16(b, 0);
    put32(b, c.oid);
    put16(b, std::uint32_t(std::uint16_t(std::int16_t(c.size))));
    put32(b, std::uint32_t(c.mod));
    put16(b, bText ? 0 : 1);
  }
}

void benchDataRow(Buf& b, std::uint64_t i) {
  const qmbench::BenchRow r = qmbench::benchRow(i);
  Msg m(b, 'D');
  put16(b, 10);
  put32(b, 8);
  put64(b, std::uint64_t(r.big));
  put32(b, 4);
  put32(b, std::uint32_t(r.id));
  std::uint64_t f;
  std::memcpy(&f, &r.ratio, 8);
  put32(b, 8);
  put64(b, f);
  numericField(b, r.amount);
  const std::int64_t days = daysFromCivil(r.year, r.month, r.day) - kPgEpochDays;
  const std::int64_t secs = std::atoi(r.stamp + 11) * 3600 + std::atoi(r.stamp + 14) * 60 + std::atoi(r.stamp + 17);
  put32(b, 8);
  put64(b, std::uint64_t(days * 86400000000LL + secs * 1000000LL + std::atoi(r.stamp + 20)));
  put32(b, 4);
  put32(b, std::uint32_t(std::int32_t(days)));
  field(b, r.code.data(), r.code.size());
  field(b, r.name.data(), r.name.size());
  put32(b, 2);
  put16(b, std::uint32_t(std::uint16_t(std::int16_t(r.tiny))));
  if (r.maybeNull) {
    put32(b, 0xFFFFFFFFu);
  } else {
    put32(b, 4);
    put32(b, std::uint32_t(r.maybe));
  }
}

void textField(Buf& b, const std::string& v) { field(b, v.data(), v.size()); }

// The bench row in text format, as a server writes each type: float8 in
// its shortest exact form, numeric with its scale, timestamp with the
// fraction's trailing zeros left out.
void benchTextRow(Buf& b, std::uint64_t i) {
  const qmbench::BenchRow r = qmbench::benchRow(i);
  Msg m(b, 'D');
  put16(b, 10);
  char t[64];
  textField(b, std::to_string(r.big));
  textField(b, std::to_string(r.id));
  const auto rc = std::to_chars(t, t + sizeof t, r.ratio);
  field(b, t, std::size_t(rc.ptr - t));
  const std::uint64_t ua = std::uint64_t(r.amount < 0 ? -r.amount : r.amount);
  int n = std::snprintf(t, sizeof t, "%s%llu.%04llu", r.amount < 0 ? "-" : "",
                        static_cast<unsigned long long>(ua / 10000), static_cast<unsigned long long>(ua % 10000));
  field(b, t, std::size_t(n));
  // "YYYY-MM-DD HH:MM:SS", then the fraction without its trailing zeros
  int e = 26;
  while (e > 20 && r.stamp[e - 1] == '0') --e;
  field(b, r.stamp, std::size_t(e > 20 ? e : 19));
  field(b, r.stamp, 10);
  textField(b, r.code);
  textField(b, r.name);
  textField(b, std::to_string(int(r.tiny)));
  if (r.maybeNull) {
    put32(b, 0xFFFFFFFFu);
  } else {
    textField(b, std::to_string(r.maybe));
  }
}

void wideDataRow(Buf& b, std::uint64_t i) {
  Msg m(b, 'D');
  put16(b, qmbench::kWideColumns);
  for (int j = 0; j < qmbench::kWideColumns; ++j) {
    const std::string v = qmbench::wideValue(i, j);
    field(b, v.data(), v.size());
  }
}

// One answer: its row description, one period of data rows (an answer of
// more rows repeats them), and its command complete.
struct Answer {
  Buf head;
  Buf body;
  std::vector<std::size_t> ends{0};  // ends[k]: where row k of the period ends
  std::uint64_t rows = 0;
  Buf tail;
};

std::shared_ptr<const Answer> encodeAnswer(bool bWide, bool bText, std::uint64_t nRows) {
  auto a = std::make_shared<Answer>();
  a->rows = nRows;
  if (bWide) {
    std::vector<Col> cols;
    static const char* const kNames[] = {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10"};
    for (const char* n : kNames) cols.push_back({n, 1043, -1, qmbench::kWideWidth + 4});
    rowDescription(a->head, cols, bText);
  } else {
    rowDescription(a->head, {{"big", 20, 8, -1},
                             {"id", 23, 4, -1},
                             {"ratio", 701, 8, -1},
                             {"amount", 1700, -1, (18 << 16 | 4) + 4},
                             {"stamp", 1114, 8, 6},
                             {"day", 1082, 4, -1},
                             {"code", 1043, -1, 16 + 4},
                             {"name", 1043, -1, 64 + 4},
                             {"tiny", 21, 2, -1},
                             {"maybe", 23, 4, -1}},
                   bText);
  }
  // the bench rows are all distinct; the wide rows repeat with their period
  const std::uint64_t period = bWide ? std::min(nRows, qmbench::kWidePeriod) : nRows;
  a->body.reserve(period * (bWide ? 1600 : 150) + 64);
  for (std::uint64_t i = 0; i < period; ++i) {
    if (bWide) {
      wideDataRow(a->body, i);  // text and binary are the same bytes
    } else if (bText) {
      benchTextRow(a->body, i);
    } else {
      benchDataRow(a->body, i);
    }
    a->ends.push_back(a->body.size());
  }
  {
    Msg m(a->tail, 'C');
    putStr(a->tail, "SELECT " + std::to_string(nRows));
  }
  return a;
}

constexpr std::uint32_t kMaxMessage = 1u << 20;
std::uint64_t g_defaultRows = 1000000;
std::mutex g_answersLock;
std::map<std::tuple<bool, bool, std::uint64_t>, std::shared_ptr<const Answer>> g_answers;
constexpr std::uint64_t kMaxRows = 100000000;

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// REPLAY_ROWS=n of a query text, else the default rows.
std::uint64_t rowsAsked(const std::string& t) {
  std::uint64_t n = g_defaultRows;
  if (const std::size_t at = t.find("replay_rows"); at != std::string::npos) {
    std::size_t k = at + 11;
    while (k < t.size() && t[k] == ' ') ++k;
    if (k < t.size() && t[k] == '=') {
      ++k;
      while (k < t.size() && t[k] == ' ') ++k;
      if (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k])))
        n = std::min<std::uint64_t>(std::strtoull(t.c_str() + k, nullptr, 10), kMaxRows);
    }
  }
  return n;
}

// The answer a query text asks for: its schema and REPLAY_ROWS, else the
// default rows, in text or binary format.
std::shared_ptr<const Answer> answerFor(const std::string& text, bool bText = false) {
  const std::string t = lower(text);
  bool bWide = false;
  for (std::size_t at = t.find("from"); at != std::string::npos; at = t.find("from", at + 4)) {
    std::size_t k = at + 4;
    if (k >= t.size() || !std::isspace(static_cast<unsigned char>(t[k]))) continue;
    while (k < t.size() && std::isspace(static_cast<unsigned char>(t[k]))) ++k;
    if (t.compare(k, 4, "wide") == 0 && (k + 4 == t.size() || !std::isalnum(static_cast<unsigned char>(t[k + 4])))) {
      bWide = true;
      break;
    }
  }
  const std::uint64_t n = rowsAsked(t);
  std::lock_guard<std::mutex> g(g_answersLock);
  auto& slot = g_answers[{bWide, bText, n}];
  if (!slot) slot = encodeAnswer(bWide, bText, n);
  return slot;
}

// The statement's text from its first word on, in lower case.
std::string stripped(const std::string& text) {
  std::size_t k = 0;
  while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
  return lower(text.substr(k));
}

bool isCopy(const std::string& text) { return stripped(text).compare(0, 5, "copy ") == 0; }
bool isCopyOut(const std::string& text) {
  const std::string t = stripped(text);
  return t.compare(0, 5, "copy ") == 0 && t.find(" to stdout") != std::string::npos;
}

// The export rows in binary COPY format, framed as copy-out response, copy
// data (64 KiB each) and copy done, then command complete.
std::shared_ptr<const Buf> encodeExport(std::uint64_t nRows) {
  Buf data;
  static const std::uint8_t kSignature[11] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', 0xFF, '\r', '\n', 0};
  data.insert(data.end(), kSignature, kSignature + 11);
  put32(data, 0);
  put32(data, 0);
  auto out = std::make_shared<Buf>();
  out->reserve(nRows * 48 + 1024);
  {
    Msg m(*out, 'H');
    out->push_back(1);
    put16(*out, 3);
    for (int i = 0; i < 3; ++i) put16(*out, 1);
  }
  auto flush = [&] {
    Msg m(*out, 'd');
    out->insert(out->end(), data.begin(), data.end());
    data.clear();
  };
  for (std::uint64_t i = 1; i <= nRows; ++i) {
    put16(data, 3);
    put32(data, 4);
    put32(data, std::uint32_t(i));
    put32(data, 8);
    put64(data, i * 1000003u);
    const std::string name = "name-" + std::to_string(i);
    field(data, name.data(), name.size());
    if (data.size() >= 65536) flush();
  }
  put16(data, 0xFFFF);
  flush();
  {
    Msg m(*out, 'c');
  }
  {
    Msg m(*out, 'C');
    putStr(*out, "COPY " + std::to_string(nRows));
  }
  return out;
}

std::mutex g_exportsLock;
std::map<std::uint64_t, std::shared_ptr<const Buf>> g_exports;

std::shared_ptr<const Buf> exportFor(const std::string& text) {
  const std::uint64_t n = rowsAsked(lower(text));
  std::lock_guard<std::mutex> g(g_exportsLock);
  auto& slot = g_exports[n];
  if (!slot) slot = encodeExport(n);
  return slot;
}

// A simple query's statements, split at the semicolons outside quotes.
std::vector<std::string> statements(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';') {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!stripped(cur).empty() || out.empty()) out.push_back(cur);
  return out;
}

bool readAll(int fd, void* p, std::size_t n) {
  auto* c = static_cast<std::uint8_t*>(p);
  while (n) {
    const ssize_t k = ::recv(fd, c, n, 0);
    if (k <= 0) return false;
    c += k;
    n -= std::size_t(k);
  }
  return true;
}
bool writeAll(int fd, const void* p, std::size_t n) {
  const auto* c = static_cast<const std::uint8_t*>(p);
  while (n) {
    const ssize_t k = ::send(fd, c, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    c += k;
    n -= std::size_t(k);
  }
  return true;
}
std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Gathers small writes into one send; large ones go straight out.
class Out {
 public:
  explicit Out(int fd) : m_fd(fd) {}
  bool add(const void* p, std::size_t n) {
    if (n >= kDirect) return flush() && writeAll(m_fd, p, n);
    const auto* c = static_cast<const std::uint8_t*>(p);
    m_buf.insert(m_buf.end(), c, c + n);
    return m_buf.size() < kDirect || flush();
  }
  bool add(const Buf& b) { return add(b.data(), b.size()); }
  Buf& pending() { return m_buf; }  // for a message appended in place
  int fd() const { return m_fd; }
  bool flush() {
    const bool ok = m_buf.empty() || writeAll(m_fd, m_buf.data(), m_buf.size());
    m_buf.clear();
    return ok;
  }

 private:
  static constexpr std::size_t kDirect = 64 * 1024;
  int m_fd;
  Buf m_buf;
};

bool sendAnswer(Out& out, const Answer& a, bool bHead) {
  if (bHead && !out.add(a.head)) return false;
  const std::uint64_t period = a.ends.size() - 1;
  if (period) {
    for (std::uint64_t k = a.rows / period; k; --k)
      if (!out.add(a.body)) return false;
    if (!out.add(a.body.data(), a.ends[a.rows % period])) return false;
  }
  return out.add(a.tail);
}

bool ready(Out& out) {
  static const Buf z = [] {
    Buf b;
    {
      Msg m(b, 'Z');
      b.push_back('I');
    }
    return b;
  }();
  return out.add(z) && out.flush();
}

Buf errorResponse(const char* code, const std::string& text) {
  Buf b;
  Msg m(b, 'E');
  b.push_back('S');
  putStr(b, "ERROR");
  b.push_back('V');
  putStr(b, "ERROR");
  b.push_back('C');
  putStr(b, code);
  b.push_back('M');
  putStr(b, text);
  b.push_back(0);
  return b;
}

// Counts the rows of a binary COPY stream fed in pieces (the data is dropped).
class CopyCount {
 public:
  void feed(const std::uint8_t* p, std::size_t n) {
    if (m_bBad) return;
    if (m_bDone) {
      m_bBad = n != 0;  // data after the trailer
      return;
    }
    m_buf.insert(m_buf.end(), p, p + n);
    for (;;) {
      const std::size_t avail = m_buf.size() - m_at;
      const std::uint8_t* q = m_buf.data() + m_at;
      if (!m_bHeader) {
        static const std::uint8_t kSignature[11] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', 0xFF, '\r', '\n', 0};
        if (avail < 19) break;
        const std::uint32_t ext = be32(q + 15);
        if (std::memcmp(q, kSignature, 11) != 0 || ext > kMaxMessage) {
          m_bBad = true;
          return;
        }
        if (avail < 19 + ext) break;
        m_at += 19 + ext;
        m_bHeader = true;
        continue;
      }
      if (avail < 2) break;
      const std::int16_t fields = std::int16_t(q[0] << 8 | q[1]);
      if (fields == -1) {
        m_bDone = true;
        m_bBad = avail != 2;
        break;
      }
      if (fields < 0) {
        m_bBad = true;
        return;
      }
      std::size_t off = 2;
      bool bWhole = true;
      for (int f = 0; f < fields && bWhole; ++f) {
        if (avail < off + 4) {
          bWhole = false;
          break;
        }
        const std::int32_t len = std::int32_t(be32(q + off));
        off += 4;
        if (len == -1) continue;
        if (len < 0) {
          m_bBad = true;
          return;
        }
        if (avail < off + std::size_t(len)) bWhole = false;
        off += std::size_t(len);
      }
      if (!bWhole) break;
      m_at += off;
      ++m_uRows;
    }
    if (m_at > (1u << 16) && m_at * 2 > m_buf.size()) {
      m_buf.erase(m_buf.begin(), m_buf.begin() + std::ptrdiff_t(m_at));
      m_at = 0;
    }
  }
  bool ok() const { return !m_bBad && m_bDone; }
  std::uint64_t rows() const { return m_uRows; }

 private:
  Buf m_buf;
  std::size_t m_at = 0;
  bool m_bHeader = false, m_bDone = false, m_bBad = false;
  std::uint64_t m_uRows = 0;
};

// A COPY FROM STDIN: the copy-in response, then copy data up to copy done
// (or copy fail); false when the line is lost or speaks out of turn.
bool copyIn(int fd, Out& out) {
  Buf g;
  {
    Msg m(g, 'G');
    g.push_back(1);  // binary
    put16(g, 5);
    for (int i = 0; i < 5; ++i) put16(g, 1);
  }
  if (!out.add(g) || !out.flush()) return false;
  CopyCount count;
  std::vector<std::uint8_t> body;
  for (;;) {
    std::uint8_t h[5];
    if (!readAll(fd, h, 5)) return false;
    const std::uint32_t len = be32(h + 1);
    if (len < 4 || len > kMaxMessage) return false;
    body.resize(len - 4);
    if (!readAll(fd, body.data(), body.size())) return false;
    switch (h[0]) {
      case 'd':
        count.feed(body.data(), body.size());
        break;
      case 'c': {
        if (!count.ok()) return out.add(errorResponse("22P04", "malformed binary COPY data")) && ready(out);
        Buf c;
        {
          Msg m(c, 'C');
          putStr(c, "COPY " + std::to_string(count.rows()));
        }
        return out.add(c) && ready(out);
      }
      case 'f':
        return out.add(errorResponse("57014", "COPY from stdin failed")) && ready(out);
      case 'H':
      case 'S':
        break;
      default:
        return false;
    }
  }
}


// The text of a query message: up to its terminating zero.
std::string cstr(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::size_t e = at;
  while (e < b.size() && b[e]) ++e;
  return std::string(b.begin() + std::ptrdiff_t(std::min(at, b.size())), b.begin() + std::ptrdiff_t(e));
}

// The result format a Bind message asks for: true for text. Portal and
// statement names, the parameter format codes and values, then the result
// format codes (none: all text; else the first is taken for every column).
bool resultsInText(const std::vector<std::uint8_t>& b) {
  std::size_t at = 0;
  for (int k = 0; k < 2; ++k) {
    while (at < b.size() && b[at]) ++at;
    ++at;
  }
  auto get16 = [&](std::size_t p) { return p + 2 <= b.size() ? std::uint32_t(b[p] << 8 | b[p + 1]) : 0u; };
  at += 2 + 2 * std::size_t(get16(at));
  const std::uint32_t nParams = get16(at);
  at += 2;
  for (std::uint32_t k = 0; k < nParams && at + 4 <= b.size(); ++k) {
    const std::uint32_t len = be32(b.data() + at);
    at += 4 + (len == 0xFFFFFFFFu ? 0 : len);
  }
  return get16(at) == 0 || get16(at + 2) == 0;
}

Buf commandComplete(const std::string& tag) {
  Buf b;
  Msg m(b, 'C');
  putStr(b, tag);
  return b;
}

// One statement of a simple query: SET, SHOW transaction_isolation and a
// pg_type lookup as a server answers them, a COPY TO STDOUT as the export,
// anything else as a query of the replayed rows in text format.
bool simpleStatement(Out& out, const std::string& text) {
  const std::string t = stripped(text);
  if (t.compare(0, 4, "set ") == 0) return out.add(commandComplete("SET"));
  if (t.compare(0, 5, "show ") == 0) {
    Buf b;
    rowDescription(b, {{"transaction_isolation", 25, -1, -1}}, true);
    {
      Msg m(b, 'D');
      put16(b, 1);
      const std::string v = "read committed";
      field(b, v.data(), v.size());
    }
    return out.add(b) && out.add(commandComplete("SHOW"));
  }
  if (t.find("from pg_type") != std::string::npos) {
    Buf b;
    rowDescription(b, {{"oid", 26, 4, -1}, {"typbasetype", 26, 4, -1}}, true);
    return out.add(b) && out.add(commandComplete("SELECT 0"));
  }
  if (isCopyOut(text)) {
    // The stream goes out through a send buffer of 128 KiB (the kernel
    // doubles it), not the default that grows to 4 MiB: the bytes then reach
    // the client while they are still in cache, and sending costs this server
    // about 30% less CPU (37 against 52 ms for 4M rows, measured), the
    // client's CPU unchanged. Set for the rest of the connection.
    const Buf& b = *exportFor(text);
    int nSendBuffer = 128 * 1024;
    if (!out.flush()) return false;
    ::setsockopt(out.fd(), SOL_SOCKET, SO_SNDBUF, &nSendBuffer, sizeof nSendBuffer);
    return out.add(b);
  }
  return sendAnswer(out, *answerFor(text, true), true);
}

void serve(int fd) {
  // start-up: length, protocol or request code, parameters
  for (;;) {
    std::uint8_t h[8];
    if (!readAll(fd, h, 8)) return;
    const std::uint32_t len = be32(h), code = be32(h + 4);
    if (len < 8 || len > kMaxMessage) return;
    std::vector<std::uint8_t> rest(len - 8);
    if (!readAll(fd, rest.data(), rest.size())) return;
    if (code == 80877103 || code == 80877104) {  // TLS or GSS encryption request: refused
      if (!writeAll(fd, "N", 1)) return;
      continue;
    }
    if (code >> 16 != 3) return;
    break;
  }
  Out out(fd);
  Buf hello;
  {
    Msg m(hello, 'R');
    put32(hello, 0);
  }
  for (auto [k, v] : {std::pair{"server_version", "15.0"}, {"server_encoding", "UTF8"}, {"client_encoding", "UTF8"},
                      {"DateStyle", "ISO, MDY"}, {"integer_datetimes", "on"}, {"standard_conforming_strings", "on"}}) {
    Msg m(hello, 'S');
    putStr(hello, k);
    putStr(hello, v);
  }
  {
    Msg m(hello, 'K');
    put32(hello, 1);
    put32(hello, 2);
  }
  if (!out.add(hello) || !ready(out)) return;

  std::shared_ptr<const Answer> parsed;  // the answer of the last Parse
  std::string parsedText;
  bool described = false;
  std::vector<std::uint8_t> body;
  for (;;) {
    std::uint8_t h[5];
    if (!readAll(fd, h, 5)) return;
    const std::uint32_t len = be32(h + 1);
    if (len < 4 || len > kMaxMessage) return;
    body.resize(len - 4);
    if (!readAll(fd, body.data(), body.size())) return;
    switch (h[0]) {
      case 'X':
        return;
      case 'Q': {  // simple query: each statement's answer (text rows, or a copy), then ready
        const std::vector<std::string> texts = statements(cstr(body, 0));
        if (texts.size() == 1 && isCopy(texts[0]) && !isCopyOut(texts[0])) {
          if (!copyIn(fd, out)) return;
          break;
        }
        for (const std::string& text : texts) {
          if (!simpleStatement(out, text)) return;
        }
        if (!ready(out)) return;
        break;
      }
      case 'P': {  // statement name, then the query text
        std::size_t at = 0;
        while (at < body.size() && body[at]) ++at;
        parsedText = cstr(body, at + 1);
        parsed = nullptr;  // taken at Bind, in the format it asks for
        Msg m(out.pending(), '1');
        break;
      }
      case 'B': {  // the result format: text unless the first result format code asks binary
        parsed = answerFor(parsedText, resultsInText(body));
        Msg m(out.pending(), '2');
        break;
      }
      case 'D':
        described = true;  // the row description goes out with the rows
        break;
      case 'E':
        // without Describe the client has the description already: it is left out
        if (!sendAnswer(out, parsed ? *parsed : *answerFor(""), described)) return;
        described = false;
        break;
      case 'S':
        if (!ready(out)) return;
        break;
      default:
        break;  // Close, Flush, ...: nothing to answer
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1) g_defaultRows = std::min<std::uint64_t>(std::strtoull(argv[1], nullptr, 10), kMaxRows);
  answerFor("");  // the default answer, encoded before the first client comes
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t al = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  std::printf("LISTENING port=%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd] {
      serve(fd);
      ::close(fd);
    }).detach();
  }
}
