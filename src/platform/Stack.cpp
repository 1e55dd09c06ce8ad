#include "platform/Stack.h"

#include "platform/DwarfLines.h"

// Unwinding uses the compiler's own unwinder (the .eh_frame tables every
// object carries); symbols, files and lines come from each module's DWARF
// through libdwfl. Inlined calls are expanded, so a function that the
// optimiser folded into its caller still shows up as a frame of its own with
// the line it was called from.
//
// One Dwfl session serves the whole process. It is built on the first capture,
// guarded by a mutex, and re-reported when the set of loaded modules changes
// (dlopen/dlclose). Resolved frames are cached by address, so a repeated
// capture from the same places reads no DWARF at all.
//
// Naming a frame from DWARF needs the chain of scopes that hold its address,
// for each function on it the namespaces and classes that enclose its
// declaration, and the address's row of the unit's line program. libdw finds
// the scopes by walking the compilation unit's entries from its start (for
// C++ units, hundreds of thousands of them), once per question, and reads a
// line program whole into a sorted table. Since the first naming of a
// process is on the way back from a failed call, it reads less here: walks
// enter only the entries that hold the address (or the entry asked for),
// the line program runs once up to its end without building a table
// (DwarfLines), and the unit of an address comes from a table of the
// module's .debug_aranges sorted once. CaptureStackSymbols goes further: one pass over a module's symbol table
// names all its new addresses of a capture, and a frame whose file is asked
// for takes the name of its compilation unit; no scopes and no line tables
// are read.

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <link.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace qm {
namespace {

constexpr int kFrameLimit = 64;
constexpr int kPhysicalLimit = 512;
constexpr std::size_t kCacheLimit = 8192;

struct UnwindState {
  std::uintptr_t* pcs;
  int max;
  int n;
};

_Unwind_Reason_Code CollectFrame(struct _Unwind_Context* ctx, void* arg) {
  auto* st = static_cast<UnwindState*>(arg);
  int beforeInsn = 0;
  std::uintptr_t ip = _Unwind_GetIPInfo(ctx, &beforeInsn);
  if (ip == 0) return _URC_END_OF_STACK;
  // A return address points after the call; look up the call itself.
  if (!beforeInsn) --ip;
  st->pcs[st->n++] = ip;
  return st->n < st->max ? _URC_NO_REASON : _URC_END_OF_STACK;
}

thread_local std::uint64_t t_uWalks = 0;

// Walks the calling thread's stack into pcs (at most 1 + skip + maxFrames
// addresses) and returns how many it took. Always inlined, so that pcs[0]
// lies in the capturing function itself.
[[gnu::always_inline]] inline int walkStack(std::uintptr_t* pcs, int skip, int maxFrames) {
  ++t_uWalks;
  UnwindState st{pcs, std::min(kPhysicalLimit, 1 + skip + maxFrames), 0};
  _Unwind_Backtrace(CollectFrame, &st);
  return st.n;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return "?";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string BaseName(const char* path) { return BaseName(std::string_view(path ? path : "")); }

// A name without its template arguments ("formatError<std::string>" gives
// "formatError"); operators and unnamed entities ("<lambda()>") stay whole.
std::string PlainName(const char* name) {
  std::string_view n(name);
  if (n.empty() || n[0] == '<' || n.rfind("operator", 0) == 0) return std::string(n);
  return std::string(n.substr(0, n.find('<')));
}

std::string Demangle(const char* sym) {
  int status = 0;
  char* text = abi::__cxa_demangle(sym, nullptr, nullptr, &status);
  if (status != 0 || !text) return sym;
  std::string out(text);
  std::free(text);
  return out;
}

// Separate debug files are not searched: the project's objects carry their
// own DWARF, system libraries are named from their symbol tables, and no
// network lookup may ever start from an error path.
int NoSeparateDebugInfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                        char**) {
  return -1;
}

char* g_debuginfoPath = nullptr;
const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf,
    NoSeparateDebugInfo,
    nullptr,
    &g_debuginfoPath,
};

struct LoadCounts {
  unsigned long long adds = 0;
  unsigned long long subs = 0;
};

int ReadLoadCounts(struct dl_phdr_info* info, std::size_t size, void* arg) {
  auto* counts = static_cast<LoadCounts*>(arg);
  if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    counts->adds = info->dlpi_adds;
    counts->subs = info->dlpi_subs;
  }
  return 1;  // the counters are the same in every entry
}

class Symbolizer {
 public:
  static Symbolizer& Instance() {
    static Symbolizer* const instance = new Symbolizer;  // never destroyed: captures may run at exit
    return *instance;
  }

  // Appends one frame per address of `pcs` named from the symbol tables
  // (see CaptureStackSymbols). `wantFile` runs without the lock held.
  void ResolveSymbols(const std::uintptr_t* pcs, int n, const std::function<bool(std::string_view)>& wantFile,
                      std::vector<StackFrame>& out) {
    std::vector<std::uintptr_t> starts;
    const std::size_t first = out.size();
    NameSymbols(pcs, n, out, starts);
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < starts.size(); ++i)
      if (starts[i] != 0 && wantFile && wantFile(out[first + i].function)) asked.push_back(i);
    if (asked.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i : asked) out[first + i].file = FileAt(starts[i]);
  }

 private:
  void NameSymbols(const std::uintptr_t* pcs, int n, std::vector<StackFrame>& out,
                   std::vector<std::uintptr_t>& starts) {
    std::lock_guard<std::mutex> lock(mu_);
    SyncModules();
    if (symByPc_.size() + static_cast<std::size_t>(n) > kCacheLimit) symByPc_.clear();
    // The new addresses, by module: each module's symbol table is read once
    // for all of them.
    std::vector<std::pair<Dwfl_Module*, std::uintptr_t>> pending;
    bool refreshed = false;
    for (int i = 0; i < n; ++i) {
      if (symByPc_.count(pcs[i]) != 0) continue;
      Dwfl_Module* mod = ModuleOf(pcs[i], refreshed);
      if (mod) {
        pending.emplace_back(mod, pcs[i]);
      } else {
        symByPc_[pcs[i]] = SymbolFrame{"?", 0};
      }
    }
    std::sort(pending.begin(), pending.end());
    pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
    for (std::size_t b = 0; b < pending.size();) {
      std::size_t e = b;
      std::vector<std::uintptr_t> modPcs;
      while (e < pending.size() && pending[e].first == pending[b].first) modPcs.push_back(pending[e++].second);
      NameFromSymbolTable(pending[b].first, modPcs);
      b = e;
    }
    for (int i = 0; i < n; ++i) {
      const SymbolFrame& f = symByPc_[pcs[i]];
      out.push_back({f.function, "?", 0});
      starts.push_back(f.start);
    }
  }

 public:
  // Appends the logical frames of `pcs` to `out`, leaving out the first
  // `skip` of them and stopping at `maxFrames`.
  void Resolve(const std::uintptr_t* pcs, int n, int skip, int maxFrames, std::vector<StackFrame>& out) {
    std::lock_guard<std::mutex> lock(mu_);
    SyncModules();
    bool refreshed = false;
    for (int i = 0; i < n && static_cast<int>(out.size()) < maxFrames; ++i) {
      const std::vector<StackFrame>* frames = Lookup(pcs[i], refreshed);
      for (const StackFrame& f : *frames) {
        if (skip > 0) {
          --skip;
          continue;
        }
        if (static_cast<int>(out.size()) >= maxFrames) break;
        out.push_back(f);
      }
    }
  }

 private:
  // Re-reports the process's modules when libraries were loaded or unloaded
  // since the last capture.
  void SyncModules() {
    LoadCounts now;
    dl_iterate_phdr(ReadLoadCounts, &now);
    if (dwfl_ && now.adds == counts_.adds && now.subs == counts_.subs) return;
    // Addresses may now belong to other modules; names of modules that
    // stayed remain valid.
    if (dwfl_ && now.subs != counts_.subs) {
      names_.clear();
      tables_.clear();
    }
    byPc_.clear();
    symByPc_.clear();
    fileByStart_.clear();
    counts_ = now;
    Report();
  }

  void Report() {
    if (!dwfl_) {
      dwfl_ = dwfl_begin(&kCallbacks);
      if (!dwfl_) return;
    }
    // Modules reported again are kept with what they already loaded.
    dwfl_report_begin(dwfl_);
    dwfl_linux_proc_report(dwfl_, ::getpid());
    dwfl_report_end(dwfl_, nullptr, nullptr);
  }

  Dwfl_Module* ModuleOf(std::uintptr_t pc, bool& refreshed) {
    Dwfl_Module* mod = dwfl_ ? dwfl_addrmodule(dwfl_, pc) : nullptr;
    if (!mod && dwfl_ && !refreshed) {
      // A module mapped between our check and the unwinding.
      refreshed = true;
      Report();
      mod = dwfl_addrmodule(dwfl_, pc);
    }
    return mod;
  }

  // Names `pcs` (sorted, all in `mod`) by the function symbols that contain
  // them, in one pass over the module's symbol table (the full one when the
  // module has it, else the dynamic one). Where several symbols contain an
  // address the one that begins last wins, and of those a global one; a
  // symbol without size names only addresses that no sized symbol holds.
  void NameFromSymbolTable(Dwfl_Module* mod, const std::vector<std::uintptr_t>& pcs) {
    struct Best {
      std::uintptr_t start = 0;
      int rank = -1;  // 0 sizeless, 1 local, 2 weak, 3 global
      const char* name = nullptr;
    };
    std::vector<Best> best(pcs.size());
    GElf_Addr bias = 0;
    Elf* elf = dwfl_module_getelf(mod, &bias);
    Elf_Scn* symtab = nullptr;
    GElf_Shdr symHdr{};
    for (Elf_Scn* scn = elf ? elf_nextscn(elf, nullptr) : nullptr; scn; scn = elf_nextscn(elf, scn)) {
      GElf_Shdr hdr;
      if (!gelf_getshdr(scn, &hdr)) continue;
      if (hdr.sh_type == SHT_SYMTAB || (hdr.sh_type == SHT_DYNSYM && !symtab)) {
        symtab = scn;
        symHdr = hdr;
        if (hdr.sh_type == SHT_SYMTAB) break;
      }
    }
    Elf_Data* data = symtab ? elf_getdata(symtab, nullptr) : nullptr;
    const std::size_t count = data && symHdr.sh_entsize ? data->d_size / symHdr.sh_entsize : 0;
    for (std::size_t i = 1; i < count; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
      const int type = GELF_ST_TYPE(sym.st_info);
      if (type != STT_FUNC && type != STT_GNU_IFUNC && !(type == STT_NOTYPE && sym.st_size > 0)) continue;
      if (sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS || sym.st_value == 0) continue;
      const std::uintptr_t start = static_cast<std::uintptr_t>(sym.st_value + bias);
      const int bind = GELF_ST_BIND(sym.st_info);
      const int rank = sym.st_size == 0 ? 0 : bind == STB_GLOBAL ? 3 : bind == STB_WEAK ? 2 : 1;
      auto first = std::lower_bound(pcs.begin(), pcs.end(), start);
      for (auto it = first; it != pcs.end(); ++it) {
        if (sym.st_size != 0 && *it - start >= sym.st_size) break;
        Best& b = best[static_cast<std::size_t>(it - pcs.begin())];
        const bool better = sym.st_size == 0 ? (b.rank <= 0 && (b.rank < 0 || start > b.start))
                                             : (b.rank <= 0 || start > b.start || (start == b.start && rank > b.rank));
        if (!better) continue;
        const char* name = elf_strptr(elf, symHdr.sh_link, sym.st_name);
        if (!name || !*name) continue;
        b = Best{start, rank, name};
      }
    }
    for (std::size_t i = 0; i < pcs.size(); ++i) {
      const Best& b = best[i];
      symByPc_[pcs[i]] = b.name ? SymbolFrame{Demangle(b.name), b.start} : SymbolFrame{"?", 0};
    }
  }

  // The base name of the source file compiled into the unit that holds the
  // function beginning at `start`.
  std::string FileAt(std::uintptr_t start) {
    auto it = fileByStart_.find(start);
    if (it != fileByStart_.end()) return it->second;
    std::string file = "?";
    bool refreshed = true;
    if (Dwfl_Module* mod = ModuleOf(start, refreshed)) {
      Dwarf_Addr bias = 0;
      Dwarf* dw = dwfl_module_getdwarf(mod, &bias);
      Dwarf_Die die;
      Dwarf_Die* cu = dw ? UnitOf(dw, start - bias, die) : nullptr;
      // Without a usable address table: libdw's look-up, then each unit's
      // own ranges.
      if (dw && !cu) cu = UnitHolding(mod, start, bias, die);
      if (cu) {
        if (const char* src = dwarf_diename(cu)) file = BaseName(src);
      }
    }
    if (fileByStart_.size() >= kCacheLimit) fileByStart_.clear();
    fileByStart_.emplace(start, file);
    return file;
  }

  // The compilation unit whose ranges in .debug_aranges hold `addr` (an
  // address of the module's file). The section is read straight (libdw's own
  // table of it costs far more to build) into a table sorted by address,
  // once per module.
  Dwarf_Die* UnitOf(Dwarf* dw, Dwarf_Addr addr, Dwarf_Die& out) {
    const std::vector<ArangeEntry>& table = TablesOf(dw).aranges;
    auto it = std::upper_bound(table.begin(), table.end(), addr,
                               [](Dwarf_Addr a, const ArangeEntry& e) { return a < e.lo; });
    if (it == table.begin()) return nullptr;
    --it;
    if (addr - it->lo >= it->len) return nullptr;
    Dwarf_Off next = 0;
    std::size_t headerSize = 0;
    if (dwarf_next_unit(dw, it->unit, &next, &headerSize, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
      return nullptr;
    return dwarf_offdie(dw, it->unit + headerSize, &out);
  }

  struct ArangeEntry {
    Dwarf_Addr lo;
    Dwarf_Addr len;
    Dwarf_Off unit;
  };

  // What a module's naming reads straight from its sections.
  struct ModuleTables {
    std::vector<ArangeEntry> aranges;  // sorted by their start
    DwarfLineSections lines;
    bool linesReadable = false;  // else libdw reads the line programs
  };

  const ModuleTables& TablesOf(Dwarf* dw) {
    auto found = tables_.find(dw);
    if (found == tables_.end()) found = tables_.emplace(dw, ReadTables(dw)).first;
    return found->second;
  }

  static ModuleTables ReadTables(Dwarf* dw) {
    ModuleTables tables;
    Elf* elf = dwarf_getelf(dw);
    std::size_t shstrndx = 0;
    if (!elf || elf_getshdrstrndx(elf, &shstrndx) != 0) return tables;
    Elf_Data* aranges = nullptr;
    bool compressed = false;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
      GElf_Shdr hdr;
      if (!gelf_getshdr(scn, &hdr) || hdr.sh_type == SHT_NOBITS) continue;
      const char* name = elf_strptr(elf, shstrndx, hdr.sh_name);
      if (!name || std::strncmp(name, ".debug_", 7) != 0) continue;
      std::span<const std::uint8_t>* lines = nullptr;
      if (std::strcmp(name, ".debug_line") == 0) lines = &tables.lines.line;
      if (std::strcmp(name, ".debug_line_str") == 0) lines = &tables.lines.lineStr;
      if (std::strcmp(name, ".debug_str") == 0) lines = &tables.lines.str;
      const bool isAranges = std::strcmp(name, ".debug_aranges") == 0;
      if (!lines && !isAranges) continue;
      if ((hdr.sh_flags & SHF_COMPRESSED) != 0) {
        compressed = compressed || lines != nullptr;
        continue;
      }
      Elf_Data* data = elf_rawdata(scn, nullptr);
      if (!data || !data->d_buf) continue;
      if (isAranges) aranges = data;
      if (lines) *lines = {static_cast<const std::uint8_t*>(data->d_buf), data->d_size};
    }
    tables.linesReadable = !compressed && !tables.lines.line.empty();
    tables.aranges = ReadAranges(aranges);
    return tables;
  }

  // The address ranges of .debug_aranges, sorted by their start; empty when
  // the module has no such section or it is not in the form read here.
  static std::vector<ArangeEntry> ReadAranges(Elf_Data* data) {
    std::vector<ArangeEntry> table;
    if (!data || !data->d_buf) return table;
    const auto* p = static_cast<const unsigned char*>(data->d_buf);
    const std::size_t size = data->d_size;
    auto read = [&](std::size_t at, int width) {
      std::uint64_t v = 0;
      for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[at + static_cast<std::size_t>(i)];  // little-endian
      return v;
    };
    for (std::size_t set = 0; set + 4 <= size;) {
      std::uint64_t length = read(set, 4);
      std::size_t at = set + 4;
      int offsetSize = 4;
      if (length == 0xffffffffu) {
        if (at + 8 > size) break;
        length = read(at, 8);
        at += 8;
        offsetSize = 8;
      }
      if (length > size - at) break;
      const std::size_t end = at + length;
      if (at + 2 + static_cast<std::size_t>(offsetSize) + 2 > end) break;
      const std::uint64_t unit = read(at + 2, offsetSize);
      at += 2 + static_cast<std::size_t>(offsetSize);
      const int addrSize = p[at];
      const int segSize = p[at + 1];
      at += 2;
      if (addrSize != 8 || segSize != 0) return {};
      const std::size_t tuple = 16;
      at = set + (at - set + tuple - 1) / tuple * tuple;  // tuples start on a multiple of their size
      for (; at + tuple <= end; at += tuple) {
        const std::uint64_t lo = read(at, 8);
        const std::uint64_t len = read(at + 8, 8);
        if (lo == 0 && len == 0) break;
        if (len != 0) table.push_back({lo, len, unit});
      }
      set = end;
    }
    std::sort(table.begin(), table.end(), [](const ArangeEntry& a, const ArangeEntry& b) { return a.lo < b.lo; });
    return table;
  }

  const std::vector<StackFrame>* Lookup(std::uintptr_t pc, bool& refreshed) {
    auto it = byPc_.find(pc);
    if (it != byPc_.end()) return &it->second;
    if (byPc_.size() >= kCacheLimit) byPc_.clear();
    std::vector<StackFrame> frames;
    Dwfl_Module* mod = ModuleOf(pc, refreshed);
    if (mod) {
      Describe(mod, pc, frames);
    } else {
      frames.push_back({"?", "?", 0});
    }
    return &byPc_.emplace(pc, std::move(frames)).first->second;
  }

  void Describe(Dwfl_Module* mod, std::uintptr_t pc, std::vector<StackFrame>& out) {
    std::string file = "?";
    int line = 0;
    Dwarf_Addr bias = 0;
    Dwarf* dw = dwfl_module_getdwarf(mod, &bias);
    Dwarf_Die unit;
    Dwarf_Die* cu = dw ? UnitOf(dw, pc - bias, unit) : nullptr;
    if (dw && !cu) cu = UnitHolding(mod, pc, bias, unit);
    const ModuleTables* tables = cu ? &TablesOf(dw) : nullptr;
    Dwarf_Word lineProgram = 0;
    Dwarf_Attribute stmtList;
    const bool ownLines = tables && tables->linesReadable &&
                          dwarf_formudata(dwarf_attr(cu, DW_AT_stmt_list, &stmtList), &lineProgram) == 0;
    DwarfLineRow row;
    const DwarfLineStatus own =
        ownLines ? DwarfLineAt(tables->lines, lineProgram, pc - bias, row) : DwarfLineStatus::Unreadable;
    if (own == DwarfLineStatus::Found) {
      file = BaseName(row.file);
      line = row.line;
    } else if (Dwarf_Line* l = cu && own == DwarfLineStatus::Unreadable ? dwarf_getsrc_die(cu, pc - bias) : nullptr) {
      int ln = 0;
      const char* src = dwarf_linesrc(l, nullptr, nullptr);
      if (src && dwarf_lineno(l, &ln) == 0) {
        file = BaseName(src);
        line = ln;
      }
    }
    // The chain of scopes that physically contain pc, innermost first
    // (inlined bodies inside their callers, up to the function).
    std::vector<Dwarf_Die> scopes;
    // The unit's top level first, where gcc puts most definitions; then its
    // namespaces; classes only when neither has such a scope: their members
    // are a large part of the unit, and gcc puts no definition there.
    for (int into = kTopLevel; cu && into <= kClasses && !ScopesAt(cu, pc - bias, into, scopes, 0); ++into) {
    }
    std::reverse(scopes.begin(), scopes.end());
    bool named = false;
    for (Dwarf_Die& scope : scopes) {
      const int tag = dwarf_tag(&scope);
      if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) continue;
      out.push_back({QualifiedName(&scope), file, line});
      named = true;
      if (tag == DW_TAG_subprogram) break;
      // The enclosing function's position is the call of this inlined body.
      Dwarf_Attribute attr;
      Dwarf_Word value = 0;
      file.assign(1, '?');
      line = 0;
      if (dwarf_formudata(dwarf_attr(&scope, DW_AT_call_line, &attr), &value) == 0) line = static_cast<int>(value);
      if (dwarf_formudata(dwarf_attr(&scope, DW_AT_call_file, &attr), &value) == 0) {
        std::string_view name;
        const DwarfLineStatus found =
            ownLines ? DwarfLineFile(tables->lines, lineProgram, value, name) : DwarfLineStatus::Unreadable;
        Dwarf_Files* files = nullptr;
        std::size_t nfiles = 0;
        if (found == DwarfLineStatus::Found) {
          file = BaseName(name);
        } else if (found == DwarfLineStatus::Unreadable && dwarf_getsrcfiles(cu, &files, &nfiles) == 0 &&
                   value < nfiles) {
          file = BaseName(dwarf_filesrc(files, value, nullptr, nullptr));
        }
      }
    }
    if (!named) {
      // No debug information covers pc: a line found for it would belong
      // to some neighbouring code.
      const char* sym = dwfl_module_addrname(mod, pc);
      out.push_back({sym ? Demangle(sym) : "?", "?", 0});
    }
  }

  static bool IsCodeScope(int tag) {
    return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine || tag == DW_TAG_lexical_block ||
           tag == DW_TAG_try_block || tag == DW_TAG_catch_block;
  }
  static bool IsNamingScope(int tag) {
    return tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
           tag == DW_TAG_union_type;
  }

  // Appends to `chain`, outermost first, the functions, inlined bodies and
  // blocks under `parent` whose code holds `addr`, looking through
  // namespaces (`into` kNamespaces) and classes (kClasses) on the way: gcc puts a
  // function's definition at the unit's top level or in its namespace, clang
  // also in its class. Only the entries that hold `addr` are entered: with
  // the sibling links gcc writes, that reads a small part of the unit.
  static constexpr int kTopLevel = 0, kNamespaces = 1, kClasses = 2;
  static bool ScopesAt(Dwarf_Die* parent, Dwarf_Addr addr, int into, std::vector<Dwarf_Die>& chain, int depth) {
    if (depth > 64) return false;
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0) return false;
    do {
      const int tag = dwarf_tag(&child);
      if ((tag == DW_TAG_namespace && into >= kNamespaces) || (into >= kClasses && IsNamingScope(tag))) {
        if (dwarf_haschildren(&child) > 0 && ScopesAt(&child, addr, into, chain, depth + 1)) return true;
      } else if (IsCodeScope(tag) && dwarf_haspc(&child, addr) > 0) {
        chain.push_back(child);
        ScopesAt(&child, addr, into, chain, depth + 1);
        return true;
      }
    } while (dwarf_siblingof(&child, &child) == 0);
    return false;
  }

  // The entries that enclose `die`, innermost first, found by a walk from its
  // unit that enters only the entry whose span holds it; false where the
  // walk does not reach it.
  static bool EnclosingOf(Dwarf_Die* die, std::vector<Dwarf_Die>& enclosing) {
    Dwarf_Die unit;
    if (!dwarf_diecu(die, &unit, nullptr, nullptr)) return false;
    const Dwarf_Off target = dwarf_dieoffset(die);
    std::vector<Dwarf_Die> path;
    Dwarf_Die parent = unit;
    for (int depth = 0; depth < 64; ++depth) {
      Dwarf_Die child, last;
      if (dwarf_child(&parent, &child) != 0) return false;
      bool have = false;
      // The last child that begins at or before the target holds it.
      do {
        if (dwarf_dieoffset(&child) > target) break;
        last = child;
        have = true;
      } while (dwarf_siblingof(&child, &child) == 0);
      if (!have) return false;
      if (dwarf_dieoffset(&last) == target) {
        enclosing.assign(path.rbegin(), path.rend());
        return true;
      }
      path.push_back(last);
      parent = last;
    }
    return false;
  }

  // The unit whose code holds pc. libdw finds it through .debug_aranges,
  // which clang does not write by default; then each unit's own ranges are
  // asked.
  static Dwarf_Die* UnitHolding(Dwfl_Module* mod, std::uintptr_t pc, Dwarf_Addr& bias, Dwarf_Die& out) {
    if (Dwarf_Die* cu = dwfl_module_addrdie(mod, pc, &bias)) return cu;
    Dwarf* dw = dwfl_module_getdwarf(mod, &bias);
    if (!dw) return nullptr;
    Dwarf_Off unit = 0, next = 0;
    std::size_t headerSize = 0;
    while (dwarf_nextcu(dw, unit, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
      if (dwarf_offdie(dw, unit + headerSize, &out) && dwarf_haspc(&out, pc - bias) > 0) return &out;
      unit = next;
    }
    return nullptr;
  }

  // "ns::Class::method": the DIE's name qualified by its enclosing
  // namespaces, classes and (for local classes) functions.
  std::string QualifiedName(Dwarf_Die* die, int depth = 0) {
    Dwarf_Die target = *die;
    for (int hop = 0; hop < 8; ++hop) {
      Dwarf_Attribute attr;
      Dwarf_Die next;
      Dwarf_Attribute* ref = dwarf_attr(&target, DW_AT_abstract_origin, &attr);
      if (!ref) ref = dwarf_attr(&target, DW_AT_specification, &attr);
      if (!ref || !dwarf_formref_die(ref, &next)) break;
      target = next;
    }
    auto cached = names_.find(target.addr);
    if (cached != names_.end()) return cached->second;

    const char* own = dwarf_diename(&target);
    std::string name = own ? PlainName(own) : "?";
    // The enclosing entries, innermost first; libdw's walk where the short
    // one does not reach the entry.
    std::vector<Dwarf_Die> enclosing;
    if (!EnclosingOf(&target, enclosing)) {
      enclosing.clear();
      Dwarf_Die* scopes = nullptr;
      const int n = dwarf_getscopes_die(&target, &scopes);
      for (int i = 1; i < n; ++i) enclosing.push_back(scopes[i]);
      std::free(scopes);
    }
    for (Dwarf_Die& scope : enclosing) {
      const int tag = dwarf_tag(&scope);
      const char* part = dwarf_diename(&scope);
      if (tag == DW_TAG_namespace) {
        name = std::string(part ? part : "(anonymous namespace)") + "::" + name;
      } else if (tag == DW_TAG_class_type || tag == DW_TAG_structure_type || tag == DW_TAG_union_type) {
        name = (part ? PlainName(part) : std::string("(anonymous class)")) + "::" + name;
      } else if (tag == DW_TAG_subprogram) {
        name = (depth < 4 ? QualifiedName(&scope, depth + 1) : std::string("?")) + "::" + name;
        break;
      } else if (tag == DW_TAG_compile_unit || tag == DW_TAG_partial_unit || tag == DW_TAG_type_unit) {
        break;
      }
    }
    if (names_.size() >= kCacheLimit) names_.clear();
    names_.emplace(target.addr, name);
    return name;
  }

  std::mutex mu_;
  Dwfl* dwfl_ = nullptr;
  LoadCounts counts_;
  std::unordered_map<std::uintptr_t, std::vector<StackFrame>> byPc_;
  std::unordered_map<const void*, std::string> names_;
  struct SymbolFrame {
    std::string function;
    std::uintptr_t start = 0;  // the symbol's first address; 0 when none
  };
  std::unordered_map<std::uintptr_t, SymbolFrame> symByPc_;
  std::unordered_map<std::uintptr_t, std::string> fileByStart_;
  std::unordered_map<const void*, ModuleTables> tables_;
};

}  // namespace

std::uint64_t StackCaptureCount() noexcept { return t_uWalks; }

// Not inlined, so that its own frame is exactly the first one unwound.
[[gnu::noinline]] std::vector<StackFrame> CaptureStack(int skip, int maxFrames) {
  std::vector<StackFrame> out;
  maxFrames = std::min(maxFrames, kFrameLimit);
  if (maxFrames <= 0) return out;
  skip = std::max(skip, 0);
  std::uintptr_t pcs[kPhysicalLimit];
  const int n = walkStack(pcs, skip, maxFrames);
  // pcs[0] lies in this function.
  if (n > 1) Symbolizer::Instance().Resolve(pcs + 1, n - 1, skip, maxFrames, out);
  return out;
}

// Not inlined either, for the same reason.
[[gnu::noinline]] std::vector<StackFrame> CaptureStackSymbols(int skip, int maxFrames,
                                                              const std::function<bool(std::string_view)>& wantFile) {
  std::vector<StackFrame> out;
  maxFrames = std::min(maxFrames, kFrameLimit);
  if (maxFrames <= 0) return out;
  skip = std::max(skip, 0);
  std::uintptr_t pcs[kPhysicalLimit];
  const int n = walkStack(pcs, skip, maxFrames);
  // pcs[0] lies in this function.
  if (n > 1 + skip) Symbolizer::Instance().ResolveSymbols(pcs + 1 + skip, n - 1 - skip, wantFile, out);
  return out;
}

// Not inlined either, for the same reason.
[[gnu::noinline]] CapturedStack CapturedStack::Capture(int skip, int maxFrames) {
  CapturedStack out;
  maxFrames = std::min(maxFrames, kFrameLimit);
  if (maxFrames <= 0) return out;
  skip = std::max(skip, 0);
  std::uintptr_t pcs[kPhysicalLimit];
  const int n = walkStack(pcs, skip, maxFrames);
  // pcs[0] lies in this function.
  if (n > 1) out.m_aPcs.assign(pcs + 1, pcs + n);
  out.m_nSkip = skip;
  out.m_nMaxFrames = maxFrames;
  return out;
}

std::vector<StackFrame> CapturedStack::Frames() const {
  std::vector<StackFrame> out;
  if (m_aPcs.empty()) return out;
  Symbolizer::Instance().Resolve(m_aPcs.data(), static_cast<int>(m_aPcs.size()), m_nSkip, m_nMaxFrames, out);
  return out;
}

}  // namespace qm
