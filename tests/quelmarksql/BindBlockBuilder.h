// A writer of host bind-value blocks (the tagged form of the generic,
// Node.js and R hosts) for the tests of the road that reads them in place.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

// Writes a host bind-value block, big- or little-endian.
struct Block {
  bool bLittle = false;
  Bytes b;
  void num(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * (bLittle ? i : n - 1 - i))));
  }
  Block& I(std::int32_t v) { b.push_back('I'); num(static_cast<std::uint32_t>(v), 4); return *this; }
  Block& L(std::int64_t v) {
    b.push_back('L');
    if (bLittle) {
      const std::string s = std::to_string(v);
      num(s.size(), 8);
      b.insert(b.end(), s.begin(), s.end());
    } else {
      num(static_cast<std::uint64_t>(v), 8);
    }
    return *this;
  }
  Block& D(double d) { std::uint64_t u; std::memcpy(&u, &d, 8); b.push_back('D'); num(u, 8); return *this; }
  Block& S(const std::string& s) { b.push_back('S'); num(s.size(), 8); b.insert(b.end(), s.begin(), s.end()); return *this; }
  Block& B(const std::string& s) { b.push_back('B'); num(s.size(), 8); b.insert(b.end(), s.begin(), s.end()); return *this; }
  Block& tag(char c) { b.push_back(static_cast<std::uint8_t>(c)); return *this; }
  Block& N() { return tag('N'); }
  Block& Z() { return tag('Z'); }
};

}  // namespace quelmarksql
