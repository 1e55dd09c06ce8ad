/*
 * Finds error codes and SQLSTATEs in error texts with two regular expressions, and maps database
 * error codes to SQLSTATEs through a hash map. The start-up steps build these objects and publish
 * them through atomic pointers. The lookups go through LoadedAtStart, which starts the library
 * when a pointer is still null. Nothing here changes or frees a published object, so the lookups
 * can share it without a lock.
 */
#include "quelmarksql/errors/SQLState.h"

#include <re2/re2.h>

#include <atomic>
#include <charconv>
#include <unordered_map>

#include "platform/Startup.h"
#include "quelmarksql/errors/Locale.h"

namespace quelmarksql {
namespace {

// Database error codes by the SQLSTATE the driver reports for them.
struct CodeGroup {
  const char* sqlState;
  // Refers to its numbers without owning them; the arrays behind the braces below live as long as
  // kCodeGroups.
  std::initializer_list<std::uint16_t> codes;
};

// Keep a code in one group only: the map keeps the first entry it meets, so a repeat further down
// would have no effect.
const CodeGroup kCodeGroups[] = {
    {"08001", {8033, 8034}},
    {"08002", {3001, 3901}},
    {"08003", {3000, 3902}},
    {"08004", {3002, 3004, 3006, 3007, 3008, 3024, 3025, 3026, 3032, 3033, 3682}},
    {"21S01", {3812, 3813, 3814}},
    {"21S02", {3653, 3716}},
    {"22003", {2614, 2615, 2616, 2617, 2650, 2661, 2674, 2675, 2680, 2682, 2683, 2696, 3535, 3752, 3753, 3755}},
    {"22007", {2665, 2666, 3622}},
    {"22012", {2618, 2619, 2676, 2684, 3756}},
    {"22018", {3532, 3599, 3600, 3630, 3639, 3640, 3641, 3642, 3643, 3644, 3646, 3660, 3662, 3663, 3819, 3857}},
    {"23000", {2689, 2700, 2726, 2776, 2777, 2780, 2801, 2802, 2803, 3559, 3564, 3604, 3647, 3649, 3811, 3972, 3983,
               5306, 5313, 5317}},
    {"24000", {3119, 3121, 3404}},
    {"25000", {3139, 3140, 3510, 3576, 3588, 3591, 3592, 3831, 3844, 3845, 3932}},
    {"28000", {3003, 3014, 3015, 3016, 3023, 3683, 3684, 3685, 3686, 3687, 8017}},
    {"35000", {7604}},
    {"38000", {7825, 7828}},
    {"38001", {7831}},
    {"38002", {6968}},
    {"38004", {7617}},
    {"39001", {7827}},
    {"40001", {2575, 2584, 2631, 2639, 2641, 2834, 2835, 2846, 2971, 3111, 3120, 3231, 3319, 3598, 3603, 3679, 3897,
               6699}},
    {"42000", {3190, 3250, 3253, 3500, 3523, 3524, 3545, 3554, 3568, 3569, 3677, 3678, 3703, 3704, 3706, 3707, 3708,
               3709, 3715, 3717, 3727, 3728, 3729, 3730, 3731, 3732, 3733, 3735, 3736, 3737, 3738, 3739, 3751, 3759,
               3760, 3761, 3763, 3764, 3765, 3775, 3776, 3779, 3784, 3785, 3786, 3787, 3788, 3789, 3792, 3793, 3796,
               3797, 3798, 3815, 3823, 3839, 3847, 3848, 3849, 3852, 3860, 3861, 3863, 3867, 3883, 3885, 3886, 3887,
               3888, 3889, 3890, 3940, 3941}},
    {"42S01", {3801, 3803, 3804, 3805}},
    {"42S02", {3257, 3258, 3802, 3806, 3807, 3808, 3809, 3824}},
    {"42S11", {3519, 3534}},
    {"42S12", {3526}},
    {"42S21", {3515}},
    {"42S22", {3810, 3822}},
    {"45000", {7603}},
    {"HY001", {3661, 3702, 3710, 3711, 3712, 3713, 3714, 3741, 3850, 3851, 3896, 3910}},
    {"HY004", {2629, 5326, 5327}},
    {"HY008", {2827, 2938, 2953, 3110, 3134, 3265, 3266, 3416, 3514, 3917}},
};

// Filled once at start-up, read-only afterwards.
std::atomic<const re2::RE2*> regexErrorCode{nullptr};
std::atomic<const re2::RE2*> regexSQLState{nullptr};
std::atomic<const std::unordered_map<std::uint16_t, const char*>*> mapErrorCodeToSQLState{nullptr};

// Callers outside an entry point (tests, tools) may reach here before the
// library has started; start it then.
template <class T>
const T& LoadedAtStart(const std::atomic<const T*>& p) {
  // The acquire pairs with the release store in the builders: a thread that sees the pointer also
  // sees the finished object behind it.
  const T* v = p.load(std::memory_order_acquire);
  if (v == nullptr) {
    qm::EnsureStarted();
    // Load again, since v still holds the null from before the start; the dereference below relies
    // on the start having filled p.
    v = p.load(std::memory_order_acquire);
  }
  return *v;
}

const qm::StartupStep g_stepPatterns(qm::StartupStage::DriverTables, load_order::kRegexErrorCode,
                                     "error read-back patterns", &detail::buildReadBackPatterns);
const qm::StartupStep g_stepMap(qm::StartupStage::DriverTables, load_order::kMapErrorCodeToSQLState,
                                "SQLSTATE of database error codes", &detail::buildSQLStateMap);

}  // namespace

namespace detail {

void buildReadBackPatterns() {
  // The brackets are escaped to match literally, and the group captures the digits alone: "[Error
  // 3807]" gives "3807", while "[Error -5]" does not match.
  regexErrorCode.store(new re2::RE2(R"(\[Error (\d+)\])"), std::memory_order_release);
  regexSQLState.store(new re2::RE2(R"(\[SQLState (\w+)\])"), std::memory_order_release);
}

void buildSQLStateMap() {
  auto* map = new std::unordered_map<std::uint16_t, const char*>();
  for (const CodeGroup& g : kCodeGroups) {
    for (std::uint16_t code : g.codes) map->emplace(code, g.sqlState);
  }
  // Stored only once the map is full, so no reader can find it half built.
  mapErrorCodeToSQLState.store(map, std::memory_order_release);
}

}  // namespace detail

std::int64_t GetErrorCodeFromText(std::string_view sText) {
  // Points into sText instead of copying, so it is valid only as long as that text.
  re2::StringPiece digits;
  if (!re2::RE2::PartialMatch(re2::StringPiece(sText.data(), sText.size()), LoadedAtStart(regexErrorCode), &digits)) {
    return 0;
  }
  std::int64_t code = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  // Twenty nines overflow 64 bits and give 0, the same result as a text without a code.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return code;
}

// The code and the state are read from the error's head first (the text it
// was made with), which is the start of its full text: the first match there
// is the first match of the full text, and no stack text is built for it.
std::int64_t GetErrorCode(const qm::Error& errInput) {
  // A 0 from the head means no usable code there, so the full text is searched next.
  if (const std::int64_t code = GetErrorCodeFromText(errInput.HeadText())) return code;
  return GetErrorCodeFromText(errInput.Text());
}

std::string GetSQLStateFromText(std::string_view sText) {
  std::string state;
  if (!re2::RE2::PartialMatch(re2::StringPiece(sText.data(), sText.size()), LoadedAtStart(regexSQLState), &state)) {
    return "HY000";
  }
  return state;
}

std::string GetSQLState(const qm::Error& errInput) {
  const std::string_view sHead = errInput.HeadText();
  std::string state;
  // Matched here and not through GetSQLStateFromText, whose "HY000" could mean either no match or
  // a state that was really in the head.
  if (re2::RE2::PartialMatch(re2::StringPiece(sHead.data(), sHead.size()), LoadedAtStart(regexSQLState), &state)) return state;
  return GetSQLStateFromText(errInput.Text());
}

std::string SQLStateFromCode(std::uint16_t uErrorCode, std::uint16_t uErrorInfo) {
  const auto& map = LoadedAtStart(mapErrorCodeToSQLState);
  const auto it = map.find(uErrorCode);
  if (it == map.end()) return "HY000";
  const std::string_view state = it->second;
  // Compares characters, not pointers, as state is a string_view. Codes 7825 and 7828 come this
  // way.
  if (state == "38000") {
    // Digits are written one by one to keep leading zeros: an info of 7 gives "38007", and 12045
    // leaves 45 and gives "38045".
    const unsigned n = uErrorInfo % 1000u;
    std::string out = "38";
    out += static_cast<char>('0' + n / 100);
    out += static_cast<char>('0' + n / 10 % 10);
    out += static_cast<char>('0' + n % 10);
    return out;
  }
  return std::string(state);
}

// Counts distinct codes, since the map holds each code once.
std::size_t SQLStateTableSize() { return LoadedAtStart(mapErrorCodeToSQLState).size(); }

}  // namespace quelmarksql
