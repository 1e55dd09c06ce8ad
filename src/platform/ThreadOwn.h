// A thread's own object that stays usable to the thread's very end.
//
// A thread_local with a destructor is destroyed as its thread ends, and on
// the thread that calls exit() before the exit handlers run. A host may call
// the library after that on the same thread: from an exit handler that
// closes what is still open, or from a destructor of its own thread-locals
// or thread-specific keys. A plain thread_local would then be used destroyed
// (its memory freed, its counts released a second time).
//
// ThreadOwn<T, Tag>() gives the calling thread's T, made on first use and
// kept under a thread-specific key of its own, whose destructor deletes it
// once the thread has ended: after the thread's thread-locals, and in the
// rounds of the key destructors, a call that comes after the T was deleted
// gets a new one, which the next round deletes. At exit() no key destructor
// runs: the exiting thread's T serves the exit handlers. Tag tells apart two
// objects of one type.
#pragma once

#include <pthread.h>

namespace qm {
namespace detail {

template <class T, class Tag>
void ThreadOwnDelete(void* p) {
  delete static_cast<T*>(p);
}

// The key, made once and never deleted (the library stays loaded); when the
// process has no key left, kThreadOwnNoKey.
inline constexpr pthread_key_t kThreadOwnNoKey = static_cast<pthread_key_t>(-1);
template <class T, class Tag>
pthread_key_t ThreadOwnKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    return pthread_key_create(&k, &ThreadOwnDelete<T, Tag>) == 0 ? k : kThreadOwnNoKey;
  }();
  return key;
}

// Without a key (or room for its value), each thread's T is kept in a plain
// pointer and never deleted.
template <class T, class Tag>
inline thread_local constinit T* t_threadOwnKept = nullptr;

template <class T, class Tag>
[[gnu::noinline]] T& ThreadOwnMake(pthread_key_t key) {
  if (T* p = t_threadOwnKept<T, Tag>) return *p;
  T* p = new T{};
  if (key == kThreadOwnNoKey || pthread_setspecific(key, p) != 0) t_threadOwnKept<T, Tag> = p;
  return *p;
}

}  // namespace detail

template <class T, class Tag = T>
[[gnu::always_inline]] inline T& ThreadOwn() {
  const pthread_key_t key = detail::ThreadOwnKey<T, Tag>();
  if (key != detail::kThreadOwnNoKey) {
    if (void* p = pthread_getspecific(key)) [[likely]]
      return *static_cast<T*>(p);
  }
  return detail::ThreadOwnMake<T, Tag>(key);
}

}  // namespace qm
