// Release of what a call that was ended leaves behind.
#ifndef QM_PLATFORM_RELEASELATER_H
#define QM_PLATFORM_RELEASELATER_H

#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace qm {

// Runs fn on a thread of its own; false (fn not run) when no thread can start.
template <class F>
bool TryRunDetached(F&& fn) {
  try {
    std::thread(std::forward<F>(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Releases obj (taken from the caller) on a thread of its own, so that a
// call ended part way through a large batch returns without first freeing
// the millions of values it had made; obj must hold nothing that another
// thread uses without a lock of its own. Released here when no thread can
// start.
template <class T>
void ReleaseLater(T&& obj) {
  static_assert(!std::is_lvalue_reference_v<T>, "ReleaseLater takes its object over: pass it with std::move");
  auto held = std::make_shared<std::decay_t<T>>(std::move(obj));
  // Where no thread starts, released with the function object, here.
  TryRunDetached([held = std::move(held)]() mutable { held.reset(); });
}

}  // namespace qm

#endif
