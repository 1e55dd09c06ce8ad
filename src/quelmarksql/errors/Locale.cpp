/*
 * Publishes compiled regular expressions, a map of export directive names and the tool chain text
 * through atomic pointers that startup steps fill and accessors read. A pointer starts out null;
 * its step builds the object and stores it with release order, and the accessor loads it with
 * acquire order, starting the library itself if it comes too early. The same series of steps sets
 * the Japanese locale flag from the environment and has both language templates of the message
 * catalogue checked.
 */
#include "quelmarksql/errors/Locale.h"

#include <re2/re2.h>

#include <atomic>
#include <cstdlib>

#include "platform/Format.h"
#include "platform/Startup.h"
#include "quelmarksql/errors/ErrorDescriptor.h"

namespace quelmarksql {

const char* const G_sHwPlatform = "linux amd64";

namespace {

// The objects are made with new and not deleted here, so references handed out by the accessors
// stay usable until the process ends.
std::atomic<const std::string*> g_sHwRuntime{nullptr};
std::atomic<const std::map<int, std::string>*> g_mapWriteFileEscFuncNames{nullptr};

std::atomic<const re2::RE2*> g_regexNonAlphaNumeric{nullptr};
std::atomic<const re2::RE2*> g_regexBackslashAsterisk{nullptr};
std::atomic<const re2::RE2*> g_regexPortRange{nullptr};
std::atomic<const re2::RE2*> g_regexHttpHeader{nullptr};
std::atomic<const re2::RE2*> g_reNonDigits{nullptr};
std::atomic<const re2::RE2*> g_reWhiteSpace{nullptr};

// The acquire load pairs with the release store in the step, so a thread that sees the pointer
// also sees the finished object.
template <class T>
const T& Loaded(const std::atomic<const T*>& p) {
  const T* v = p.load(std::memory_order_acquire);
  if (v == nullptr) {
    // The filling step runs inside this call. A step must therefore not read a table whose order
    // number is higher than its own, because that slot is still empty.
    qm::EnsureStarted();
    v = p.load(std::memory_order_acquire);
  }
  return *v;
}

// Every pattern is a constant known to compile.
void Compile(std::atomic<const re2::RE2*>& slot, const char* pattern) {
  slot.store(new re2::RE2(pattern), std::memory_order_release);
}

std::string ToolchainVersion() {
#if defined(__clang__)
  return qm::Sprintf("clang%v.%v.%v", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return qm::Sprintf("gcc%v.%v.%v", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "c++";
#endif
}

// Defines a static StartupStep holding a lambda without captures. Passing the body as __VA_ARGS__
// lets it contain commas.
#define QM_STEP(var, order, name, ...) \
  const qm::StartupStep var(qm::StartupStage::DriverTables, order, name, [] { __VA_ARGS__; })

QM_STEP(g_step2, load_order::kRegexNonAlphaNumeric, "regexNonAlphaNumeric",
        Compile(g_regexNonAlphaNumeric, R"([\W])"));
QM_STEP(g_step3, load_order::kRegexBackslashAsterisk, "regexBackslashAsterisk",
        Compile(g_regexBackslashAsterisk, R"(\\\*)"));
QM_STEP(g_step4, load_order::kHwRuntime, "G_sHwRuntime",
        g_sHwRuntime.store(new std::string(ToolchainVersion() + " " + G_sHwPlatform), std::memory_order_release));
// "1025" sets the first group alone and "1025-1030" sets both. Digits are matched, not values, so
// "99999" and "9-1" pass too.
QM_STEP(g_step5, load_order::kRegexPortRange, "regexPortRange",
        Compile(g_regexPortRange, R"(^([0-9]{1,5})(?:-([0-9]{1,5}))?$)"));
QM_STEP(g_step10, load_order::kWriteFileEscFuncNames, "mapWriteFileEscFuncNames",
        g_mapWriteFileEscFuncNames.store(
            new std::map<int, std::string>{{1, "QUELMARK_WRITE_CSV"}, {2, "QUELMARK_WRITE_PARQUET"}},
            std::memory_order_release));
QM_STEP(g_step11, load_order::kJpnLocale, "G_bJpnLocale", detail::setJpnLocaleFromEnvironment());
QM_STEP(g_step12, load_order::kCatalogue, "message catalogue", detail::checkCatalogue());
QM_STEP(g_step17, load_order::kRegexHttpHeader, "regexHttpHeader",
        Compile(g_regexHttpHeader, R"(^HTTP/[0-9.]+ ([0-9]+) (.*)$)"));
QM_STEP(g_step22, load_order::kReNonDigits, "reNonDigits", Compile(g_reNonDigits, R"(\D+)"));
QM_STEP(g_step24, load_order::kReWhiteSpace, "reWhiteSpace", Compile(g_reWhiteSpace, R"(\s+)"));

#undef QM_STEP

}  // namespace

std::string getLocale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// substr shortens the view when fewer than five characters remain, so an empty or short locale
// compares unequal instead of throwing.
bool isJapaneseLocale(std::string_view sLocale) { return sLocale.substr(0, 5) == "ja_JP"; }

const std::string& G_sHwRuntime() { return Loaded(g_sHwRuntime); }

namespace patterns {
const re2::RE2& regexNonAlphaNumeric() { return Loaded(g_regexNonAlphaNumeric); }
const re2::RE2& regexBackslashAsterisk() { return Loaded(g_regexBackslashAsterisk); }
const re2::RE2& regexPortRange() { return Loaded(g_regexPortRange); }
const re2::RE2& regexHttpHeader() { return Loaded(g_regexHttpHeader); }
const re2::RE2& reNonDigits() { return Loaded(g_reNonDigits); }
const re2::RE2& reWhiteSpace() { return Loaded(g_reWhiteSpace); }
}  // namespace patterns

const std::map<int, std::string>& mapWriteFileEscFuncNames() { return Loaded(g_mapWriteFileEscFuncNames); }

namespace detail {

// The environment is read when the step runs, so changing LANG afterwards does not switch the
// language.
void setJpnLocaleFromEnvironment() { G_bJpnLocale = isJapaneseLocale(getLocale()); }

void checkCatalogue() {
  for (const CatalogueEntry& e : AllCatalogueEntries()) {
    // Both languages are checked against one arity, which catches a placeholder dropped in just
    // one translation.
    validatePlaceholders(e.arity, e.desc->EnglishMessage(), e.desc->JapaneseMessage());
  }
}

}  // namespace detail

}  // namespace quelmarksql
