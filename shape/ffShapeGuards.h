// ffShapeGuards.h -- the RAII owners a method's body uses for what it holds:
// Shapelib handles and objects, and temporary variables.
//
// These live only inside a method's body (see ffShapeBoundary.h), never
// while the routine calls a host operation that may raise, so a raise never
// skips them. None of them raises from its destructor.
#pragma once

#include <shapefil.h>

#include <memory>

#include "ffShapeHost.h"
#include "ffShapeMutex.h"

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

// Owns a temporary variable and frees it with VYR_Deltmp unless released,
// under the module-wide mutex, which the owner must not hold when it goes
// (or it frees it first with resetLocked). A variable that is not a
// temporary (for example the caller's own argument, handed back by a
// conversion that had nothing to do) is never freed.
class TempVar {
 public:
  TempVar() = default;
  TempVar(const TempVar&) = delete;
  TempVar& operator=(const TempVar&) = delete;
  ~TempVar() { reset(); }

  VYR_VARIABLE* get() const { return v_; }
  // Where a host operation puts the temporary it makes; only while empty.
  VYR_VARIABLE** out() {
    if (v_ != nullptr) __builtin_trap();
    return &v_;
  }
  VYR_VARIABLE* release() {
    VYR_VARIABLE* v = v_;
    v_ = nullptr;
    return v;
  }
  // Frees the temporary now, the mutex held by the caller.
  void resetLocked() noexcept FFSHAPE_REQUIRES(ffShapeHelpers::globalMutex()) {
    if (v_ != nullptr && (v_->flags & VYR_VFLAG_TEMP) != 0) ffShapeHost::deltmp(v_);
    v_ = nullptr;
  }
  void reset() noexcept FFSHAPE_EXCLUDES(ffShapeHelpers::globalMutex()) {
    if (v_ == nullptr) return;
    ffShapeLock hold(ffShapeHelpers::globalMutex());
    resetLocked();
  }

 private:
  VYR_VARIABLE* v_ = nullptr;
};

}  // namespace ffShapeGuards
