// Byte builders for hand-made messages in tests: big-endian numbers, joined
// parts, texts and parcels.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "quelmarksql/wire/WireProtocol.h"

namespace testparcels {

using quelmarksql::ByteView;
using quelmarksql::Bytes;

// High byte first whatever the host order: 0x1234 gives 12 34.
inline Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
inline Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
// Joins the parts in the order given, with no padding or length between them.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Copies just the characters, adding no terminator or length.
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Without a body, makeParcel still gets a list of one view, which is empty.
inline Bytes parcel(std::uint16_t f, const Bytes& body = {}) { return quelmarksql::makeParcel(f, {ByteView(body)}); }

}  // namespace testparcels
