// The error value every fallible operation returns beside its result.
//
// An error is a text plus an identity test: Is(target) is true when the error
// is target itself or declares that it stands for target (directly or
// through errors it was joined from). Two sentinels exist process-wide: the
// bad-connection sentinel (the database-interface layer discards a connection
// whose error matches it) and the end-of-data sentinel (ends a row loop).
// A default-constructed Error is "no error" and prints as "<nil>".
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// The object behind an Error. Subclass it to give an error identities of its
// own; the text never changes once the object exists.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual const std::string& Text() const = 0;
  // The start of Text() that the error was made with, before any stack
  // lines or cause an error type appends when its text is first asked for:
  // reading it costs nothing more. The whole text by default.
  virtual std::string_view Head() const { return Text(); }
  // True when this error declares that it stands for `target`.
  virtual bool Is(const ErrorObject& target) const { return false; }
};

class Error {
 public:
  Error() noexcept = default;
  explicit Error(std::shared_ptr<const ErrorObject> obj) noexcept : obj_(std::move(obj)) {}

  // A plain error with this text and no identity but its own.
  static Error New(std::string text);

  bool IsNil() const noexcept { return obj_ == nullptr; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // The full text, "<nil>" for no error.
  const std::string& Text() const noexcept;
  // The start of the text the error was made with (ErrorObject::Head).
  std::string_view HeadText() const noexcept;
  // Identity test (see above). Is(no error) is true only for no error.
  bool Is(const Error& target) const noexcept;
  const ErrorObject* Object() const noexcept { return obj_.get(); }

  // Joins: this text, a line break, the transition and the other text. The
  // result keeps the sentinel identities of both sides. A nil side yields
  // the other side unchanged.
  Error FollowedBy(const Error& later) const;  // "\nFollowed by "
  Error CausedBy(const Error& cause) const;    // "\nCaused by "
  Error Joined(std::string_view transition, const Error& other) const;


 private:
  std::shared_ptr<const ErrorObject> obj_;
};

// The database-interface layer's bad-connection sentinel.
const Error& ErrBadConnection();
// The end-of-data sentinel ("EOF").
const Error& ErrEndOfData();
// Both sentinels, in the order joins keep them.
std::span<const Error* const> KnownSentinels();

// An error with this text that matches every sentinel that one of `sources`
// matches. Used by joins and by the driver's error makers.
Error ErrorKeepingSentinels(std::string text, std::initializer_list<const Error*> sources);

}  // namespace qm
