// The file and line of a call site, captured through a default argument:
//     void f(qm::SourceLocation where = qm::SourceLocation::Current());
// (std::source_location is not available with every compiler we build with.)
#pragma once

namespace qm {

struct SourceLocation {
  const char* file = "";
  int line = 0;

  static constexpr SourceLocation Current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  const char* file_name() const { return file; }
  int line_number() const { return line; }
};

}  // namespace qm
