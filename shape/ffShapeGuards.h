// ffShapeGuards.h -- small RAII owners for what a method routine holds while
// the interpreter may unwind through it.
//
// A raised message leaves a method by a C++ exception, so every Shapelib
// handle, temporary variable and keyword-list allocation a routine holds is
// owned by one of these until it is handed on. None of them raises from its
// destructor.
#pragma once

#include <shapefil.h>

#include <memory>
#include <mutex>

#include "vyr_host.h"

namespace ffShapeGuards {

struct SHPCloser {
  void operator()(SHPInfo* h) const noexcept { SHPClose(h); }
};
struct DBFCloser {
  void operator()(DBFInfo* h) const noexcept { DBFClose(h); }
};

// Owned Shapelib handles; release() hands the handle on.
using SHPPtr = std::unique_ptr<SHPInfo, SHPCloser>;
using DBFPtr = std::unique_ptr<DBFInfo, DBFCloser>;

// Calls VYR_KWFree when the routine ends, if the host set the keyword
// record's free flag (the record's first int). Works on every exit path,
// including a raised message.
class KWFreeGuard {
 public:
  explicit KWFreeGuard(const int* freeFlag) : freeFlag_(freeFlag) {}
  KWFreeGuard(const KWFreeGuard&) = delete;
  KWFreeGuard& operator=(const KWFreeGuard&) = delete;
  ~KWFreeGuard() {
    if (*freeFlag_ != 0) {
      try {
        VYR_KWFree();
      } catch (...) {
      }
    }
  }

 private:
  const int* freeFlag_;
};

// Owns a temporary variable and frees it with VYR_Deltmp unless released. A
// variable that is not a temporary (for example the caller's own argument,
// handed back by a conversion that had nothing to do) is never freed. With a
// mutex, the free happens under it (for code that may run while worker
// threads are creating host variables).
class TempVar {
 public:
  TempVar() = default;
  explicit TempVar(VYR_VARIABLE* v, std::mutex* lock = nullptr) : v_(v), lock_(lock) {}
  explicit TempVar(std::mutex* freeUnder) : lock_(freeUnder) {}
  TempVar(const TempVar&) = delete;
  TempVar& operator=(const TempVar&) = delete;
  TempVar(TempVar&& o) noexcept : v_(o.v_), lock_(o.lock_) { o.v_ = nullptr; }
  ~TempVar() { reset(); }

  VYR_VARIABLE* get() const { return v_; }
  VYR_VARIABLE** out() {
    reset();
    return &v_;
  }
  VYR_VARIABLE* release() {
    VYR_VARIABLE* v = v_;
    v_ = nullptr;
    return v;
  }
  // Frees the temporary now. The caller already holds the mutex, if any.
  void resetLocked() noexcept {
    if (v_ != nullptr && (v_->flags & VYR_VFLAG_TEMP) != 0) {
      try {
        VYR_Deltmp(v_);
      } catch (...) {
      }
    }
    v_ = nullptr;
  }
  void reset() noexcept {
    if (v_ == nullptr) return;
    if (lock_ != nullptr) {
      std::lock_guard<std::mutex> hold(*lock_);
      resetLocked();
    } else {
      resetLocked();
    }
  }

 private:
  VYR_VARIABLE* v_ = nullptr;
  std::mutex* lock_ = nullptr;
};

}  // namespace ffShapeGuards
