// The errors list of a request text (a session's m_mapRequestToErrors): a
// text per row of a batch or a load that failed or did not run, which the
// get-errors directive reads back. A list is either texts made already or a
// Source that makes them when the list is read: a batch keeps a small record
// per row instead of a whole error text (hundreds of bytes of message and
// stack lines), so that ending a batch of a million rows costs neither
// seconds nor gigabytes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quelmarksql {

class RowErrorList {
 public:
  // Makes a list's texts when asked; immutable once made, so it may be read
  // from any thread.
  class Source {
   public:
    virtual ~Source() = default;
    virtual std::size_t Size() const = 0;
    // Calls `each` with every text in order (valid for that call only).
    virtual void ForEach(const std::function<void(std::string_view)>& each) const = 0;
  };

  RowErrorList() = default;
  // Texts made already (the bulk managers' lists).
  RowErrorList(std::vector<std::string> asTexts) : m_asTexts(std::move(asTexts)) {}  // NOLINT: converts
  explicit RowErrorList(std::shared_ptr<const Source> source) : m_source(std::move(source)) {}

  // The texts joined by line breaks, made into one string directly.
  std::string Joined() const;

 private:
  std::vector<std::string> m_asTexts;
  std::shared_ptr<const Source> m_source;
};

}  // namespace quelmarksql
