// Release of what a call that was ended leaves behind.
#ifndef QM_PLATFORM_RELEASELATER_H
#define QM_PLATFORM_RELEASELATER_H

#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace qm {

// Releases obj (taken from the caller) on a thread of its own, so that a
// call ended part way through a large batch returns without first freeing
// the millions of values it had made; obj must hold nothing that another
// thread uses without a lock of its own. Released here when no thread can
// start.
template <class T>
void ReleaseLater(T&& obj) {
  static_assert(!std::is_lvalue_reference_v<T>, "ReleaseLater takes its object over: pass it with std::move");
  auto held = std::make_shared<std::decay_t<T>>(std::move(obj));
  try {
    std::thread([held = std::move(held)]() mutable { held.reset(); }).detach();
  } catch (const std::system_error&) {
    // released with the thread's function object, here
  }
}

}  // namespace qm

#endif
