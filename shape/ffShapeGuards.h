// ffShapeGuards.h -- the RAII owners a method's body uses for what it holds:
// Shapelib handles and objects, and temporary variables.
//
// These live only inside a method's body (see ffShapeBoundary.h), never
// while the routine calls a host operation that may raise, so a raise never
// skips them. None of them raises from its destructor.
#pragma once

#include <shapefil.h>

#include <memory>

#include "ffShapeMutex.h"
#include "vyr_host.h"

namespace ffShapeGuards {

struct SHPCloser {
  void operator()(SHPInfo* h) const noexcept { SHPClose(h); }
};
struct DBFCloser {
  void operator()(DBFInfo* h) const noexcept { DBFClose(h); }
};
// A Shapelib object freed with SHPDestroyObject (for an object of a fast
// read, this hands the handle's object back).
struct ShapeObjectDeleter {
  void operator()(SHPObject* o) const noexcept { SHPDestroyObject(o); }
};

// Owned Shapelib handles and objects; release() hands them on.
using SHPPtr = std::unique_ptr<SHPInfo, SHPCloser>;
using DBFPtr = std::unique_ptr<DBFInfo, DBFCloser>;
using ShapeObjectPtr = std::unique_ptr<SHPObject, ShapeObjectDeleter>;

// Owns a temporary variable and frees it with VYR_Deltmp unless released. A
// variable that is not a temporary (for example the caller's own argument,
// handed back by a conversion that had nothing to do) is never freed. With a
// mutex, the free happens under it (for code that may run while worker
// threads are creating host variables).
class TempVar {
 public:
  TempVar() = default;
  explicit TempVar(VYR_VARIABLE* v, ffShapeMutex* lock = nullptr) : v_(v), lock_(lock) {}
  explicit TempVar(ffShapeMutex* freeUnder) : lock_(freeUnder) {}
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
    if (v_ != nullptr && (v_->flags & VYR_VFLAG_TEMP) != 0) VYR_Deltmp(v_);
    v_ = nullptr;
  }
  void reset() noexcept {
    if (v_ == nullptr) return;
    if (lock_ != nullptr) {
      ffShapeLock hold(*lock_);
      resetLocked();
    } else {
      resetLocked();
    }
  }

 private:
  VYR_VARIABLE* v_ = nullptr;
  ffShapeMutex* lock_ = nullptr;
};

}  // namespace ffShapeGuards
