/*
 * Builds the entries of the message catalogue and fills in their placeholders. Error0 to Error6
 * check both texts of an entry, allocate it for the life of the process and append it to one
 * registry, which AllCatalogueEntries shows in creation order. Rep1 to Rep6 put their values into
 * an array, and Fill writes them into the English and the Japanese text alike, so the language is
 * still chosen later, when Message() is called. No lock guards the registry, so entries have to be
 * created before other threads read it.
 */
#include "quelmarksql/errors/ErrorDescriptor.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quelmarksql {

bool G_bJpnLocale = false;

namespace {

// The list is created on the first call, so a catalogue constant initialised in another source
// file finds it ready whatever the order of static initialisation.
std::vector<CatalogueEntry>& Registry() {
  static std::vector<CatalogueEntry>& entries = *new std::vector<CatalogueEntry>;  // never destroyed (read at exit)
  return entries;
}

template <int N>
const ErrorFactory<N>& MakeFactory(std::uint16_t code, const char* st, const char* eng, const char* jpn) {
  // The check comes before the allocation, so a malformed entry never reaches the registry.
  validatePlaceholders(N, eng, jpn);
  // Catalogue entries live for the whole process.
  auto* fac = new ErrorFactory<N>{ErrorDescriptor(code, st, eng, jpn)};
  // The registered pointer leads into the heap object, so it stays valid when the vector grows and
  // moves its elements.
  Registry().push_back({&fac->desc, N});
  return *fac;
}

template <int N>
ErrorDescriptor Fill(const ErrorFactory<N>& fac, std::span<const RepValue> values) {
  return ErrorDescriptor(fac.desc.ErrorCode(), fac.desc.SQLState(),
                         replacePlaceholders(N, fac.desc.EnglishMessage(), values),
                         replacePlaceholders(N, fac.desc.JapaneseMessage(), values));
}

}  // namespace

// For n = 2 this looks for "$0" to "$4": "$1" and "$2" must be in both texts, the other three in
// neither. The search is for a substring, so "$1" is also found inside "$12". The first mismatch
// is returned, English before Japanese for the same number.
std::string placeholderProblem(int n, const std::string& eng, const std::string& jpn) {
  for (int j = 0; j <= n + 2; ++j) {
    const std::string ph = "$" + std::to_string(j);
    const bool expected = j >= 1 && j <= n;
    for (const auto* lang : {"English", "Japanese"}) {
      const std::string& text = lang[0] == 'E' ? eng : jpn;
      const bool present = text.find(ph) != std::string::npos;
      if (expected != present) {
        return qm::Sprintf("Error%v placeholder %v %v %v message %v", n, ph,
                           expected ? "missing from" : "incorrectly present in", lang, text);
      }
    }
  }
  return {};
}

void validatePlaceholders(int n, const std::string& eng, const std::string& jpn) {
  const std::string problem = placeholderProblem(n, eng, jpn);
  if (!problem.empty()) {
    // A malformed catalogue must not load: stop with the reason.
    std::fprintf(stderr, "%s\n", problem.c_str());
    // abort() need not flush open streams, so the reason is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
}

// Makes one pass per number: "$1 of $2" with 3 and 10 becomes "3 of $2", then "3 of 10". With
// fewer values than n the remaining placeholders stay in the text, and values beyond n are
// ignored.
std::string replacePlaceholders(int n, const std::string& sMessage, std::span<const RepValue> values) {
  std::string text = sMessage;
  for (int j = 1; j <= n && static_cast<std::size_t>(j) <= values.size(); ++j) {
    const std::string ph = "$" + std::to_string(j);
    std::string value = qm::Sprintf("%v", values[static_cast<std::size_t>(j - 1)]);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t hit = text.find(ph, pos);
      if (hit == std::string::npos) break;
      out.append(text, pos, hit - pos);
      out += value;
      // Going on behind the placeholder keeps the inserted value out of this pass, so a value for
      // "$1" that itself contains "$1" can't make the loop endless.
      pos = hit + ph.size();
    }
    out.append(text, pos);
    text = std::move(out);
  }
  return text;
}

const ErrorDescriptor& Error0(std::uint16_t code, const char* st, const char* eng, const char* jpn) {
  validatePlaceholders(0, eng, jpn);
  auto* desc = new ErrorDescriptor(code, st, eng, jpn);
  Registry().push_back({desc, 0});
  return *desc;
}
// The arity is part of the returned type, so passing this entry to Rep2 doesn't compile.
const Error1Factory& Error1(std::uint16_t c, const char* s, const char* e, const char* j) { return MakeFactory<1>(c, s, e, j); }
const Error2Factory& Error2(std::uint16_t c, const char* s, const char* e, const char* j) { return MakeFactory<2>(c, s, e, j); }
const Error3Factory& Error3(std::uint16_t c, const char* s, const char* e, const char* j) { return MakeFactory<3>(c, s, e, j); }
const Error4Factory& Error4(std::uint16_t c, const char* s, const char* e, const char* j) { return MakeFactory<4>(c, s, e, j); }
const Error5Factory& Error5(std::uint16_t c, const char* s, const char* e, const char* j) { return MakeFactory<5>(c, s, e, j); }
const Error6Factory& Error6(std::uint16_t c, const char* s, const char* e, const char* j) { return MakeFactory<6>(c, s, e, j); }

// The span views the vector's storage, which a later ErrorN call may reallocate; take it once the
// catalogue is complete.
std::span<const CatalogueEntry> AllCatalogueEntries() { return Registry(); }

// The array has to live only until Fill returns, since the result owns its strings.
ErrorDescriptor Rep1(const Error1Factory& f, const RepValue& p1) {
  const RepValue v[] = {p1};
  return Fill(f, v);
}
ErrorDescriptor Rep2(const Error2Factory& f, const RepValue& p1, const RepValue& p2) {
  const RepValue v[] = {p1, p2};
  return Fill(f, v);
}
ErrorDescriptor Rep3(const Error3Factory& f, const RepValue& p1, const RepValue& p2, const RepValue& p3) {
  const RepValue v[] = {p1, p2, p3};
  return Fill(f, v);
}
ErrorDescriptor Rep4(const Error4Factory& f, const RepValue& p1, const RepValue& p2, const RepValue& p3,
                     const RepValue& p4) {
  const RepValue v[] = {p1, p2, p3, p4};
  return Fill(f, v);
}
ErrorDescriptor Rep5(const Error5Factory& f, const RepValue& p1, const RepValue& p2, const RepValue& p3,
                     const RepValue& p4, const RepValue& p5) {
  const RepValue v[] = {p1, p2, p3, p4, p5};
  return Fill(f, v);
}
ErrorDescriptor Rep6(const Error6Factory& f, const RepValue& p1, const RepValue& p2, const RepValue& p3,
                     const RepValue& p4, const RepValue& p5, const RepValue& p6) {
  const RepValue v[] = {p1, p2, p3, p4, p5, p6};
  return Fill(f, v);
}

}  // namespace quelmarksql
