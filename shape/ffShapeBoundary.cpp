// ffShapeBoundary: the pieces every method routine shares at its edges.
#include "ffShapeBoundary.h"

#include <cstdio>

namespace ffShapeBoundary {

Pending Pending::fatal(const char* what) noexcept {
  Pending p;
  p.raise = true;
  p.code = VYR_M_SHAPE_FATAL;
  std::snprintf(p.detail, sizeof p.detail, "%s", what != nullptr ? what : "");
  return p;
}

void raisePending(const Pending& p) {
  if (!p.raise) return;
  if (p.code == VYR_M_SHAPE_FATAL) {
    VYR_MessageFromBlock(vyr_shape_msg_block, VYR_M_SHAPE_FATAL, VYR_MSG_LONGJMP, p.detail);
    __builtin_trap();
  }
  ffShapeRaise(p.code);
}

VYR_FFShape_t* instanceData(VYR_VARIABLE* object) {
  return static_cast<VYR_FFShape_t*>(VYR_ObjGetInstanceData(object, 0, "VYRFFSHAPE", 1));
}

void freeKeywords(int freeFlag) {
  if (freeFlag != 0) VYR_KWFree();
}

Converted convert(VYR_VARIABLE* source, int type) {
  Converted c;
  c.var = VYR_VarTypeConvert(source, type);
  c.made = c.var != nullptr && c.var != source && (c.var->flags & VYR_VFLAG_TEMP) != 0;
  return c;
}

void release(Converted& c) noexcept {
  if (c.made) VYR_Deltmp(c.var);
  c = Converted{};
}

}  // namespace ffShapeBoundary
