/*
 * Checks three ways of taking a stack: CaptureStack with file and line, CapturedStack that names
 * its addresses later, and CaptureStackSymbols that works from symbols alone. Small helpers with
 * known names and nesting do the capturing, and the tests compare the frames that come back with
 * those names. Expected lines are written as a distance from __LINE__, so a line added between
 * such a constant and the call it points to breaks the test. Skips, bounds, inlining, templates,
 * lambdas, threads and late-loaded libraries are covered.
 */
#include "platform/Stack.h"
#include "support/RequirePeers.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace qm {
namespace {

// The value is not read anywhere; the atomic writes only give the helpers something to do after
// the call.
std::atomic<int> g_sink{0};

// The size check comes first because the unsigned subtraction would wrap when tail is the longer
// one.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Serves as the failure message, and in one test as the compared value, since it puts function,
// file and line of every frame into one string.
std::string Describe(const std::vector<StackFrame>& frames) {
  std::string out;
  for (const StackFrame& f : frames) out += "\n at " + f.function + " " + f.file + ":" + std::to_string(f.line);
  return out;
}

// The store after each call keeps the compiler from turning the call into a
// jump, which would take the helper's own frame off the stack.
constexpr int kInnerLine = __LINE__ + 3;
[[gnu::noinline]] std::vector<StackFrame> CaptureInner(int skip) {
  g_sink.fetch_add(1);
  std::vector<StackFrame> frames = CaptureStack(skip);
  // kInnerLine points at the capture just above, so the three lines before this one must keep
  // their places.
  g_sink.fetch_add(1);
  return frames;
}

// Points at the CaptureInner call three lines down, because a caller's frame reports the line of
// its call, not of its definition.
constexpr int kOuterLine = __LINE__ + 3;
[[gnu::noinline]] std::vector<StackFrame> CaptureOuter(int skip) {
  g_sink.fetch_add(1);
  std::vector<StackFrame> frames = CaptureInner(skip);
  g_sink.fetch_add(1);
  return frames;
}

// The function below is forced inline and has no machine frame of its own, so the capture has to
// give two entries for one machine frame.
constexpr int kInlinedLine = __LINE__ + 3;
[[gnu::always_inline]] inline std::vector<StackFrame> CaptureInlined() {
  g_sink.fetch_add(1);
  std::vector<StackFrame> frames = CaptureStack();
  g_sink.fetch_add(1);
  return frames;
}

// Four lines here instead of three, because the template header takes a line of its own.
constexpr int kTemplateLine = __LINE__ + 4;
template <class T>
[[gnu::noinline]] std::vector<StackFrame> CaptureInTemplate(T) {
  g_sink.fetch_add(1);
  std::vector<StackFrame> frames = CaptureStack();
  g_sink.fetch_add(1);
  return frames;
}

// The same shapes for the symbol-table road.
using WantFile = std::function<bool(std::string_view)>;
// The want callback receives a function name and decides whether that frame's file is looked up.
[[gnu::noinline]] std::vector<StackFrame> SymbolsInner(int skip, const WantFile& want) {
  g_sink.fetch_add(1);
  std::vector<StackFrame> frames = CaptureStackSymbols(skip, 64, want);
  g_sink.fetch_add(1);
  return frames;
}

[[gnu::noinline]] std::vector<StackFrame> SymbolsOuter(int skip, const WantFile& want) {
  g_sink.fetch_add(1);
  std::vector<StackFrame> frames = SymbolsInner(skip, want);
  g_sink.fetch_add(1);
  return frames;
}

// Inlined like CaptureInlined, but symbols know only machine frames, so the test expects its
// caller's name instead.
[[gnu::always_inline]] inline std::vector<StackFrame> SymbolsInlined(const WantFile& want) {
  g_sink.fetch_add(1);
  std::vector<StackFrame> frames = CaptureStackSymbols(0, 64, want);
  g_sink.fetch_add(1);
  return frames;
}

TEST(Stack, NamesTheCallingFunctionWithFileAndLine) {
  const int line = __LINE__ + 1;
  const std::vector<StackFrame> frames = CaptureStack();
  g_sink.fetch_add(1);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(EndsWith(frames[0].function, "Stack_NamesTheCallingFunctionWithFileAndLine_Test::TestBody"))
      << Describe(frames);
  // The suffix check above leaves the front of the name open, so this one pins the outer
  // namespace.
  EXPECT_EQ(frames[0].function.rfind("qm::", 0), 0u) << Describe(frames);
  EXPECT_EQ(frames[0].file, "Stack_test.cpp");
  EXPECT_EQ(frames[0].line, line);
  EXPECT_LE(frames.size(), 64u);
  // Outer frames belong to the test framework and the C run time.
  EXPECT_GT(frames.size(), 3u) << Describe(frames);
}

TEST(Stack, SkipCountsFramesAboveTheCaller) {
  struct Case {
    int skip;
    std::string function;
    int line;
  };
  // The CaptureOuter call is seven lines down and the case table lies in between, so a new case
  // needs a larger distance.
  const int here = __LINE__ + 7;
  const Case cases[] = {
      {0, "qm::(anonymous namespace)::CaptureInner", kInnerLine},
      {1, "qm::(anonymous namespace)::CaptureOuter", kOuterLine},
      {2, "Stack_SkipCountsFramesAboveTheCaller_Test::TestBody", here},
  };
  for (const Case& c : cases) {
    const std::vector<StackFrame> frames = CaptureOuter(c.skip);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(EndsWith(frames[0].function, c.function)) << "skip " << c.skip << Describe(frames);
    EXPECT_EQ(frames[0].file, "Stack_test.cpp");
    EXPECT_EQ(frames[0].line, c.line) << "skip " << c.skip;
  }
  // At most the asked number of frames; a skip beyond the stack gives none.
  EXPECT_EQ(CaptureOuter(0).size() > 2, true);
  EXPECT_EQ(CaptureStack(0, 2).size(), 2u);
  EXPECT_TRUE(CaptureStack(0, 0).empty());
  EXPECT_TRUE(CaptureStack(100000).empty());
  // Asking for 1000 frames does not lift the limit of 64.
  EXPECT_LE(CaptureStack(0, 1000).size(), 64u);
}

// Captured now, named later: the same frames as a capture named at once
// from the same place, with the same skip and bound.
TEST(Stack, AddressesCapturedNowAreNamedLaterAsAtOnce) {
  struct Case {
    int skip;
    int maxFrames;
  };
  // Covers the plain capture, a skip, a short bound, and two ways to get no frames: a zero bound
  // and a skip deeper than the stack.
  const Case cases[] = {{0, 64}, {1, 64}, {0, 2}, {0, 0}, {100000, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    // One line, so that both captures are made from the same line.
    const CapturedStack later = CapturedStack::Capture(c.skip, c.maxFrames); const std::vector<StackFrame> now = CaptureStack(c.skip, c.maxFrames);
    g_sink.fetch_add(1);
    const std::vector<StackFrame> named = later.Frames();
    EXPECT_EQ(Describe(named), Describe(now));
    // With {100000, 64} no frame comes out, yet Empty() must be false; only the zero bound makes
    // it true. So Empty() does not tell whether Frames() will return anything.
    EXPECT_EQ(later.Empty(), now.empty() && c.maxFrames <= 0);
  }
  EXPECT_TRUE(CapturedStack().Frames().empty());
}

TEST(Stack, InlinedFunctionsAreFramesOfTheirOwn) {
  const int line = __LINE__ + 1;
  const std::vector<StackFrame> frames = CaptureInlined();
  g_sink.fetch_add(1);
  // Two frames are needed before indexing: the inlined function at 0 and the test body it was
  // inlined into at 1.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(EndsWith(frames[0].function, "CaptureInlined")) << Describe(frames);
  EXPECT_EQ(frames[0].line, kInlinedLine);
  EXPECT_TRUE(EndsWith(frames[1].function, "Stack_InlinedFunctionsAreFramesOfTheirOwn_Test::TestBody"))
      << Describe(frames);
  EXPECT_EQ(frames[1].file, "Stack_test.cpp");
  EXPECT_EQ(frames[1].line, line);
}

TEST(Stack, TemplatesAndLambdasAreNamedPlainly) {
  const std::vector<StackFrame> inTemplate = CaptureInTemplate(std::string("x"));
  ASSERT_FALSE(inTemplate.empty());
  // Compared whole rather than by suffix, which shows that neither template arguments nor
  // parameters appear in the name.
  EXPECT_EQ(inTemplate[0].function, "qm::(anonymous namespace)::CaptureInTemplate") << Describe(inTemplate);
  EXPECT_EQ(inTemplate[0].line, kTemplateLine);

  const int line = __LINE__ + 2;
  auto lambda = [] {
    std::vector<StackFrame> frames = CaptureStack();
    g_sink.fetch_add(1);
    return frames;
  };
  const std::vector<StackFrame> inLambda = lambda();
  ASSERT_FALSE(inLambda.empty());
  // A lambda is named inside the function that holds it, so the test body appears in the middle
  // and operator() at the end.
  EXPECT_NE(inLambda[0].function.find("TemplatesAndLambdasAreNamedPlainly_Test::TestBody"), std::string::npos)
      << Describe(inLambda);
  EXPECT_TRUE(EndsWith(inLambda[0].function, "::operator()")) << Describe(inLambda);
  EXPECT_EQ(inLambda[0].file, "Stack_test.cpp");
  EXPECT_EQ(inLambda[0].line, line);
}

TEST(Stack, CapturesOnOtherThreadsAndRepeatsIdentically) {
  std::vector<StackFrame> first, second;
  std::thread worker([&] {
    first = CaptureInner(0);
    second = CaptureInner(0);
  });
  worker.join();
  ASSERT_GE(first.size(), 2u);
  EXPECT_TRUE(EndsWith(first[0].function, "CaptureInner")) << Describe(first);
  EXPECT_EQ(first[0].line, kInnerLine);
  EXPECT_EQ(first[1].file, "Stack_test.cpp") << Describe(first);  // the thread's lambda
  ASSERT_EQ(first.size(), second.size());
  // Lines are left out of the comparison because the two captures are called from different lines
  // of the thread's lambda.
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].function, second[i].function);
    EXPECT_EQ(first[i].file, second[i].file);
  }
}

// The symbol-table road: one frame per machine frame, named by its demangled
// symbol; only the frames that the caller asks about get their unit's file.
TEST(Stack, SymbolFramesNameMachineFramesAndFilesOnlyWhenAsked) {
  std::vector<std::string> asked;
  // Records every name it is offered, then accepts only SymbolsOuter, so the test can check both
  // the offers and their effect.
  const WantFile wantOuter = [&](std::string_view fn) {
    asked.emplace_back(fn);
    return fn.find("SymbolsOuter") != std::string_view::npos;
  };
  struct Case {
    int skip;
    std::string function;  // frame 0's symbol, up to its parameter list
  };
  const Case cases[] = {
      {0, "qm::(anonymous namespace)::SymbolsInner("},
      {1, "qm::(anonymous namespace)::SymbolsOuter("},
      {2, "qm::(anonymous namespace)::Stack_SymbolFramesNameMachineFramesAndFilesOnlyWhenAsked_Test::TestBody("},
  };
  for (const Case& c : cases) {
    asked.clear();
    const std::vector<StackFrame> frames = SymbolsOuter(c.skip, wantOuter);
    g_sink.fetch_add(1);
    ASSERT_GE(frames.size(), 2u) << Describe(frames);
    // A prefix match, because a demangled symbol goes on with its parameter list after the opening
    // bracket.
    EXPECT_EQ(frames[0].function.rfind(c.function, 0), 0u) << "skip " << c.skip << Describe(frames);
    // Every named frame is offered once; only the accepted one reads its file.
    const auto named = std::count_if(frames.begin(), frames.end(), [](const StackFrame& f) { return f.function != "?"; });
    // A frame without a symbol is called "?" and is not offered, so it must not be counted here.
    EXPECT_EQ(asked.size(), static_cast<std::size_t>(named));
    for (const StackFrame& f : frames) {
      // At skip 2 SymbolsOuter is itself skipped, so no frame is accepted and every file must be
      // "?".
      const bool outer = f.function.find("SymbolsOuter") != std::string::npos;
      EXPECT_EQ(f.file, outer ? "Stack_test.cpp" : "?") << Describe(frames);
      EXPECT_EQ(f.line, 0);
    }
  }
  // A function inlined into its caller shows as that caller.
  const std::vector<StackFrame> inlined = SymbolsInlined(nullptr);
  g_sink.fetch_add(1);
  ASSERT_FALSE(inlined.empty());
  EXPECT_NE(inlined[0].function.find("SymbolFramesNameMachineFramesAndFilesOnlyWhenAsked_Test::TestBody"),
            std::string::npos)
      << Describe(inlined);
  // The same bounds as CaptureStack.
  EXPECT_EQ(CaptureStackSymbols(0, 2, nullptr).size(), 2u);
  EXPECT_TRUE(CaptureStackSymbols(0, 0, nullptr).empty());
  EXPECT_TRUE(CaptureStackSymbols(100000, 64, nullptr).empty());
  EXPECT_LE(CaptureStackSymbols(0, 1000, nullptr).size(), 64u);
}

// A library loaded after earlier captures is still named in later stacks.
std::vector<StackFrame> g_fromLibrary;
// The results go into globals because the library takes a plain C function pointer, which cannot
// capture locals.
std::vector<StackFrame> g_symbolsFromLibrary;
// Returning 0 lets sqlite3_exec carry on; any other value would abort the query and make exec
// fail.
int CaptureFromCallback(void*, int, char**, char**) {
  g_fromLibrary = CaptureStack();
  g_symbolsFromLibrary = CaptureStackSymbols(0, 64, nullptr);
  return 0;
}

TEST(Stack, NamesFramesOfLibrariesLoadedLater) {
  (void)CaptureStack();
  (void)CaptureStackSymbols(0, 64, nullptr);
  // RTLD_LOCAL keeps the library's symbols out of the global scope, so the entry points are
  // fetched with dlsym. The two captures above come first on purpose: this library was then not
  // yet loaded by the test.
  void* lib = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!lib) QM_SKIP_OR_FAIL_MISSING_PEER("libsqlite3 (libsqlite3.so.0) is not installed");
  using OpenFn = int (*)(const char*, void**);
  using ExecFn = int (*)(void*, const char*, int (*)(void*, int, char**, char**), void*, char**);
  using CloseFn = int (*)(void*);
  auto open = reinterpret_cast<OpenFn>(::dlsym(lib, "sqlite3_open"));
  auto exec = reinterpret_cast<ExecFn>(::dlsym(lib, "sqlite3_exec"));
  auto close = reinterpret_cast<CloseFn>(::dlsym(lib, "sqlite3_close"));
  ASSERT_TRUE(open && exec && close);
  void* db = nullptr;
  ASSERT_EQ(open(":memory:", &db), 0);
  // The query gives one row, so the callback runs once, on this thread, while sqlite3_exec is
  // still on the stack.
  EXPECT_EQ(exec(db, "select 1", CaptureFromCallback, nullptr, nullptr), 0);
  close(db);
  ASSERT_GE(g_fromLibrary.size(), 2u);
  EXPECT_TRUE(EndsWith(g_fromLibrary[0].function, "CaptureFromCallback")) << Describe(g_fromLibrary);
  // No debug information is assumed for the library; only the function name is checked, not file
  // or line.
  EXPECT_EQ(g_fromLibrary[1].function, "sqlite3_exec") << Describe(g_fromLibrary);
  ASSERT_GE(g_symbolsFromLibrary.size(), 2u);
  EXPECT_EQ(g_symbolsFromLibrary[0].function.rfind("qm::(anonymous namespace)::CaptureFromCallback(", 0), 0u)
      << Describe(g_symbolsFromLibrary);
  EXPECT_EQ(g_symbolsFromLibrary[1].function, "sqlite3_exec") << Describe(g_symbolsFromLibrary);
  ::dlclose(lib);
}

}  // namespace
}  // namespace qm
