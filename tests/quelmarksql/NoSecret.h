// Checks that a secret shows nowhere in a log: not in clear, not as hex
// (either case), not inside a hex dump, not as Base64 (standard or URL-safe,
// at any alignment).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quelmarksql_test {

inline std::string Hex(std::string_view s, bool upper) {
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The Base64 characters that depend on `s` alone when it starts `shift`
// bytes into a longer encoded text.
inline std::string Base64Core(std::string_view s, int shift, bool urlSafe) {
  const char* a = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes(static_cast<std::size_t>(shift), '\0');
  bytes += s;
  std::string enc;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 0; k < 4; ++k) enc += a[(v >> (18 - 6 * k)) & 63];
  }
  const std::size_t firstBit = 8 * static_cast<std::size_t>(shift), endBit = 8 * bytes.size();
  std::string core;
  for (std::size_t i = 0; 6 * i + 6 <= endBit; ++i) {
    if (6 * i >= firstBit) core += enc[i];
  }
  return core;
}

// The bytes of every hex dump in the output, one string per dump.
inline std::vector<std::string> DumpedBytes(const std::string& out) {
  std::vector<std::string> dumps;
  std::string cur;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const bool dumpLine = line.size() > 10 && line.find_first_not_of("0123456789abcdef") == 8 && line[8] == ' ' &&
                          line[9] == ' ';
    if (!dumpLine) {
      if (!cur.empty()) dumps.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    std::size_t i = 10;
    while (i + 2 < line.size() && line[i] != '|') {
      if (line[i] == ' ') {
        ++i;
        continue;
      }
      cur += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
      i += 3;
    }
  }
  if (!cur.empty()) dumps.push_back(std::move(cur));
  return dumps;
}

// Fails the test when `secret` shows in `out` in any of the forms.
inline void ExpectNoSecret(const std::string& out, const std::string& secret, const std::string& what) {
  EXPECT_EQ(out.find(secret), std::string::npos) << what << " in clear";
  for (bool upper : {false, true}) EXPECT_EQ(out.find(Hex(secret, upper)), std::string::npos) << what << " as hex";
  for (const std::string& dump : DumpedBytes(out)) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << what << " in a hex dump";
  }
  for (int shift = 0; shift < 3; ++shift) {
    for (bool url : {false, true}) {
      const std::string core = Base64Core(secret, shift, url);
      EXPECT_EQ(out.find(core), std::string::npos) << what << " as Base64 " << core;
    }
  }
}

}  // namespace quelmarksql_test
