/*
 * Makes error values and joins them without losing the sentinels they stand for. A sentinel is
 * recognised by the address of its object, not by its text, so a second error reading "EOF" does
 * not match ErrEndOfData(). A join copies both texts into a new object and carries over only the
 * sentinels found by ErrorKeepingSentinels, so it no longer matches a plain error it was made
 * from.
 */
#include "platform/Error.h"

#include <vector>

#include "platform/Format.h"

namespace qm {
namespace {

class PlainError final : public ErrorObject {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const override { return text_; }

 private:
  std::string text_;
};

// Stands for one or more sentinels; its own text is independent of theirs.
class SentinelKeepingError final : public ErrorObject {
 public:
  SentinelKeepingError(std::string text, std::vector<const ErrorObject*> sentinels)
      : text_(std::move(text)), sentinels_(std::move(sentinels)) {}
  const std::string& Text() const override { return text_; }
  bool Is(const ErrorObject& target) const override {
    for (const ErrorObject* s : sentinels_) {
      if (s == &target) return true;
    }
    return false;
  }

 private:
  std::string text_;
  // Not owned: they point at the objects of KnownSentinels(), which are never destroyed.
  std::vector<const ErrorObject*> sentinels_;
};

const std::string& NilText() {
  static const auto& text = *new std::string("<nil>");
  return text;
}

}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<PlainError>(std::move(text))); }

const std::string& Error::Text() const noexcept { return obj_ ? obj_->Text() : NilText(); }

std::string_view Error::HeadText() const noexcept { return obj_ ? obj_->Head() : std::string_view(NilText()); }

bool Error::Is(const Error& target) const noexcept {
  // Two nil errors match, a nil and a real one do not; below this line both objects exist.
  if (!obj_ || !target.obj_) return obj_ == target.obj_;
  return obj_ == target.obj_ || obj_->Is(*target.obj_);
}

Error Error::Joined(std::string_view transition, const Error& other) const {
  if (!other) return *this;
  if (!obj_) return other;
  // "a" and "b" joined with "Caused by " give "a", a line break, then "Caused by b".
  std::string text = Text();
  text += '\n';
  text += transition;
  text += other.Text();
  return ErrorKeepingSentinels(std::move(text), {this, &other});
}

Error Error::FollowedBy(const Error& later) const { return Joined("Followed by ", later); }
Error Error::CausedBy(const Error& cause) const { return Joined("Caused by ", cause); }

const Error& ErrBadConnection() {
  // Never destroyed: threads still running at exit may compare against it.
  static const auto& e = *new Error(Error::New("driver: bad connection"));
  return e;
}

const Error& ErrEndOfData() {
  // Never destroyed: threads still running at exit may compare against it.
  static const auto& e = *new Error(Error::New("EOF"));
  return e;
}

// A sentinel left out of this list loses its identity in every join.
std::span<const Error* const> KnownSentinels() {
  static const Error* const list[] = {&ErrBadConnection(), &ErrEndOfData()};
  return list;
}

Error ErrorKeepingSentinels(std::string text, std::initializer_list<const Error*> sources) {
  std::vector<const ErrorObject*> kept;
  for (const Error* sentinel : KnownSentinels()) {
    for (const Error* source : sources) {
      if (source && source->Is(*sentinel)) {
        kept.push_back(sentinel->Object());
        // One matching source is enough, so a sentinel that both sides match is kept once.
        break;
      }
    }
  }
  if (kept.empty()) return Error::New(std::move(text));
  return Error(std::make_shared<SentinelKeepingError>(std::move(text), std::move(kept)));
}

}  // namespace qm
