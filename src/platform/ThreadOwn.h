// A thread's own object that stays usable after the thread's thread-local
// destructors have run.
//
// A thread_local with a destructor is destroyed as its thread ends, and on
// the thread that calls exit() before the exit handlers run. A host may call
// the library after that on the same thread: from an exit handler that
// closes what is still open, or from a destructor of its own thread-locals
// or thread-specific keys, which run later. A plain thread_local would then
// be used destroyed (its memory freed, its counts released a second time).
//
// ThreadOwn<T, Tag>() gives the calling thread's T, made on first use and
// destroyed with the thread's thread-locals. A call that comes once it was
// destroyed gets a fresh T made for the rest of the thread's life, which is
// never destroyed: the thread (or the process) is ending, and there is at
// most one such T per thread. Tag tells apart two objects of one type.
#pragma once

namespace qm {
namespace detail {

template <class T, class Tag>
struct ThreadOwnSlot {
  T* p;
  bool bGone;  // the thread's T was destroyed with its thread-locals
};

// Of plain type and constant-initialised: never destroyed, readable to the
// thread's very end.
template <class T, class Tag>
inline thread_local constinit ThreadOwnSlot<T, Tag> t_threadOwnSlot{nullptr, false};

template <class T, class Tag>
struct ThreadOwnHolder {
  T value{};
  ~ThreadOwnHolder() {
    t_threadOwnSlot<T, Tag>.p = nullptr;
    t_threadOwnSlot<T, Tag>.bGone = true;
  }
};

template <class T, class Tag>
[[gnu::noinline]] T& ThreadOwnFirst() {
  ThreadOwnSlot<T, Tag>& s = t_threadOwnSlot<T, Tag>;
  if (!s.bGone) {
    thread_local ThreadOwnHolder<T, Tag> holder;
    s.p = &holder.value;
  } else {
    s.p = new T{};  // never destroyed (see above)
  }
  return *s.p;
}

}  // namespace detail

template <class T, class Tag = T>
[[gnu::always_inline]] inline T& ThreadOwn() {
  if (T* p = detail::t_threadOwnSlot<T, Tag>.p) [[likely]]
    return *p;
  return detail::ThreadOwnFirst<T, Tag>();
}

}  // namespace qm
