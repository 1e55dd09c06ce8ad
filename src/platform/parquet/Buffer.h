// A growable byte buffer that does not clear what it is about to overwrite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace qm::parquet::detail {

class ByteBuffer {
 public:
  std::uint8_t* Data() { return data_.get(); }
  const std::uint8_t* Data() const { return data_.get(); }
  std::size_t Size() const { return size_; }
  std::size_t Capacity() const { return capacity_; }
  // Sets the size; bytes kept from before stay, new ones are undefined.
  void Resize(std::size_t n) {
    if (n > capacity_) grow(n > capacity_ + capacity_ / 4 ? n : capacity_ + capacity_ / 4);
    size_ = n;
  }
  // Makes room for at least n bytes, keeping the current ones.
  void Reserve(std::size_t n) {
    if (n > capacity_) grow(n);
  }
  void Clear() { size_ = 0; }
  // Drops the storage too.
  void Release() {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  void grow(std::size_t n) {
    std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[n]);
    if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
    data_ = std::move(fresh);
    capacity_ = n;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Bytes handed out in pieces that never move: values made while decoding
// point into it until it is cleared.
class Arena {
 public:
  static constexpr std::size_t CHUNK = 64 * 1024;

  std::uint8_t* Alloc(std::size_t n) {
    if (chunks_.empty() || chunks_.back().size - used_ < n) {
      std::size_t size = n > CHUNK ? n : CHUNK;
      chunks_.push_back(Chunk{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]), size});
      used_ = 0;
    }
    std::uint8_t* p = chunks_.back().data.get() + used_;
    used_ += n;
    total_ += n;
    return p;
  }
  // Bytes handed out since the last Clear.
  std::size_t Total() const { return total_; }
  // Forgets every piece; keeps the first chunk for reuse.
  void Clear() {
    if (chunks_.size() > 1) chunks_.resize(1);
    used_ = 0;
    total_ = 0;
  }

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;
  };
  std::vector<Chunk> chunks_;
  std::size_t used_ = 0;
  std::size_t total_ = 0;
};

}  // namespace qm::parquet::detail
