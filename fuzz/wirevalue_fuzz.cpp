// Values arrive from the server in records: any bytes under any type code
// must read (text, host forms, time, checks, adjusters) without reading
// outside the bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Startup.h"
#include "quelmarksql/values/BindValidation.h"
#include "quelmarksql/values/QuelmarkValue.h"
#include "quelmarksql/values/DeclaredParamTypes.h"

using namespace quelmarksql;

namespace {

constexpr std::uint16_t kTypes[] = {400, 404, 408, 412, 416, 420, 424, 428, 440, 448, 452, 456, 464, 468, 472,
                                    480, 484, 496, 500, 504, 508, 512, 516, 600, 604, 688, 692, 696, 748, 752,
                                    756, 760, 764, 768, 772, 776, 780, 784, 788, 792, 796, 800, 804, 808, 812,
                                    816, 820, 824, 832, 836, 840, 844, 848, 852, 856, 860, 880, 884, 888};

}  // namespace

// Layout of an input: type selector, scale, adjust width, then the value bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::EnsureStarted();
  if (size < 3) return 0;
  const std::uint16_t type = data[0] < sizeof(kTypes) / sizeof(kTypes[0]) ? kTypes[data[0]] : data[0] * 4u;
  const std::uint8_t scale = data[1];
  const std::uint8_t width = data[2];
  std::vector<std::uint8_t> bytes(data + 3, data + size);

  for (bool present : {true, false}) {
    QuelmarkValue v = present ? newQuelmarkValue(type, bytes, scale)
                              : newQuelmarkBoundNull(type, scale, width, scale, bytes.size());
    (void)v.String();
    (void)v.DebugString();
    (void)v.TypeDesc();
    (void)v.AsHwType();
    (void)v.AsTime();
    (void)v.AsNullFloat64();
    (void)v.AsNullInt64();
    (void)v.AsNullString();
    (void)v.Scale();
    (void)validateQuelmarkValue(BindContext{}, 0, v);
    const QuelmarkValue wider = v.adjustByteLength(nullptr, width, scale);
    (void)wider.String();
    if (type == 484 && !bytes.empty()) {
      v.adjustDecimalScale(scale, static_cast<std::uint8_t>(scale % 64));
      (void)v.String();
    }
  }
  return 0;
}
