/*
 * Keeps texts in insertion order without duplicates, and wraps such a list in a lock for sharing
 * between threads.
 */
#include "quelmarksql/base/Set.h"

#include <algorithm>

namespace quelmarksql {

void ListSet::Add(std::string_view s) {
  if (!Contains(s)) elements.emplace_back(s);
}

bool ListSet::Contains(std::string_view s) const {
  return std::any_of(elements.begin(), elements.end(), [&](const std::string& e) { return e == s; });
}

void SynchronizedSet::Add(std::string_view s) {
  std::lock_guard<std::mutex> lock(mutex);
  // The duplicate check and the append run under one lock, so two threads adding the same text
  // cannot both append it.
  Target->Add(s);
}

bool SynchronizedSet::Contains(std::string_view s) const {
  std::lock_guard<std::mutex> lock(mutex);
  return Target->Contains(s);
}

std::size_t SynchronizedSet::Len() const {
  std::lock_guard<std::mutex> lock(mutex);
  return Target->Len();
}

std::vector<std::string> SynchronizedSet::ToSlice() const {
  std::lock_guard<std::mutex> lock(mutex);
  return Target->ToSlice();
}

std::unique_ptr<Set> newSynchronizedListSet() {
  return std::make_unique<SynchronizedSet>(std::make_unique<ListSet>());
}

}  // namespace quelmarksql
