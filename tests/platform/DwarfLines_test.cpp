/*
 * Checks the DWARF line reader against libdw, using the debug information of the running test
 * program. The fixture opens the executable once, both as a libdw handle and as raw section bytes,
 * and walks its units to hand each test a line program offset. One test asks both readers the same
 * questions and compares the answers; the other feeds the reader shortened copies and bad offsets.
 */
#include "platform/DwarfLines.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace qm {
namespace {

// Only the last path component is compared, so differing directory prefixes do not matter. libdw
// may return a null name, which becomes an empty string.
std::string Base(const char* path) {
  if (!path) return "";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string Base(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// This test program's own debug information, read by libdw and as raw
// sections.
class OwnDwarf : public ::testing::Test {
 protected:
  // The spans in m_sections point into memory held by the libdw handle, so they are valid only
  // until dwarf_end.
  void SetUp() override {
    m_fd = ::open("/proc/self/exe", O_RDONLY);
    ASSERT_GE(m_fd, 0);
    m_dw = dwarf_begin(m_fd, DWARF_C_READ);
    ASSERT_NE(m_dw, nullptr) << "the test program carries no DWARF";
    Elf* elf = dwarf_getelf(m_dw);
    std::size_t shstrndx = 0;
    ASSERT_EQ(elf_getshdrstrndx(elf, &shstrndx), 0);
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
      GElf_Shdr hdr;
      if (!gelf_getshdr(scn, &hdr)) continue;
      const char* name = elf_strptr(elf, shstrndx, hdr.sh_name);
      std::span<const std::uint8_t>* to = nullptr;
      if (name && std::strcmp(name, ".debug_line") == 0) to = &m_sections.line;
      if (name && std::strcmp(name, ".debug_line_str") == 0) to = &m_sections.lineStr;
      if (name && std::strcmp(name, ".debug_str") == 0) to = &m_sections.str;
      if (!to) continue;
      // The reader takes plain section bytes; a compressed section would give it a compressed
      // stream instead of DWARF.
      ASSERT_EQ(hdr.sh_flags & SHF_COMPRESSED, 0u) << name;
      Elf_Data* data = elf_rawdata(scn, nullptr);
      ASSERT_NE(data, nullptr);
      *to = {static_cast<const std::uint8_t*>(data->d_buf), data->d_size};
    }
    ASSERT_FALSE(m_sections.line.empty());
  }
  // TearDown also runs after a failed SetUp, hence the guards. The handle goes before the
  // descriptor it reads from.
  void TearDown() override {
    if (m_dw) dwarf_end(m_dw);
    if (m_fd >= 0) ::close(m_fd);
  }

  // Calls f(unit, line program offset) for the first `limit` units.
  template <class F>
  void ForUnits(int limit, F f) {
    Dwarf_Off off = 0, next = 0;
    std::size_t headerSize = 0;
    // A unit without a line program is skipped through `continue`, which still advances the offset
    // but does not count towards the limit.
    for (int n = 0; n < limit && dwarf_nextcu(m_dw, off, &next, &headerSize, nullptr, nullptr, nullptr) == 0;
         off = next) {
      Dwarf_Die cu;
      Dwarf_Attribute attr;
      Dwarf_Word program = 0;
      if (!dwarf_offdie(m_dw, off + headerSize, &cu) ||
          dwarf_formudata(dwarf_attr(&cu, DW_AT_stmt_list, &attr), &program) != 0)
        continue;
      f(cu, program);
      ++n;
    }
  }

  int m_fd = -1;
  Dwarf* m_dw = nullptr;
  DwarfLineSections m_sections;
};

// Each row's address, the address after it and the files of the table are
// named as libdw's sorted table names them.
TEST_F(OwnDwarf, LinesAndFilesAreThoseOfTheSortedTable) {
  int compared = 0;
  ForUnits(6, [&](Dwarf_Die& cu, Dwarf_Word program) {
    Dwarf_Lines* lines = nullptr;
    std::size_t n = 0;
    if (dwarf_getsrclines(&cu, &lines, &n) != 0 || n == 0) return;
    // Samples at most 20 rows per unit: 100 rows give a step of 6 and 17 samples, 1000 rows a step
    // of 51 and 20 samples.
    const std::size_t step = n / 20 + 1;
    for (std::size_t i = 0; i < n; i += step) {
      Dwarf_Addr at = 0;
      ASSERT_EQ(dwarf_lineaddr(dwarf_onesrcline(lines, i), &at), 0);
      // The second address usually falls inside a row instead of on its start, so the lookup must
      // find the row that covers it.
      for (Dwarf_Addr addr : {at, at + 1}) {
        Dwarf_Line* expected = dwarf_getsrc_die(&cu, addr);
        DwarfLineRow row;
        const DwarfLineStatus st = DwarfLineAt(m_sections, program, addr, row);
        ASSERT_NE(st, DwarfLineStatus::Unreadable) << Base(dwarf_diename(&cu));
        // libdw finds no row, for instance past the end of a sequence; the reader must say so
        // instead of returning the nearest row.
        if (!expected) {
          EXPECT_EQ(st, DwarfLineStatus::NoRow) << Base(dwarf_diename(&cu)) << " " << std::hex << addr;
          continue;
        }
        int line = 0;
        dwarf_lineno(expected, &line);
        ASSERT_EQ(st, DwarfLineStatus::Found) << Base(dwarf_diename(&cu)) << " " << std::hex << addr;
        EXPECT_EQ(Base(row.file), Base(dwarf_linesrc(expected, nullptr, nullptr))) << std::hex << addr;
        EXPECT_EQ(row.line, line) << Base(dwarf_diename(&cu)) << " " << std::hex << addr;
        ++compared;
      }
    }
    Dwarf_Files* files = nullptr;
    std::size_t nFiles = 0;
    ASSERT_EQ(dwarf_getsrcfiles(&cu, &files, &nFiles), 0);
    // Starts at 1 because file numbers start there before DWARF 5.
    for (std::size_t i = 1; i < nFiles; ++i) {
      std::string_view name;
      ASSERT_EQ(DwarfLineFile(m_sections, program, i, name), DwarfLineStatus::Found) << i;
      EXPECT_EQ(Base(name), Base(dwarf_filesrc(files, i, nullptr, nullptr))) << i;
    }
    std::string_view none;
    // A file number beyond the table is a clean miss, not a damaged program.
    EXPECT_EQ(DwarfLineFile(m_sections, program, nFiles + 5, none), DwarfLineStatus::NoRow);
  });
  // Keeps the test from passing when the units yield hardly any rows to compare.
  EXPECT_GT(compared, 40);
}

// A program cut short anywhere, or an offset past the section, is
// unreadable or read as far as it goes; never read past its bytes.
TEST_F(OwnDwarf, ACutProgramIsNeverReadPastItsEnd) {
  Dwarf_Word program = 0;
  ForUnits(1, [&](Dwarf_Die&, Dwarf_Word p) { program = p; });
  // Every length from 0 up to at most 4096 bytes is tried, which bounds the run time. The copy
  // starts at the program, so the offset passed below is 0, and any status is accepted.
  const std::size_t whole = std::min<std::size_t>(m_sections.line.size() - program, 4096);
  for (std::size_t cut = 0; cut <= whole; ++cut) {
    std::vector<std::uint8_t> bytes(m_sections.line.begin() + static_cast<std::ptrdiff_t>(program),
                                    m_sections.line.begin() + static_cast<std::ptrdiff_t>(program + cut));
    DwarfLineSections s = m_sections;
    s.line = bytes;  // an exact-size copy: the sanitizers see a read past it
    DwarfLineRow row;
    std::string_view file;
    (void)DwarfLineAt(s, 0, 0x1000, row);
    (void)DwarfLineFile(s, 0, 1, file);
  }
  DwarfLineRow row;
  // An offset equal to the section size leaves no byte to read. The largest 64-bit offset on the
  // next line would wrap if a length were added to it before the bounds check.
  EXPECT_EQ(DwarfLineAt(m_sections, m_sections.line.size(), 0, row), DwarfLineStatus::Unreadable);
  EXPECT_EQ(DwarfLineAt(m_sections, ~std::uint64_t{0}, 0, row), DwarfLineStatus::Unreadable);
}

}  // namespace
}  // namespace qm
