#pragma once
// Where the source tree, the build folder and the built library are. The
// values live in one small source file that the build generates, so that
// the test objects carry no absolute path and a compiler cache can reuse
// them in another checkout of the tree.
namespace qmtest {
extern const char* const kSourceDir;
extern const char* const kBinaryDir;
extern const char* const kLibraryPath;
}  // namespace qmtest

#define QM_SOURCE_DIR (::qmtest::kSourceDir)
#define QM_BINARY_DIR (::qmtest::kBinaryDir)
#define QM_LIBRARY_PATH (::qmtest::kLibraryPath)
