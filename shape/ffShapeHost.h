// ffShapeHost.h -- the module's only way to the interpreter's operations.
//
// Every host operation the module calls is one of these wrappers; in the
// module's own sources the operations' own names are poisoned after them,
// so no call can go around them. The wrappers state the contract the
// interpreter gives, for the compiler and at run time:
//
//  - Operations the interpreter does not make thread-safe and that workers
//    may call (temporaries, scratch, type sizes, structure definitions, heap
//    variables) require the module-wide mutex (ffShapeHelpers::
//    globalMutex()), on the interpreter's thread too: clang's thread-safety
//    analysis rejects a call without it. Heap variables are made and deleted
//    with the returning action only.
//  - VYR_StrStore, VYR_HeapVarHashFind and VYR_StructTagIdentHash may be
//    called by any thread without it.
//  - Operations that may raise leave the routine by the interpreter's jump:
//    they belong to a routine's argument phase (ffShapeBoundary.h) and are
//    called with no module lock held. Inside a body (and on a worker thread)
//    such a call traps at once, in either unwinding mode, instead of
//    jumping over the body's destructors.
//  - The other operations of the interpreter's thread trap on a worker.
#pragma once

#include "ffShapeMutex.h"
#include "vyr_host.h"

namespace ffShapeHost {

// Whether the calling thread is inside a routine's body (or is a worker),
// and whether it is a worker thread. Kept in the static TLS block (see
// ffShapeFiles.cpp for why).
extern thread_local bool inBody __attribute__((tls_model("initial-exec")));
extern thread_local bool onWorker __attribute__((tls_model("initial-exec")));

// A raise, or a call that may raise, inside a body or on a worker: the
// routine would be left without its body's destructors, or a worker would
// make the interpreter jump across threads. Neither may happen.
inline void mayRaise() {
  if (inBody || onWorker) __builtin_trap();
}
// An operation of the interpreter's thread only.
inline void interpreterThread() {
  if (onWorker) __builtin_trap();
}

#define FFSHAPE_UNDER_MODULE_MUTEX FFSHAPE_REQUIRES(ffShapeHelpers::globalMutex())
#define FFSHAPE_NO_MODULE_LOCKS \
  FFSHAPE_EXCLUDES(ffShapeHelpers::globalMutex(), ffShapeAttributes::templateMutex())

// ---- under the module-wide mutex, any thread (never raise) ----

inline VYR_VARIABLE* gettmpInt(int16_t value) FFSHAPE_UNDER_MODULE_MUTEX {
  return VYR_GettmpInt(value);
}
inline char* makeTempVector(int type, VYR_MEMINT count, int init,
                            VYR_VARIABLE** out) FFSHAPE_UNDER_MODULE_MUTEX {
  return VYR_MakeTempVector(type, count, init, out);
}
inline char* makeTempArray(int type, int nDims, VYR_MEMINT dims[], int init,
                           VYR_VARIABLE** out) FFSHAPE_UNDER_MODULE_MUTEX {
  return VYR_MakeTempArray(type, nDims, dims, init, out);
}
inline char* makeTempStructVector(VYR_StructDefPtr sdef, VYR_MEMINT count,
                                  VYR_VARIABLE** out) FFSHAPE_UNDER_MODULE_MUTEX {
  return VYR_MakeTempStructVector(sdef, count, out, 1);
}
inline char* getScratch(VYR_VARIABLE** out, VYR_MEMINT count,
                        VYR_MEMINT eltSize) FFSHAPE_UNDER_MODULE_MUTEX {
  return VYR_GetScratch(out, count, eltSize);
}
inline void deltmp(VYR_VARIABLE* var) FFSHAPE_UNDER_MODULE_MUTEX { VYR_Deltmp(var); }
inline int typeSize(int type) FFSHAPE_UNDER_MODULE_MUTEX { return VYR_TypeSizeFunc(type); }
inline VYR_StructDefPtr makeAnonymousStruct(VYR_STRUCT_TAG_DEF* tags) FFSHAPE_UNDER_MODULE_MUTEX {
  return VYR_MakeStruct(nullptr, tags);
}
// A heap variable holding `value` (a temporary is used up), or null.
inline vyr_heap_variable* heapVarNew(VYR_VARIABLE* value) FFSHAPE_UNDER_MODULE_MUTEX {
  return VYR_HeapVarNew(VYR_TYP_PTR, value, 1, VYR_MSG_RET);
}
// Deletes a heap variable; an identifier that names none is passed over.
inline void heapVarDelete(VYR_HVID id) FFSHAPE_UNDER_MODULE_MUTEX {
  VYR_HeapVarDelete(id, 0, VYR_MSG_RET);
}

// ---- any thread, without the mutex (never raise) ----

inline void strStore(VYR_STRING_DESC* desc, const char* text) { VYR_StrStore(desc, text); }
inline vyr_heap_variable* heapVarHashFind(VYR_HVID id) { return VYR_HeapVarHashFind(id); }
inline VYR_IDENT* structTagIdentHash(const char* name) { return VYR_StructTagIdentHash(name, 0); }

// ---- the interpreter's thread, argument phase: may raise ----

inline int kwProcessByOffset(int argc, VYR_VARIABLE* argv[], char* argk, VYR_KW_PAR* table,
                             VYR_VARIABLE* plain[], void* record) FFSHAPE_NO_MODULE_LOCKS {
  mayRaise();
  return VYR_KWProcessByOffset(argc, argv, argk, table, plain, 1, record);
}
// With the module's action 1 (a reference that names no object of the
// class answers null); treated as an operation that may raise all the same.
inline void* objGetInstanceData(VYR_VARIABLE* object,
                                const char* className) FFSHAPE_NO_MODULE_LOCKS {
  mayRaise();
  return VYR_ObjGetInstanceData(object, 0, className, 1);
}
inline VYR_VARIABLE* varTypeConvert(VYR_VARIABLE* var, int type) FFSHAPE_NO_MODULE_LOCKS {
  mayRaise();
  return VYR_VarTypeConvert(var, type);
}
inline void varGetData(VYR_VARIABLE* var, VYR_MEMINT* count, char** data) FFSHAPE_NO_MODULE_LOCKS {
  mayRaise();
  VYR_VarGetData(var, count, data, 0);
}
inline int32_t longScalar(VYR_VARIABLE* var) FFSHAPE_NO_MODULE_LOCKS {
  mayRaise();
  return VYR_LongScalar(var);
}
inline VYR_STRING_DESC* varGet1EltStringDesc(VYR_VARIABLE* var) FFSHAPE_NO_MODULE_LOCKS {
  mayRaise();
  return VYR_VarGet1EltStringDesc(var, nullptr, 1);
}
inline void storeScalar(VYR_VARIABLE* dest, int type, VYR_ALLTYPES* value) FFSHAPE_NO_MODULE_LOCKS {
  mayRaise();
  VYR_StoreScalar(dest, type, value);
}
inline void varCopy(VYR_VARIABLE* src, VYR_VARIABLE* dst) FFSHAPE_NO_MODULE_LOCKS {
  mayRaise();
  VYR_VarCopy(src, dst);
}
// Raise and never return.
[[noreturn]] inline void messageFromBlock(VYR_MSG_BLOCK block, int code) FFSHAPE_NO_MODULE_LOCKS {
  mayRaise();
  VYR_MessageFromBlock(block, code, VYR_MSG_LONGJMP);
  __builtin_trap();
}
[[noreturn]] inline void messageFromBlock(VYR_MSG_BLOCK block, int code,
                                          const char* text) FFSHAPE_NO_MODULE_LOCKS {
  mayRaise();
  VYR_MessageFromBlock(block, code, VYR_MSG_LONGJMP, text);
  __builtin_trap();
}
[[noreturn]] inline void messageFromBlock(VYR_MSG_BLOCK block, int code, int a, int b,
                                          int c) FFSHAPE_NO_MODULE_LOCKS {
  mayRaise();
  VYR_MessageFromBlock(block, code, VYR_MSG_LONGJMP, a, b, c);
  __builtin_trap();
}
[[noreturn]] inline void structureRequired(VYR_VARIABLE* var) FFSHAPE_NO_MODULE_LOCKS {
  mayRaise();
  VYR_MessageVE_STRUC_REQ(var, VYR_MSG_LONGJMP);
  __builtin_trap();
}

// ---- the interpreter's thread, never raise ----

inline void delvar(VYR_VARIABLE* var) {
  interpreterThread();
  VYR_Delvar(var);
}
inline void strDelete(VYR_STRING_DESC* desc) {
  interpreterThread();
  VYR_StrDelete(desc, 1);
}
inline void kwFree() {
  interpreterThread();
  VYR_KWFree();
}
inline int sysRtnAdd(VYR_SYSFUN_DEF2* defs, int isFunction, int count) {
  return VYR_SysRtnAdd(defs, isFunction, count);
}
inline VYR_MSG_BLOCK messageDefineBlock(const char* name, int count, VYR_MSG_DEF* defs) {
  return VYR_MessageDefineBlock(name, count, defs);
}
inline VYR_StructDefPtr makeStructInternal(const char* name, VYR_STRUCT_TAG_DEF* tags) {
  return VYR_MakeStructInternal(name, 0, tags, 2);
}
inline void* objInsertDef(VYR_IDENT* name) { return VYR_ObjInsertDef(name, 0, 0, 1, 2); }
inline void objSetSessionResetFunc(VYR_StructDefPtr def, VYR_OBJ_RESET_FUNC hook) {
  VYR_ObjSetSessionResetFunc(def, hook);
}

}  // namespace ffShapeHost

// In the module's own sources nothing but the wrappers above may name an
// operation (the tests that link the module's objects may).
#ifdef FFSHAPE_MODULE_SOURCE
#pragma GCC poison VYR_SysRtnAdd VYR_MessageDefineBlock VYR_MessageFromBlock                   \
    VYR_MessageVE_STRUC_REQ VYR_MakeStructInternal VYR_MakeStruct VYR_ObjInsertDef             \
        VYR_ObjSetSessionResetFunc VYR_ObjGetInstanceData VYR_StructTagIdentHash VYR_GettmpInt \
            VYR_MakeTempVector VYR_MakeTempArray VYR_MakeTempStructVector VYR_GetScratch       \
                VYR_StoreScalar VYR_VarCopy VYR_Deltmp VYR_Delvar VYR_VarTypeConvert           \
                    VYR_VarGetData VYR_LongScalar VYR_TypeSizeFunc VYR_VarGet1EltStringDesc    \
                        VYR_HeapVarNew VYR_HeapVarHashFind VYR_HeapVarDelete VYR_StrStore      \
                            VYR_StrDelete VYR_KWProcessByOffset VYR_KWFree
#endif
