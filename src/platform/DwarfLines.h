// Look-ups in a DWARF line program (.debug_line, versions 2 to 5) that run
// the program once without building its table: what a stack's first naming
// needs of a unit is one row and perhaps a few file names, while building the
// table of a C++ unit costs tens of milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qm {

// The sections a line program refers to; line_str and str may be empty.
struct DwarfLineSections {
  std::span<const std::uint8_t> line;     // .debug_line
  std::span<const std::uint8_t> lineStr;  // .debug_line_str
  std::span<const std::uint8_t> str;      // .debug_str
};

struct DwarfLineRow {
  std::string_view file;  // the file's name as the table gives it (a path without its directory); points into the sections
  int line = 0;
};

// What a look-up found.
enum class DwarfLineStatus {
  Found,
  NoRow,       // the program is read, and no row covers the address
  Unreadable,  // the program is cut short or in a form not read here
};

// The row of the program at `offset` that covers `addr` (an address as the
// program writes it): the last row at or before `addr` in its sequence, as
// the table sorted by address would give it.
DwarfLineStatus DwarfLineAt(const DwarfLineSections& sections, std::uint64_t offset, std::uint64_t addr,
                            DwarfLineRow& row);

// The name of file `index` of the program at `offset`, numbered as its rows
// and DW_AT_call_file number them.
DwarfLineStatus DwarfLineFile(const DwarfLineSections& sections, std::uint64_t offset, std::uint64_t index,
                              std::string_view& file);

}  // namespace qm
