#include "platform/DwarfLines.h"

#include <dwarf.h>

#include <cstddef>
#include <vector>

namespace qm {
namespace {

// Reads little-endian values from a span; any read past its end fails the
// reader, and every later read then gives 0.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, std::size_t at) : m_bytes(bytes), m_at(at), m_ok(at <= bytes.size()) {}

  bool Ok() const { return m_ok; }
  std::size_t At() const { return m_at; }
  bool AtEnd(std::size_t end) const { return !m_ok || m_at >= end; }

  std::uint64_t Fixed(std::size_t width) {
    if (!Have(width)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | m_bytes[m_at + i];
    m_at += width;
    return v;
  }
  std::uint64_t Uleb() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (!Have(1)) return 0;
      const std::uint8_t b = m_bytes[m_at++];
      if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  std::int64_t Sleb() {
    std::uint64_t v = 0;
    int shift = 0;
    for (;; shift += 7) {
      if (!Have(1)) return 0;
      const std::uint8_t b = m_bytes[m_at++];
      if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        if (shift + 7 < 64 && (b & 0x40) != 0) v |= ~std::uint64_t{0} << (shift + 7);
        return static_cast<std::int64_t>(v);
      }
    }
  }
  std::string_view CString() {
    const std::size_t start = m_at;
    while (Have(1) && m_bytes[m_at] != 0) ++m_at;
    if (!Have(1)) return {};
    ++m_at;
    return {reinterpret_cast<const char*>(m_bytes.data() + start), m_at - 1 - start};
  }
  void Skip(std::uint64_t n) {
    if (n > m_bytes.size() - m_at) {
      m_ok = false;
      m_at = m_bytes.size();
      return;
    }
    m_at += static_cast<std::size_t>(n);
  }
  void Fail() { m_ok = false; }

 private:
  bool Have(std::size_t n) {
    if (m_ok && n <= m_bytes.size() - m_at) return true;
    m_ok = false;
    return false;
  }

  std::span<const std::uint8_t> m_bytes;
  std::size_t m_at;
  bool m_ok;
};

// The NUL-terminated string at `offset` of a string section; empty where
// there is none.
std::string_view StringAt(std::span<const std::uint8_t> section, std::uint64_t offset) {
  if (offset >= section.size()) return {};
  Reader r(section, static_cast<std::size_t>(offset));
  return r.CString();
}

// A program's header, read up to its first instruction.
struct Program {
  int version = 0;
  int offsetSize = 4;
  int addressSize = 8;
  std::uint8_t minInstLength = 1;
  bool defaultIsStmt = true;
  std::int8_t lineBase = 0;
  std::uint8_t lineRange = 1;
  std::uint8_t opcodeBase = 1;
  std::span<const std::uint8_t> opcodeLengths;
  std::vector<std::string_view> files;  // numbered as the rows number them; empty names where none is read
  std::size_t begin = 0;                // the first instruction
  std::size_t end = 0;                  // the end of the unit
};

// Reads the value of one attribute of a version 5 entry in `form`: a
// string for the path, else skipped (its number for the directory index is
// not needed). False for a form not read here.
bool ReadEntryValue(Reader& r, std::uint64_t form, const Program& p, const DwarfLineSections& s,
                    std::string_view* text) {
  switch (form) {
    case DW_FORM_string: {
      const std::string_view v = r.CString();
      if (text) *text = v;
      return r.Ok();
    }
    case DW_FORM_line_strp:
    case DW_FORM_strp: {
      const std::uint64_t off = r.Fixed(static_cast<std::size_t>(p.offsetSize));
      if (text) *text = StringAt(form == DW_FORM_line_strp ? s.lineStr : s.str, off);
      return r.Ok();
    }
    case DW_FORM_udata:
      r.Uleb();
      break;
    case DW_FORM_data1:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_data16:
      r.Skip(form == DW_FORM_data1   ? 1
             : form == DW_FORM_data2 ? 2
             : form == DW_FORM_data4 ? 4
             : form == DW_FORM_data8 ? 8
                                     : 16);
      break;
    case DW_FORM_block:
      r.Skip(r.Uleb());
      break;
    default:
      return false;  // strx and others need sections not read here
  }
  // A number or a block: never the path.
  return r.Ok() && !text;
}

DwarfLineStatus ReadHeader(const DwarfLineSections& s, std::uint64_t offset, bool wantFiles, Program& p) {
  if (offset >= s.line.size()) return DwarfLineStatus::Unreadable;
  Reader r(s.line, static_cast<std::size_t>(offset));
  std::uint64_t length = r.Fixed(4);
  if (length == 0xffffffffu) {
    length = r.Fixed(8);
    p.offsetSize = 8;
  } else if (length >= 0xfffffff0u) {
    return DwarfLineStatus::Unreadable;
  }
  if (!r.Ok() || length > s.line.size() - r.At()) return DwarfLineStatus::Unreadable;
  p.end = r.At() + static_cast<std::size_t>(length);
  p.version = static_cast<int>(r.Fixed(2));
  if (p.version < 2 || p.version > 5) return DwarfLineStatus::Unreadable;
  if (p.version >= 5) {
    p.addressSize = static_cast<int>(r.Fixed(1));
    if (r.Fixed(1) != 0) return DwarfLineStatus::Unreadable;  // segment selectors
  }
  const std::uint64_t headerLength = r.Fixed(static_cast<std::size_t>(p.offsetSize));
  if (!r.Ok() || headerLength > p.end - r.At()) return DwarfLineStatus::Unreadable;
  p.begin = r.At() + static_cast<std::size_t>(headerLength);
  p.minInstLength = static_cast<std::uint8_t>(r.Fixed(1));
  if (p.version >= 4 && r.Fixed(1) != 1) return DwarfLineStatus::Unreadable;  // VLIW operations
  p.defaultIsStmt = r.Fixed(1) != 0;
  p.lineBase = static_cast<std::int8_t>(r.Fixed(1));
  p.lineRange = static_cast<std::uint8_t>(r.Fixed(1));
  p.opcodeBase = static_cast<std::uint8_t>(r.Fixed(1));
  if (!r.Ok() || p.lineRange == 0 || p.opcodeBase == 0) return DwarfLineStatus::Unreadable;
  if (static_cast<std::size_t>(p.opcodeBase - 1) > p.begin - r.At()) return DwarfLineStatus::Unreadable;
  p.opcodeLengths = s.line.subspan(r.At(), p.opcodeBase - 1u);
  r.Skip(p.opcodeBase - 1u);
  if (p.addressSize != 4 && p.addressSize != 8) return DwarfLineStatus::Unreadable;
  if (!wantFiles) return r.Ok() ? DwarfLineStatus::Found : DwarfLineStatus::Unreadable;

  if (p.version < 5) {
    // Directories, then files (name, directory, time, size) up to an empty
    // name; the rows number the files from 1.
    while (!r.AtEnd(p.begin) && !r.CString().empty()) {
    }
    p.files.emplace_back();
    while (!r.AtEnd(p.begin)) {
      const std::string_view name = r.CString();
      if (name.empty()) break;
      r.Uleb();
      r.Uleb();
      r.Uleb();
      p.files.push_back(name);
    }
    return r.Ok() ? DwarfLineStatus::Found : DwarfLineStatus::Unreadable;
  }
  // Version 5: the directories and the files, each as a list of entries in
  // a format the header gives; the rows number the files from 0.
  for (int table = 0; table < 2; ++table) {
    const std::uint64_t nFormats = r.Fixed(1);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> formats;
    for (std::uint64_t i = 0; i < nFormats && r.Ok(); ++i) {
      const std::uint64_t kind = r.Uleb();
      const std::uint64_t form = r.Uleb();
      formats.emplace_back(kind, form);
    }
    const std::uint64_t count = r.Uleb();
    if (!r.Ok() || count > p.begin - r.At()) return DwarfLineStatus::Unreadable;  // each entry takes a byte at least
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string_view path;
      for (const auto& [kind, form] : formats) {
        const bool isPath = table == 1 && kind == DW_LNCT_path;
        if (!ReadEntryValue(r, form, p, s, isPath ? &path : nullptr)) return DwarfLineStatus::Unreadable;
      }
      if (table == 1) p.files.push_back(path);
      if (r.At() > p.begin) return DwarfLineStatus::Unreadable;
    }
  }
  return r.Ok() ? DwarfLineStatus::Found : DwarfLineStatus::Unreadable;
}

}  // namespace

DwarfLineStatus DwarfLineFile(const DwarfLineSections& sections, std::uint64_t offset, std::uint64_t index,
                              std::string_view& file) {
  Program p;
  const DwarfLineStatus st = ReadHeader(sections, offset, true, p);
  if (st != DwarfLineStatus::Found) return st;
  if (index >= p.files.size() || p.files[static_cast<std::size_t>(index)].empty()) return DwarfLineStatus::NoRow;
  file = p.files[static_cast<std::size_t>(index)];
  return DwarfLineStatus::Found;
}

DwarfLineStatus DwarfLineAt(const DwarfLineSections& sections, std::uint64_t offset, std::uint64_t addr,
                            DwarfLineRow& row) {
  Program p;
  const DwarfLineStatus st = ReadHeader(sections, offset, false, p);
  if (st != DwarfLineStatus::Found) return st;
  // The best row so far: the greatest address at or before addr; at one
  // address a later row wins, and a row of code over the end of a sequence.
  bool have = false, bestEnds = false;
  std::uint64_t bestAddr = 0, bestFile = 0;
  std::int64_t bestLine = 0;

  std::uint64_t address = 0, fileNo = 1;
  std::int64_t line = 1;
  auto emit = [&](bool ends) {
    if (address > addr) return;
    if (!have || address > bestAddr || (address == bestAddr && (!ends || bestEnds))) {
      have = true;
      bestEnds = ends;
      bestAddr = address;
      bestFile = fileNo;
      bestLine = line;
    }
  };
  auto reset = [&] {
    address = 0;
    fileNo = 1;
    line = 1;
  };
  Reader r(sections.line, p.begin);
  const std::uint64_t constAddPc = static_cast<std::uint64_t>((255 - p.opcodeBase) / p.lineRange) * p.minInstLength;
  while (!r.AtEnd(p.end)) {
    const std::uint8_t op = static_cast<std::uint8_t>(r.Fixed(1));
    if (op >= p.opcodeBase) {
      const int adjusted = op - p.opcodeBase;
      address += static_cast<std::uint64_t>(adjusted / p.lineRange) * p.minInstLength;
      line += p.lineBase + adjusted % p.lineRange;
      emit(false);
      continue;
    }
    switch (op) {
      case 0: {  // extended
        const std::uint64_t len = r.Uleb();
        if (len == 0 || len > p.end - r.At()) return DwarfLineStatus::Unreadable;
        const std::size_t next = r.At() + static_cast<std::size_t>(len);
        const std::uint8_t sub = static_cast<std::uint8_t>(r.Fixed(1));
        if (sub == DW_LNE_end_sequence) {
          emit(true);
          reset();
        } else if (sub == DW_LNE_set_address) {
          if (len - 1 != static_cast<std::uint64_t>(p.addressSize)) return DwarfLineStatus::Unreadable;
          address = r.Fixed(static_cast<std::size_t>(p.addressSize));
        }
        r = Reader(sections.line, next);
        break;
      }
      case DW_LNS_copy:
        emit(false);
        break;
      case DW_LNS_advance_pc:
        address += r.Uleb() * p.minInstLength;
        break;
      case DW_LNS_advance_line:
        line += r.Sleb();
        break;
      case DW_LNS_set_file:
        fileNo = r.Uleb();
        break;
      case DW_LNS_const_add_pc:
        address += constAddPc;
        break;
      case DW_LNS_fixed_advance_pc:
        address += r.Fixed(2);
        break;
      default:
        // Others take as many numbers as the header says.
        for (std::uint8_t i = 0; i < p.opcodeLengths[op - 1u]; ++i) r.Uleb();
        break;
    }
  }
  if (!r.Ok()) return DwarfLineStatus::Unreadable;
  if (!have || bestEnds) return DwarfLineStatus::NoRow;
  std::string_view file;
  const DwarfLineStatus fileSt = DwarfLineFile(sections, offset, bestFile, file);
  if (fileSt == DwarfLineStatus::Unreadable) return fileSt;
  row.file = file;  // empty where the table names no such file
  row.line = bestLine > 0 && bestLine <= INT32_MAX ? static_cast<int>(bestLine) : 0;
  return DwarfLineStatus::Found;
}

}  // namespace qm
