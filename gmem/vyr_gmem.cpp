// vyr_gmem.cpp -- the plain entry points, the process-wide objects and the
// lifecycle hooks. Every entry point forwards to the registry `gmem` and
// stops every exception at its boundary.
#include "vyr_gmem.h"

#include <exception>
#include <new>

#include "gmem.h"

// Constructed in this order when the library is loaded, destroyed in the
// reverse order when it is unloaded.
CGlobalMem gmem;
CGlobalMemDLM gmemDLM;

extern "C" {

void* g_hGMEMInstance = nullptr;

VYR_MSG_DEF gmem_msg_arr[5] = {
    {"VYR_M_GMEM_INITFAIL", "VYR_GMEM Initialization failed: Failed to register library routines"},
    {"VYR_M_GMEM_ERROR", "VYR_GMEM Error: %s"},
    {"VYR_M_GMEM_WRITEVAR", "VYR_GMEM Write variable error: %s"},
    {"VYR_M_GMEM_READVAR", "VYR_GMEM Read variable error: %s"},
    {"VYR_M_GMEM_BMLCALLOBJMETHOD", "VYR_GMEM BMLCallObjectMethod error: %s"},
};

}  // extern "C"

namespace {

// Runs body; an exception becomes a failure in the last error and `failed`.
template <typename Result, typename Body>
Result Guarded(Result failed, Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    gmem.ReportException("out of memory");
  } catch (const std::exception& e) {
    gmem.ReportException(e.what());
  } catch (...) {
    gmem.ReportException(nullptr);
  }
  return failed;
}

}  // namespace

extern "C" {

int VYR_GMEM_Initialize(VYR_GMEM_INIT_DATA* init) {
  return Guarded(-1, [&] { return gmem.ExternalInitialize(init); });
}

int VYR_GMEM_Release(void) {
  return Guarded(0, [] { return gmem.ExternalRelease(), 0; });
}

int VYR_GMEM_MapSegment(const char* name, uint64_t size, int lockProtect, int hidden) {
  return Guarded(-1, [&] { return gmem.MapSegment(name, size, lockProtect, hidden); });
}

int VYR_GMEM_UnmapSegment(const char* name, int destroy) {
  return Guarded(-1, [&] { return gmem.UnmapSegment(name, destroy); });
}

int VYR_GMEM_WriteVar(const char* name, VYR_VARIABLE* variable, int scalarOnly, int noWriteMark,
                      VYR_GMEM_ERROR_STATE* state) {
  return Guarded(-1, [&] {
    return gmem.WriteVar(name, variable, scalarOnly, noWriteMark, state) == 0 ? 0 : -1;
  });
}

VYR_VARIABLE* VYR_GMEM_ReadVar(const char* name, int noCopy, VYR_GMEM_ERROR_STATE* state) {
  return Guarded(static_cast<VYR_VARIABLE*>(nullptr),
                 [&] { return gmem.ReadVar(name, noCopy, state); });
}

VYR_VARIABLE* VYR_GMEM_GetTempVar(const char* name, VYR_GMEM_ERROR_STATE* state) {
  return Guarded(static_cast<VYR_VARIABLE*>(nullptr), [&] { return gmem.GetTempVar(name, state); });
}

void VYR_GMEM_CleanupTempVars(const char* name) {
  Guarded(0, [&] { return gmem.CleanupTempVars(name), 0; });
}

const char* VYR_GMEM_GetLastError(void) { return gmem.GetLastError(); }

int VYR_Load(void) { return 0; }

void OnExitVYR(void) {
  Guarded(0, [] {
    gmem.ExternalRelease();
    gmemDLM.Release(true);
    gmemDLM.ClearHostRoutines();
    return 0;
  });
}

void VYR_ResetSession(void) {
  Guarded(0, [] {
    gmem.ExternalReset();
    // Without a host exit-handler hook there is nobody to hand OnExitVYR
    // to; the reset alone is done.
    if (auto hook = reinterpret_cast<VYR_GMEM_ExitHandlerHook>(
            gmemDLM.hostRoutines[VYR_GMEM_HOST_EXIT_HANDLER]))
      hook(&OnExitVYR);
    return 0;
  });
}

}  // extern "C"
