// gmem.h -- the registry of mapped segments (CGlobalMem), the run-time
// loader (DynamicLoadLibrary) and the process-wide objects.
//
// CGlobalMem owns its segments, the texts of its last listing and a loader
// holding libvyr_ipcclient.so while it is initialised. Every operation sets
// its status and last-error text; nothing is thrown out of it. One thread at
// a time: the state is process-wide and unlocked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MemSegment.h"
#include "vyr_gmem.h"
#include "vyr_host.h"
#include "vyr_ipcclient.h"

// Exported data: an instance handle the library never uses, and the message
// table (name, format) of the library's messages.
extern "C" {
VYR_GMEM_EXPORT extern void* g_hGMEMInstance;
VYR_GMEM_EXPORT extern VYR_MSG_DEF gmem_msg_arr[5];
}

// Loads one shared library at run time and hands out its routines by name.
// Destruction frees the texts but does not close the module (CloseLibrary or
// Release(true) does).
class VYR_GMEM_EXPORT DynamicLoadLibrary {
 public:
  DynamicLoadLibrary();
  ~DynamicLoadLibrary();
  DynamicLoadLibrary(const DynamicLoadLibrary&) = delete;
  DynamicLoadLibrary& operator=(const DynamicLoadLibrary&) = delete;

  virtual std::string GetError();
  virtual bool IsLoaded();
  // "lib" + base + ".so".
  virtual std::string BuildLibraryName(const char* base);
  // Opens dir/name (dir alone when empty: the system search), with the
  // working directory changed into dir for the time of the open.
  virtual bool LoadLibrary(const std::string& name, const std::string& dir, bool global);
  virtual void SetModule(void* module);
  virtual void* GetModule();
  virtual void CloseLibrary();
  virtual void Release(bool close);
  virtual void* GetRoutineAddress(const std::string& name);
  virtual std::string GetFullModulePath();
  virtual std::string GetLibPath();

 protected:
  void* module_;
  std::string error_;
  std::string libraryDir_;
  std::string fullModulePath_;
};

// A loader followed by the host routine table. Nothing in the library fills
// the table; entry VYR_GMEM_HOST_EXIT_HANDLER is the host's exit-handler hook,
// which VYR_ResetSession calls when it is set.
using VYR_GMEM_HostRoutine = void (*)(void);
using VYR_GMEM_ExitHandlerHook = void (*)(void (*)(void));
inline constexpr int VYR_GMEM_HOST_ROUTINES = 19;
inline constexpr int VYR_GMEM_HOST_EXIT_HANDLER = 5;

class VYR_GMEM_EXPORT CGlobalMemDLM : public DynamicLoadLibrary {
 public:
  CGlobalMemDLM();
  void ClearHostRoutines();

  VYR_GMEM_HostRoutine hostRoutines[VYR_GMEM_HOST_ROUTINES];
};

class VYR_GMEM_EXPORT CGlobalMem {
 public:
  CGlobalMem();
  ~CGlobalMem();
  CGlobalMem(const CGlobalMem&) = delete;
  CGlobalMem& operator=(const CGlobalMem&) = delete;

  int Initialize(VYR_GMEM_INIT_DATA* init);          // 1 success, 0 failure
  int ExternalInitialize(VYR_GMEM_INIT_DATA* init);  // 0 success, else status
  int ConnectWithIpcClient();
  CMemSegment* GetSegment(const char* name, std::uint64_t size, int lockProtect, int hidden,
                          int create);
  int MapSegment(const char* name, std::uint64_t size, int lockProtect, int hidden);
  int UnmapSegment(const char* name, int destroy);
  void DelSegment(const char* name);
  int WriteVar(const char* name, VYR_VARIABLE* variable, int scalarOnly, int noWriteMark,
               VYR_GMEM_ERROR_STATE* state);
  VYR_VARIABLE* ReadVar(const char* name, int noCopy, VYR_GMEM_ERROR_STATE* state);
  VYR_VARIABLE* GetTempVar(const char* name, VYR_GMEM_ERROR_STATE* state);
  void CleanupTempVars(const char* name);
  void Reset();
  void ExternalReset();
  int Release();
  int ExternalRelease();
  // Listing lines of every segment, null-terminated; owned by the registry
  // until the next Info (array and texts), Reset (texts) or Release.
  char** Info(std::int64_t* count, long detail);

  // Records a failure that arrived as an exception at an entry point.
  void ReportException(const char* what);

  const char* GetLastError() const { return lastError_; }
  int GetStatus() const { return status_; }
  int IsInitialized() const { return initialised_; }
  std::size_t GetSegmentCount() const { return registry_.size(); }
  DynamicLoadLibrary& GetClientLoader() { return clientLoader_; }

  // The registry key of a name: cut to 1000 characters, lower-case letters
  // upper-cased.
  static std::string MakeKey(const char* name);
  static void ToUpper(char* text);

  static VYR_IPCClientShmGetSegment_t VYR_IPCClientShmGetSegment;
  static VYR_IPCClientShmFreeSegment_t VYR_IPCClientShmFreeSegment;
  static VYR_IPCClientGetErrorString_t VYR_IPCClientGetErrorString;
  static VYR_IPCClientGetSyserrorString_t VYR_IPCClientGetSyserrorString;

 private:
  void Prologue();
  void Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void FailWith(int status, const char* text);
  static void UnbindClient();
  bool ClientBound() const;
  // The segment whose key equals name (n = its length, at most 1000) folded.
  CMemSegment* FindSegment(const char* name, std::size_t n) const;
  void DropSegment(const char* name);
  // Frees a registered segment through the client; on refusal keeps it and
  // sets the failure. 0 or -1.
  int FreeSegment(CMemSegment* segment, const char* name, int destroy);
  int BindClient();

  int initialised_;
  std::vector<std::unique_ptr<CMemSegment>> registry_;
  std::vector<std::string> listingTexts_;
  std::unique_ptr<char*[]> listingArray_;
  int status_;
  char lastError_[2048];
  DynamicLoadLibrary clientLoader_;
};

// Text of a client error kind (static 2048-byte buffer, overwritten by each
// call); empty for kind 0 and kinds above 6.
VYR_GMEM_EXPORT const char* GetIPCErrorSring(const _vyr_ipcclient_errstate* state);

VYR_GMEM_EXPORT extern CGlobalMem gmem;
VYR_GMEM_EXPORT extern CGlobalMemDLM gmemDLM;
