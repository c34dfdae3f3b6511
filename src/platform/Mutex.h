#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Lock contracts that clang checks at compile time (-Wthread-safety); other compilers see
// nothing. The conventions are those of clang's thread-safety analysis:
//  - GUARDED_BY(mu) on a data member: read or written only with mu held;
//    PT_GUARDED_BY(mu) on a pointer member: what it points to, likewise.
//  - REQUIRES(mu) on a function: the caller holds mu (the "...Locked" helpers).
//  - EXCLUDES(mu): the caller does not hold mu (the function takes it, or waits for others
//    that take it).
//  - ACQUIRE / RELEASE: the function takes or lets go of the capability.
//  - RETURN_CAPABILITY(mu): the function returns mu, so callers may lock what it returns.
//  - NO_THREAD_SAFETY_ANALYSIS: the function is not checked; say why beside it.
// The analysis sees only what one function does: a callback that runs under a lock its caller
// holds, or a member read before any other thread exists, needs one of the last two.
#if defined(__clang__)
#define VISTRELO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VISTRELO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VISTRELO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VISTRELO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VISTRELO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VISTRELO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VISTRELO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VISTRELO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VISTRELO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VISTRELO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VISTRELO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VISTRELO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VISTRELO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vistrelo::platform {

class ConditionVariable;

// std::mutex with its contract visible to the analysis. It is BasicLockable, so std::lock_guard
// works too, but only MutexLock is checked.
class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { _mutex.lock(); }
    void unlock() RELEASE() { _mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return _mutex.try_lock(); }

  private:
    friend class ConditionVariable;
    std::mutex _mutex;
};

// std::recursive_mutex, for locks that are taken again by design on the thread that holds them
// (the controller lock). The analysis does not model taking it twice: take it once per
// function, and call the functions that take it again without annotating them EXCLUDES.
class CAPABILITY("mutex") RecursiveMutex {
  public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() ACQUIRE() { _mutex.lock(); }
    void unlock() RELEASE() { _mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return _mutex.try_lock(); }

  private:
    std::recursive_mutex _mutex;
};

// Holds a Mutex or RecursiveMutex for its scope, as std::unique_lock does: unlock() lets go
// early (to call out without the lock), lock() takes it again.
template <typename M>
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(M& mutex) ACQUIRE(mutex) : _mutex(mutex) { _mutex.lock(); }
    ~MutexLock() RELEASE() {
        if (_locked) {
            _mutex.unlock();
        }
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() {
        _mutex.unlock();
        _locked = false;
    }
    void lock() ACQUIRE() {
        _mutex.lock();
        _locked = true;
    }

  private:
    M& _mutex;
    bool _locked = true;
};

// Waits on a Mutex the caller holds until another thread notifies. Waits may also end
// spuriously, so the caller loops on its condition; written in the caller, the condition is
// checked by the analysis with the mutex held:
//     MutexLock lock(_mutex);
//     while (_pending > 0) {
//         _done.wait(_mutex);
//     }
// (A recursive mutex has no condition variable here: a wait would release only one level.)
class ConditionVariable {
  public:
    void notifyOne() noexcept { _condition.notify_one(); }
    void notifyAll() noexcept { _condition.notify_all(); }

    void wait(Mutex& mutex) REQUIRES(mutex) {
        Adopted held(mutex);
        _condition.wait(held.lock);
    }
    // False when the deadline passed without a notification.
    template <typename Clock, typename Duration>
    bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
        REQUIRES(mutex) {
        Adopted held(mutex);
        return _condition.wait_until(held.lock, deadline) == std::cv_status::no_timeout;
    }
    template <typename Rep, typename Period>
    bool waitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mutex) {
        return waitUntil(mutex, std::chrono::steady_clock::now() + timeout);
    }

  private:
    // Lends the caller's held mutex to the wait and hands it back still held, however the
    // wait ends.
    struct Adopted {
        explicit Adopted(Mutex& mutex) : lock(mutex._mutex, std::adopt_lock) {}
        ~Adopted() { lock.release(); }
        Adopted(const Adopted&) = delete;
        Adopted& operator=(const Adopted&) = delete;
        std::unique_lock<std::mutex> lock;
    };

    std::condition_variable _condition;
};

}  // namespace vistrelo::platform
