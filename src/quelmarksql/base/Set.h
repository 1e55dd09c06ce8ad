// Small sets of texts that keep insertion order. The elements may hold
// credential material (token-cache keys): log their count, never them.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quelmarksql {

class Set {
 public:
  virtual ~Set() = default;
  virtual void Add(std::string_view s) = 0;
  virtual bool Contains(std::string_view s) const = 0;
  virtual std::size_t Len() const = 0;
  // A copy of the elements in insertion order.
  virtual std::vector<std::string> ToSlice() const = 0;
};

// Not safe for concurrent use; membership is a linear, byte-exact scan.
class ListSet final : public Set {
 public:
  void Add(std::string_view s) override;
  bool Contains(std::string_view s) const override;
  std::size_t Len() const override { return elements.size(); }
  std::vector<std::string> ToSlice() const override { return elements; }

 private:
  std::vector<std::string> elements;
};

// Serialises every operation on its target through one lock, held for the
// inner call only.
class SynchronizedSet final : public Set {
 public:
  explicit SynchronizedSet(std::unique_ptr<Set> target) : Target(std::move(target)) {}

  void Add(std::string_view s) override;
  bool Contains(std::string_view s) const override;
  std::size_t Len() const override;
  std::vector<std::string> ToSlice() const override;

 private:
  std::unique_ptr<Set> Target;
  mutable std::mutex mutex;
};

// The session's set: a SynchronizedSet around a new ListSet.
std::unique_ptr<Set> newSynchronizedListSet();

}  // namespace quelmarksql
