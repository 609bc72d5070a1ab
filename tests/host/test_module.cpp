// A small extension module for the runtime's tests: the class HOSTTEST with
// routines that store, return, raise and throw the ways a real module does.
// Counters are exported so the tests can see what ran and what was unwound.
#include <cstring>
#include <stdexcept>
#include <thread>

#include "vyr_host.h"

#define EXPORT extern "C" __attribute__((visibility("default")))
#define EXPORT_DATA __attribute__((visibility("default")))

extern "C" {
EXPORT_DATA int hosttest_guards_destroyed = 0;  // Guard objects unwound or left
EXPORT_DATA int hosttest_calls = 0;             // routine bodies entered
EXPORT_DATA int hosttest_cleanups = 0;          // CLEANUP calls
EXPORT_DATA int hosttest_resets = 0;            // session-reset hook calls
EXPORT_DATA int hosttest_reset_raises = 0;      // the next reset hook call raises
}

// Instance data of a HOSTTEST object.
struct HostTest_t {
  VYR_STRING_DESC NAME;
  int32_t COUNT;
  double VALUES[3];
};

namespace {

// Counts its destruction, so tests see that a raise unwound this frame.
struct Guard {
  ~Guard() { ++hosttest_guards_destroyed; }
};

VYR_MEMINT dim_1_3[] = {1, 3};

VYR_STRUCT_TAG_DEF hosttest_tags[] = {
    {"NAME", nullptr, reinterpret_cast<void*>(VYR_TYP_STRING), 0},
    {"COUNT", nullptr, reinterpret_cast<void*>(VYR_TYP_LONG), 0},
    {"VALUES", dim_1_3, reinterpret_cast<void*>(VYR_TYP_DOUBLE), 0},
    {nullptr, nullptr, nullptr, 0},
};

VYR_MSG_DEF messages[] = {
    {"HOSTTEST_M_NONE", "%NNothing: %s"},
    {"HOSTTEST_M_BADVALUE", "%NBad value %d in %s."},
};
VYR_MSG_BLOCK block = nullptr;

HostTest_t* self(VYR_VARIABLE* obj) {
  return static_cast<HostTest_t*>(VYR_ObjGetInstanceData(obj, 0, "HOSTTEST", 1));
}

struct InitKw {
  int32_t free;
  int32_t COUNT;
};
VYR_KW_PAR init_kw[] = {
    {"COUNT", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(InitKw, COUNT)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

// INIT(obj [, name], COUNT=n) -> 1; stores the name, then the count (a
// negative count raises HOSTTEST_M_BADVALUE after the name was stored).
VYR_VARIABLE* Init(int argc, VYR_VARIABLE* argv[], char* argk) {
  ++hosttest_calls;
  InitKw kw;
  VYR_VARIABLE* plain[2];
  const int n = VYR_KWProcessByOffset(argc, argv, argk, init_kw, plain, 1, &kw);
  HostTest_t* data = self(plain[0]);
  if (n > 1) {
    VYR_STRING_DESC* name = VYR_VarGet1EltStringDesc(plain[1], nullptr, 1);
    VYR_StrDelete(&data->NAME, 1);
    VYR_StrStore(&data->NAME, name->length > 0 ? name->text : "");
  }
  if (kw.COUNT < 0) VYR_MessageFromBlock(block, -1, VYR_MSG_LONGJMP, kw.COUNT, "COUNT");
  data->COUNT = kw.COUNT;
  if (kw.free) VYR_KWFree();
  return VYR_GettmpInt(1);
}

// MAKE(obj [, n]) -> the LONG vector 0 .. n-1 (n defaults to 3).
VYR_VARIABLE* Make(int argc, VYR_VARIABLE* argv[], char*) {
  ++hosttest_calls;
  const int n = argc > 1 ? VYR_LongScalar(argv[1]) : 3;
  VYR_VARIABLE* out = nullptr;
  VYR_MakeTempVector(VYR_TYP_LONG, n, 2, &out);
  return out;
}

// ECHO(obj, v) -> v itself (not a temporary).
VYR_VARIABLE* Echo(int, VYR_VARIABLE* argv[], char*) {
  ++hosttest_calls;
  return argv[1];
}

struct FailKw {
  int32_t free;
  int32_t LEVEL;
};
VYR_KW_PAR fail_kw[] = {
    {"LEVEL", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(FailKw, LEVEL)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

// FAIL(obj, LEVEL=l): makes temporaries and strings, then raises
// HOSTTEST_M_BADVALUE with 7 and "FAIL-ARG".
void Fail(int argc, VYR_VARIABLE* argv[], char* argk) {
  ++hosttest_calls;
  Guard guard;
  FailKw kw;
  VYR_VARIABLE* plain[1];
  VYR_KWProcessByOffset(argc, argv, argk, fail_kw, plain, 1, &kw);
  VYR_VARIABLE* numbers = nullptr;
  VYR_MakeTempVector(VYR_TYP_DOUBLE, 100, 0, &numbers);
  VYR_VARIABLE* texts = nullptr;
  char* data = VYR_MakeTempVector(VYR_TYP_STRING, 2, 0, &texts);
  VYR_StrStore(reinterpret_cast<VYR_STRING_DESC*>(data), "first");
  VYR_StrStore(reinterpret_cast<VYR_STRING_DESC*>(data) + 1, "second");
  VYR_MessageFromBlock(block, -1, VYR_MSG_LONGJMP, 7, "FAIL-ARG");
  ++hosttest_calls;  // never reached
}

// THROW(obj): a C++ exception escapes after a temporary was made.
void Throw(int, VYR_VARIABLE*[]) {
  ++hosttest_calls;
  Guard guard;
  VYR_VARIABLE* scratch = nullptr;
  VYR_GetScratch(&scratch, 10, 8);
  throw std::runtime_error("boom");
}

// STRUCREQ(obj, v): raises the structure-required error unless v is one.
void StrucReq(int, VYR_VARIABLE* argv[]) {
  ++hosttest_calls;
  if (!(argv[1]->flags & VYR_VFLAG_STRUCT)) VYR_MessageVE_STRUC_REQ(argv[1], VYR_MSG_LONGJMP);
}

struct OutKw {
  int32_t free;
  VYR_VARIABLE* RESULT;
};
VYR_KW_PAR out_kw[] = {
    {"RESULT", 0, 1, VYR_KW_OUT_ZERO, nullptr, VYR_KW_OFFSETOF(OutKw, RESULT)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

// OUTPUT(obj, RESULT=r): stores the DOUBLE vector [0, 1, 2, 3] into r.
void Output(int argc, VYR_VARIABLE* argv[], char* argk) {
  ++hosttest_calls;
  OutKw kw;
  VYR_VARIABLE* plain[1];
  VYR_KWProcessByOffset(argc, argv, argk, out_kw, plain, 1, &kw);
  if (kw.RESULT != nullptr) {
    VYR_VARIABLE* v = nullptr;
    VYR_MakeTempVector(VYR_TYP_DOUBLE, 4, 2, &v);
    VYR_VarCopy(v, kw.RESULT);  // the temporary is used up
  }
  if (kw.free) VYR_KWFree();
}

// WORKERRAISE(obj): a thread of the routine raises, which a module must
// never do (the interpreter would jump across threads).
void WorkerRaise(int, VYR_VARIABLE*[]) {
  std::thread worker([] { VYR_MessageFromBlock(block, 0, VYR_MSG_LONGJMP, "from a worker"); });
  worker.join();
}

void Cleanup(int, VYR_VARIABLE*[]) { ++hosttest_cleanups; }

void Reset(vyr_heap_variable*) {
  ++hosttest_resets;
  if (hosttest_reset_raises) {
    hosttest_reset_raises = 0;
    VYR_MessageFromBlock(block, 0, VYR_MSG_LONGJMP, "reset");
  }
}

#define RTN(fn) reinterpret_cast<VYR_SYSRTN_GENERIC>(fn)
VYR_SYSFUN_DEF2 functions[] = {
    {RTN(Echo), "HOSTTEST::ECHO", 2, 2, 0, nullptr},
    {RTN(Init), "HOSTTEST::INIT", 1, 2, VYR_SYSFUN_KEYWORDS, nullptr},
    {RTN(Make), "HOSTTEST::MAKE", 1, 2, 0, nullptr},
};
VYR_SYSFUN_DEF2 procedures[] = {
    {RTN(Cleanup), "HOSTTEST::CLEANUP", 1, 1, 0, nullptr},
    {RTN(Fail), "HOSTTEST::FAIL", 1, 1, VYR_SYSFUN_KEYWORDS, nullptr},
    {RTN(Output), "HOSTTEST::OUTPUT", 1, 1, VYR_SYSFUN_KEYWORDS, nullptr},
    {RTN(StrucReq), "HOSTTEST::STRUCREQ", 2, 2, 0, nullptr},
    {RTN(Throw), "HOSTTEST::THROW", 1, 1, 0, nullptr},
    {RTN(WorkerRaise), "HOSTTEST::WORKERRAISE", 1, 1, 0, nullptr},
};

}  // namespace

EXPORT VYR_MSG_BLOCK hosttest_block(void) { return block; }

EXPORT int VYR_Load(void) {
  VYR_StructDefPtr def = VYR_MakeStructInternal("HOSTTEST", 0, hosttest_tags, 2);
  if (def->object == nullptr) def->object = VYR_ObjInsertDef(def->id, 0, 0, 1, 2);
  VYR_ObjSetSessionResetFunc(def, Reset);
  block = VYR_MessageDefineBlock("HOSTTEST_MBLK", 2, messages);
  if (block == nullptr) return 0;
  return VYR_SysRtnAdd(functions, 1, 3) && VYR_SysRtnAdd(procedures, 0, 6) ? 1 : 0;
}
