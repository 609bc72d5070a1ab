// ffShapeMutex.h -- the module's mutex and lock guard, annotated so that
// clang's thread-safety analysis (-Wthread-safety) checks which data each
// mutex guards, which functions need it held, and the lock order.
//
// The module's locks and their order:
//   a handle pair's mutex (sSHPPair::mutex), held by the worker using the
//     pair while it reads one batch through the pair's handles;
//   the template mutex, held while an object's attribute template is looked
//     up, dropped or made; taken after a pair's mutex, never before it;
//   the module-wide mutex (ffShapeHelpers::globalMutex), held around the
//     host calls that create or delete host variables and structure
//     definitions while workers may run; taken last, after either of the
//     others, and nothing is taken while it is held;
//   a bounds mutex (one per GETPROPERTY call), taken with no other lock held.
// With other compilers the annotations expand to nothing.
#pragma once

#include <mutex>

#if defined(__clang__)
#define FFSHAPE_TSA(x) __attribute__((x))
#else
#define FFSHAPE_TSA(x)
#endif

#define FFSHAPE_CAPABILITY(name) FFSHAPE_TSA(capability(name))
#define FFSHAPE_SCOPED_CAPABILITY FFSHAPE_TSA(scoped_lockable)
#define FFSHAPE_GUARDED_BY(m) FFSHAPE_TSA(guarded_by(m))
#define FFSHAPE_PT_GUARDED_BY(m) FFSHAPE_TSA(pt_guarded_by(m))
#define FFSHAPE_REQUIRES(...) FFSHAPE_TSA(requires_capability(__VA_ARGS__))
#define FFSHAPE_EXCLUDES(...) FFSHAPE_TSA(locks_excluded(__VA_ARGS__))
#define FFSHAPE_ACQUIRE(...) FFSHAPE_TSA(acquire_capability(__VA_ARGS__))
#define FFSHAPE_RELEASE(...) FFSHAPE_TSA(release_capability(__VA_ARGS__))
#define FFSHAPE_ACQUIRED_AFTER(...) FFSHAPE_TSA(acquired_after(__VA_ARGS__))
#define FFSHAPE_ACQUIRED_BEFORE(...) FFSHAPE_TSA(acquired_before(__VA_ARGS__))
#define FFSHAPE_RETURN_CAPABILITY(x) FFSHAPE_TSA(lock_returned(x))
#define FFSHAPE_NO_ANALYSIS FFSHAPE_TSA(no_thread_safety_analysis)

// A std::mutex the analysis knows as a capability.
class FFSHAPE_CAPABILITY("mutex") ffShapeMutex {
 public:
  ffShapeMutex() = default;
  ffShapeMutex(const ffShapeMutex&) = delete;
  ffShapeMutex& operator=(const ffShapeMutex&) = delete;

  void lock() FFSHAPE_ACQUIRE() { m_.lock(); }
  void unlock() FFSHAPE_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// The two module-wide mutexes, in their lock order (a pair's mutex comes
// before both, see sSHPPair). The module's code names each mutex one way
// only: ffShapeAttributes::templateMutex() and ffShapeHelpers::globalMutex()
// below, a pair's `mutex`, a call's bounds mutex. The ffShapeLocks variables
// behind the first two appear only here, where the order is stated, and in
// the pair's order annotation.
namespace ffShapeLocks {
extern ffShapeMutex templateMutex;
extern ffShapeMutex moduleMutex FFSHAPE_ACQUIRED_AFTER(templateMutex);
}  // namespace ffShapeLocks

// The module-wide mutex, held around host calls that create or delete host
// variables and structure definitions (see ffShapeHost.h). Taken last: a
// pair's mutex or the template mutex may be held when it is taken, and
// nothing is taken while it is held.
namespace ffShapeHelpers {
ffShapeMutex& globalMutex() FFSHAPE_RETURN_CAPABILITY(ffShapeLocks::moduleMutex);
}

// The mutex that serialises the look-up, dropping and making of attribute
// templates.
namespace ffShapeAttributes {
ffShapeMutex& templateMutex() FFSHAPE_RETURN_CAPABILITY(ffShapeLocks::templateMutex);
}

// Holds a ffShapeMutex for its scope.
class FFSHAPE_SCOPED_CAPABILITY ffShapeLock {
 public:
  explicit ffShapeLock(ffShapeMutex& m) FFSHAPE_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~ffShapeLock() FFSHAPE_RELEASE() { m_.unlock(); }
  ffShapeLock(const ffShapeLock&) = delete;
  ffShapeLock& operator=(const ffShapeLock&) = delete;

 private:
  ffShapeMutex& m_;
};
