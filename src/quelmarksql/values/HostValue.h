// The host values that bind conversion sees: what the database-interface
// layer hands the driver for each bound parameter, reduced to the kinds the
// conversion tells apart. Kinds the driver refuses keep the name of their
// host type so that the error can name it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quelmarksql/values/QuelmarkValue.h"

namespace quelmarksql {

class HostValue;
struct NamedValue;

// A batch of rows as the application binds it.
using HostBatchRows = std::vector<std::vector<HostValue>>;

// Emptied row blocks that the batches of one producer give back when they
// are destroyed, for its next batches to fill again: a producer of batch
// after batch (a file read in segments) then keeps its blocks instead of
// handing them to the heap and taking (and faulting in) new ones for each
// batch. Holds at most the blocks it was made for; safe to share between
// threads.
class NamedBatchBlockPool {
 public:
  explicit NamedBatchBlockPool(std::size_t nMaxBlocks) : m_nMaxBlocks(nMaxBlocks) {}

  // An empty block, with the storage of a given-back one when there is one.
  std::vector<QuelmarkValue> take() {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_aBlocks.empty()) return {};
    std::vector<QuelmarkValue> b = std::move(m_aBlocks.back());
    m_aBlocks.pop_back();
    return b;
  }
  // Empties the block (its values are destroyed here) and keeps its storage.
  void give(std::vector<QuelmarkValue>&& b) noexcept {
    b.clear();
    if (b.capacity() == 0) return;
    std::vector<QuelmarkValue> kept = std::move(b);
    try {
      std::lock_guard<std::mutex> lock(m_mu);
      if (m_aBlocks.size() < m_nMaxBlocks) m_aBlocks.push_back(std::move(kept));
    } catch (...) {
      // not kept: the block goes back to the heap
    }
  }
  // Frees the kept blocks.
  void release() {
    std::vector<std::vector<QuelmarkValue>> aBlocks;
    std::lock_guard<std::mutex> lock(m_mu);
    aBlocks.swap(m_aBlocks);
  }
  std::size_t kept() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_aBlocks.size();
  }

 private:
  mutable std::mutex m_mu;
  std::size_t m_nMaxBlocks = 0;
  std::vector<std::vector<QuelmarkValue>> m_aBlocks;
};

// A converted batch: rows of typed values of one width (the value of
// parameter j, ordinal j + 1, at column j). Rows are held in blocks of about
// 64 KiB, row after row: a row costs its values and nothing more, and the
// blocks come from the heap that the released host rows of the same batch
// leave behind, or from a block pool that the batch gives them back to when
// it is destroyed (a copy of the batch takes its blocks from the heap).
class NamedBatchRows {
 public:
  NamedBatchRows() = default;
  explicit NamedBatchRows(std::size_t nColumns, std::shared_ptr<NamedBatchBlockPool> pool = nullptr)
      : m_nColumns(nColumns), m_nRowsPerBlock(rowsPerBlock(nColumns)), m_pool(std::move(pool)) {}
  NamedBatchRows(const NamedBatchRows& o)
      : m_nColumns(o.m_nColumns), m_nRowsPerBlock(o.m_nRowsPerBlock), m_nRows(o.m_nRows), m_blocks(o.m_blocks) {}
  NamedBatchRows(NamedBatchRows&& o) noexcept
      : m_nColumns(o.m_nColumns),
        m_nRowsPerBlock(o.m_nRowsPerBlock),
        m_nRows(std::exchange(o.m_nRows, 0)),
        m_blocks(std::move(o.m_blocks)),
        m_pool(std::move(o.m_pool)) {
    o.m_blocks.clear();
  }
  NamedBatchRows& operator=(const NamedBatchRows& o) {
    if (this != &o) *this = NamedBatchRows(o);
    return *this;
  }
  NamedBatchRows& operator=(NamedBatchRows&& o) noexcept {
    if (this != &o) {
      giveBlocks();
      m_nColumns = o.m_nColumns;
      m_nRowsPerBlock = o.m_nRowsPerBlock;
      m_nRows = std::exchange(o.m_nRows, 0);
      m_blocks = std::move(o.m_blocks);
      o.m_blocks.clear();
      m_pool = std::move(o.m_pool);
    }
    return *this;
  }
  ~NamedBatchRows() { giveBlocks(); }

  // Rows per block for a width.
  static std::size_t rowsPerBlock(std::size_t nColumns) noexcept {
    return std::max<std::size_t>(1, kBlockBytes / (sizeof(QuelmarkValue) * std::max<std::size_t>(nColumns, 1)));
  }

  std::size_t size() const noexcept { return m_nRows; }
  bool empty() const noexcept { return m_nRows == 0; }
  std::size_t columns() const noexcept { return m_nColumns; }
  std::span<const QuelmarkValue> operator[](std::size_t r) const noexcept {
    return {m_blocks[r / m_nRowsPerBlock].data() + (r % m_nRowsPerBlock) * m_nColumns, m_nColumns};
  }
  std::span<QuelmarkValue> operator[](std::size_t r) noexcept {
    return {m_blocks[r / m_nRowsPerBlock].data() + (r % m_nRowsPerBlock) * m_nColumns, m_nColumns};
  }

  void reserve(std::size_t nRows) { m_blocks.reserve(nRows / m_nRowsPerBlock + 1); }
  // Appends a row of exactly columns() values, taking them.
  void addRow(std::span<QuelmarkValue> aRow) {
    std::vector<QuelmarkValue>& b = blockForRow();
    b.insert(b.end(), std::make_move_iterator(aRow.begin()), std::make_move_iterator(aRow.end()));
    ++m_nRows;
  }
  // Rows [first, last) as a batch of their own: moved out of this one
  // (whose rows there keep nothing worth reading), or copied.
  NamedBatchRows takeRows(std::size_t first, std::size_t last) {
    NamedBatchRows out(m_nColumns);
    out.reserve(last - first);
    for (std::size_t r = first; r < last; ++r) out.addRow((*this)[r]);
    return out;
  }
  NamedBatchRows copyRows(std::size_t first, std::size_t last) const {
    NamedBatchRows out(m_nColumns);
    out.reserve(last - first);
    for (std::size_t r = first; r < last; ++r) {
      std::vector<QuelmarkValue>& b = out.blockForRow();
      const auto row = (*this)[r];
      b.insert(b.end(), row.begin(), row.end());
      ++out.m_nRows;
    }
    return out;
  }

 private:
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  std::vector<QuelmarkValue>& blockForRow() {
    if (m_nRows % m_nRowsPerBlock == 0) return newBlock();
    return m_blocks.back();
  }
  std::vector<QuelmarkValue>& newBlock() {
    if (m_pool) {
      m_blocks.push_back(m_pool->take());
    } else {
      m_blocks.emplace_back();
    }
    m_blocks.back().reserve(m_nRowsPerBlock * m_nColumns);
    return m_blocks.back();
  }
  void giveBlocks() noexcept {
    if (m_pool) {
      for (std::vector<QuelmarkValue>& b : m_blocks) m_pool->give(std::move(b));
    }
    m_blocks.clear();
    m_nRows = 0;
  }

  std::size_t m_nColumns = 0;
  std::size_t m_nRowsPerBlock = kBlockBytes / sizeof(QuelmarkValue);
  std::size_t m_nRows = 0;
  std::vector<std::vector<QuelmarkValue>> m_blocks;
  std::shared_ptr<NamedBatchBlockPool> m_pool;  // where the blocks go back to (none: the heap)
};

struct HostNull {};
struct HostRawBytes {  // the second byte-list kind (raw column bytes)
  ByteSeq bytes;
};
struct HostNullString {
  std::string s;
  bool valid = false;
};
struct HostNullInt64 {
  std::int64_t n = 0;
  bool valid = false;
};
struct HostNullFloat64 {
  double d = 0;
  bool valid = false;
};
// Every kind bind conversion refuses (unsigned integers, the native-width
// integer, booleans, points in time, 32-bit floats, the other nullable
// kinds, ...), with the host type's name, e.g. "bool" or "uint64".
struct HostOther {
  std::string sTypeName;
};
// A list of unsigned integers of 16 or 64 bits (the column metadata a bulk
// export hands its export sessions; a list of 8 bits is a byte list).
struct HostUintList {
  std::uint8_t uBits = 64;
  std::vector<std::uint64_t> au;
};
struct HostBatch {
  std::shared_ptr<HostBatchRows> rows;
};
struct HostNamedBatch {
  std::shared_ptr<NamedBatchRows> rows;
};

class HostValue {
 public:
  using Variant = std::variant<HostNull, std::int8_t, std::int16_t, std::int32_t, std::int64_t, double, std::string,
                               ByteSeq, HostRawBytes, HostNullString, HostNullInt64, HostNullFloat64, QuelmarkValue,
                               HostUintList, HostBatch, HostNamedBatch, HostOther>;

  HostValue() = default;
  // Booleans, unsigned integers, char and float have no implicit form: they
  // are refused kinds and must be made with Other("<type name>").
  template <class T, class D = std::decay_t<T>,
            std::enable_if_t<std::is_constructible_v<Variant, T&&> && !std::is_same_v<D, bool> &&
                                 !std::is_same_v<D, char> && !std::is_same_v<D, float> &&
                                 !(std::is_integral_v<D> && std::is_unsigned_v<D>),
                             int> = 0>
  HostValue(T&& v) : m_v(std::forward<T>(v)) {}  // NOLINT: implicit by design
  HostValue(const char* s) : m_v(std::string(s)) {}  // NOLINT
  HostValue(std::vector<std::uint8_t> aby) : m_v(makeByteSeq(std::move(aby))) {}  // NOLINT

  static HostValue Other(std::string sTypeName) { return HostValue(HostOther{std::move(sTypeName)}); }
  static HostValue Batch(HostBatchRows rows) {
    return HostValue(HostBatch{std::make_shared<HostBatchRows>(std::move(rows))});
  }

  const Variant& v() const { return m_v; }
  Variant& v() { return m_v; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&m_v);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&m_v);
  }
  bool IsNull() const { return std::holds_alternative<HostNull>(m_v); }

  // The host type's name in error texts: "<nil>", "int8", "int16", "int32",
  // "int64", "float64", "string", "[]byte", "raw bytes", "nullable string",
  // "nullable int64", "nullable float64", "QuelmarkValue", "batch",
  // "converted batch", or the name a refused kind carries.
  std::string TypeName() const;

 private:
  Variant m_v;
};

// One bound parameter: name (unused by the driver), ordinal (from 1), value.
struct NamedValue {
  std::string Name;
  std::int64_t Ordinal = 0;
  HostValue Value;
};

}  // namespace quelmarksql
