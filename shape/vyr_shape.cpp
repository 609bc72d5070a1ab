// Entry point, session-reset hook and method routines of the class VYRFFSHAPE.
#include "vyr_shape.h"

#include <cstring>
#include <stdexcept>

#include "ffShapeHelpers.h"
#include "ffShapePerThreadFileCache.h"

VYR_StructDefPtr s_pEntityStructDef = nullptr;
VYR_StructDefPtr s_pAttrInfoStructDef = nullptr;

extern "C" int VYR_Load(void) {
  VYR_PDSInit_vyr_shape();
  VYR_ObjSetSessionResetFunc(VYR_StructDefPtr_VYRFFSHAPE(), ffShapeResetSession);
  s_pEntityStructDef = VYR_StructDefPtr_VYR_SHAPE_ENTITY();
  s_pAttrInfoStructDef = VYR_StructDefPtr_VYR_SHAPE_ATTRIBUTE();
  vyr_shape_msg_block = _VYR_vyr_shape_msg_init();
  if (vyr_shape_msg_block == nullptr) return 0;
  return _VYR_vyr_shape_rtn_init();
}

void ffShapeResetSession(vyr_heap_variable* object) {
  VYR_VARIABLE ref;
  std::memset(&ref, 0, sizeof ref);
  ref.type = VYR_TYP_OBJREF;
  ref.flags = 0;
  ref.value.hvid = object->hash_id;
  VYR_VARIABLE* argv[] = {&ref};
  VYR_ffShapeCleanup(1, argv);
}

// ---------------------------------------------------------------------------
// Methods not built yet. Each raises a plain C++ error that the host reports
// as its own internal error, never as one of the module's messages.
// ---------------------------------------------------------------------------

namespace {
[[noreturn]] void notImplemented(const char* method) {
  throw std::logic_error(std::string(method) + " is not implemented yet");
}
}  // namespace

// BEGIN INIT OPEN
VYR_VARIABLE* VYR_ffShapeInit(int, VYR_VARIABLE*[], char*) { notImplemented("VYRFFSHAPE::INIT"); }
VYR_VARIABLE* VYR_ffShapeOpen(int, VYR_VARIABLE*[], char*) { notImplemented("VYRFFSHAPE::OPEN"); }
int ffShapefileOpen(VYR_FFShape_t*, const char*, int, int, int) { return 0; }
// END INIT OPEN

// BEGIN CLOSE CLEANUP
void VYR_ffShapeCleanup(int, VYR_VARIABLE*[]) {}
void VYR_ffShapeClose(int, VYR_VARIABLE*[]) { notImplemented("VYRFFSHAPE::CLOSE"); }
// END CLOSE CLEANUP

// BEGIN ADDATTRIBUTE
void VYR_ffShapeAddAttribute(int, VYR_VARIABLE*[], char*) {
  notImplemented("VYRFFSHAPE::ADDATTRIBUTE");
}
// END ADDATTRIBUTE

// BEGIN GETPROPERTY
void VYR_ffShapeGetProperty(int, VYR_VARIABLE*[], char*) {
  notImplemented("VYRFFSHAPE::GETPROPERTY");
}
// END GETPROPERTY

// BEGIN GETATTRIBUTES
VYR_VARIABLE* VYR_ffShapeGetAttributes(int, VYR_VARIABLE*[], char*) {
  notImplemented("VYRFFSHAPE::GETATTRIBUTES");
}
// END GETATTRIBUTES

// BEGIN GETENTITY
VYR_VARIABLE* VYR_ffShapeGetEntity(int, VYR_VARIABLE*[], char*) {
  notImplemented("VYRFFSHAPE::GETENTITY");
}
// END GETENTITY

// BEGIN SETATTRIBUTES
void VYR_ffShapeSetAttribute(int, VYR_VARIABLE*[]) { notImplemented("VYRFFSHAPE::SETATTRIBUTES"); }
// END SETATTRIBUTES

// BEGIN PUTENTITY DESTROYENTITY
void VYR_ffShapePutEntity(int, VYR_VARIABLE*[]) { notImplemented("VYRFFSHAPE::PUTENTITY"); }
void VYR_ffShapeDestroyEntity(int, VYR_VARIABLE*[]) {
  notImplemented("VYRFFSHAPE::DESTROYENTITY");
}
// END PUTENTITY DESTROYENTITY
