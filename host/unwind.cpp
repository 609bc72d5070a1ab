// Leaving a routine call on a raise, the interpreter's way (longjmp back to
// the dispatch point) or by a C++ exception.
//
// A raise is first parked on the raising thread (the message the embedding
// API will report), then left by unwindParked(). In jump mode each routine
// call on the driving thread runs under a dispatch point (a setjmp whose
// frame holds nothing with a destructor); the outermost host operation of
// the raise longjmps there, so the module's frames are left without running
// any destructor, exactly as a C interpreter leaves them.
//
// Thread use: the mode is process-wide; dispatch points, the parked raise
// and the operation depth are per thread. Worker threads never have a
// dispatch point, so a raise there is always thrown.
#include <atomic>
#include <csetjmp>

#include "host_internal.hpp"

namespace vyrhost::detail {
namespace {

// One dispatch point; trivially destructible, so a jump may skip it freely.
struct DispatchPoint {
  std::jmp_buf env;
  DispatchPoint* outer;
};

std::atomic<Unwind> gMode{Unwind::Jump};
thread_local DispatchPoint* tInnermost = nullptr;
thread_local int tDepth = 0;
thread_local std::optional<Raised> tParked;

// The frame a jump returns to. Nothing with a destructor lives here, and
// `point` is not changed after setjmp, so it is intact after the jump.
bool runUnderPoint(void (*fn)(void*), void* ctx) {
  DispatchPoint point;
  point.outer = tInnermost;
  if (setjmp(point.env) != 0) {
    tInnermost = point.outer;
    return false;
  }
  tInnermost = &point;
  fn(ctx);
  tInnermost = point.outer;
  return true;
}

}  // namespace

namespace {
std::atomic<TempsOnRaise> gTemps{TempsOnRaise::Free};
}  // namespace

void setTempsOnRaiseMode(TempsOnRaise mode) { gTemps.store(mode, std::memory_order_relaxed); }

TempsOnRaise tempsOnRaiseMode() { return gTemps.load(std::memory_order_relaxed); }

void setUnwindMode(Unwind mode) { gMode.store(mode, std::memory_order_relaxed); }

Unwind unwindMode() { return gMode.load(std::memory_order_relaxed); }

int& hostOperationDepth() noexcept { return tDepth; }

void parkRaise(Raised&& r) noexcept {
  checkRaiseThread(r);
  tParked.emplace(std::move(r));
}

Raised takeParked() {
  if (!tParked) return Raised(kCoreBlock, "VYR_M_INTERNAL", -kMsgInternal, "lost raise");
  Raised r = std::move(*tParked);
  tParked.reset();
  return r;
}

void unwindParked() {
  if (tDepth == 0 && tInnermost != nullptr) std::longjmp(tInnermost->env, 1);
  throw takeParked();
}

bool callAtDispatchPoint(void (*fn)(void*), void* ctx) {
  if (unwindMode() == Unwind::Exception) {
    fn(ctx);
    return true;
  }
  DispatchPoint* const outer = tInnermost;
  const int depth = tDepth;
  // A routine is entered at depth 0 (a host operation calls none), but a
  // dispatch from inside one must not let a jump stop there.
  tDepth = 0;
  try {
    const bool returned = runUnderPoint(fn, ctx);
    tDepth = depth;
    return returned;
  } catch (...) {
    // A C++ exception escaped the routine: the point is gone with its frame.
    tInnermost = outer;
    tDepth = depth;
    throw;
  }
}

}  // namespace vyrhost::detail
