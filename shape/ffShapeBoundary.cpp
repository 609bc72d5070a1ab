// ffShapeBoundary: the pieces every method routine shares at its edges.
#include "ffShapeBoundary.h"

#include <cstdio>

// With initial-exec the flag is read at a fixed offset from the thread pointer, without a lookup
// call; a library loaded at run time takes such variables from a small static reserve, so keep
// them few.
thread_local bool ffShapeHost::inBody __attribute__((tls_model("initial-exec"))) = false;
thread_local bool ffShapeHost::onWorker __attribute__((tls_model("initial-exec"))) = false;

namespace ffShapeBoundary {

Pending Pending::fatal(const char* what) noexcept {
  Pending p;
  p.raise = true;
  p.code = VYR_M_SHAPE_FATAL;
  // Copied, since the exception owning the text is gone once run() returns; cut to 159 characters
  // and a NUL.
  std::snprintf(p.detail, sizeof p.detail, "%s", what != nullptr ? what : "");
  return p;
}

void raisePending(const Pending& p) {
  if (!p.raise) return;
  if (p.code == VYR_M_SHAPE_FATAL) {
    ffShapeHost::messageFromBlock(vyr_shape_msg_block, VYR_M_SHAPE_FATAL, p.detail);
  }
  ffShapeRaise(p.code);
}

VYR_FFShape_t* instanceData(VYR_VARIABLE* object) {
  return static_cast<VYR_FFShape_t*>(ffShapeHost::objGetInstanceData(object, "VYRFFSHAPE"));
}

void freeKeywords(int freeFlag) {
  if (freeFlag != 0) ffShapeHost::kwFree();
}

void ArgTemps::add(VYR_VARIABLE* temp) noexcept {
  if (temp == nullptr) return;
  // Checked before the store: a ninth temporary traps instead of writing past made[7].
  if (count == kMax) __builtin_trap();
  made[count++] = temp;
}

void ArgTemps::freeAll() noexcept {
  // An empty record takes no lock, so a repeated call does nothing.
  if (count == 0) return;
  ffShapeLock hold(ffShapeHelpers::globalMutex());
  while (count > 0) ffShapeHost::deltmp(made[--count]);
}

void ArgTemps::raise(int code) {
  // Must come first: ffShapeRaise does not return, and freeAll has released the mutex by then.
  freeAll();
  ffShapeRaise(code);
}

Converted convert(VYR_VARIABLE* source, int type, ArgTemps& temps) {
  Converted c;
  c.var = ffShapeHost::varTypeConvert(source, type);
  // The conversion may hand back source itself, which stays the caller's and must not be freed
  // here.
  if (c.var != nullptr && c.var != source && (c.var->flags & VYR_VFLAG_TEMP) != 0) temps.add(c.var);
  return c;
}

char* makeVector(int type, VYR_MEMINT count, int init, ArgTemps& temps, VYR_VARIABLE** out) {
  *out = nullptr;
  char* data = nullptr;
  {
    ffShapeLock hold(ffShapeHelpers::globalMutex());
    data = ffShapeHost::makeTempVector(type, count, init, out);
  }
  temps.add(*out);
  return data;
}

}  // namespace ffShapeBoundary
