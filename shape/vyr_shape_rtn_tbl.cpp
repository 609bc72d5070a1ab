// The routine tables of the class VYRFFSHAPE, each sorted by method name.
#include "vyr_shape.h"

namespace {

#define RTN(fn) reinterpret_cast<VYR_SYSRTN_GENERIC>(fn)

VYR_SYSFUN_DEF2 function_addr[] = {
    {RTN(VYR_ffShapeGetAttributes), "VYRFFSHAPE::GETATTRIBUTES", 1, 2, VYR_SYSFUN_KEYWORDS,
     nullptr},
    {RTN(VYR_ffShapeGetEntity), "VYRFFSHAPE::GETENTITY", 1, 2, VYR_SYSFUN_KEYWORDS, nullptr},
    {RTN(VYR_ffShapeInit), "VYRFFSHAPE::INIT", 1, 2, VYR_SYSFUN_KEYWORDS, nullptr},
    {RTN(VYR_ffShapeOpen), "VYRFFSHAPE::OPEN", 1, 2, VYR_SYSFUN_KEYWORDS, nullptr},
};

VYR_SYSFUN_DEF2 procedure_addr[] = {
    {RTN(VYR_ffShapeAddAttribute), "VYRFFSHAPE::ADDATTRIBUTE", 2, 4, VYR_SYSFUN_KEYWORDS, nullptr},
    {RTN(VYR_ffShapeCleanup), "VYRFFSHAPE::CLEANUP", 1, 1, 0, nullptr},
    {RTN(VYR_ffShapeClose), "VYRFFSHAPE::CLOSE", 1, 1, 0, nullptr},
    {RTN(VYR_ffShapeDestroyEntity), "VYRFFSHAPE::DESTROYENTITY", 2, 2, 0, nullptr},
    {RTN(VYR_ffShapeGetProperty), "VYRFFSHAPE::GETPROPERTY", 1, 1, VYR_SYSFUN_KEYWORDS, nullptr},
    {RTN(VYR_ffShapePutEntity), "VYRFFSHAPE::PUTENTITY", 2, 2, 0, nullptr},
    {RTN(VYR_ffShapeSetAttribute), "VYRFFSHAPE::SETATTRIBUTES", 3, 4, 0, nullptr},
};

#undef RTN

}  // namespace

extern "C" int _VYR_vyr_shape_rtn_init(void) {
  if (ffShapeHost::sysRtnAdd(function_addr, 1, sizeof(function_addr) / sizeof(function_addr[0])) ==
      0) {
    return 0;
  }
  return ffShapeHost::sysRtnAdd(procedure_addr, 0,
                                sizeof(procedure_addr) / sizeof(procedure_addr[0])) != 0
             ? 1
             : 0;
}
