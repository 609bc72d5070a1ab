// MemSegment.h -- CMemSegment, one named shared segment as this process sees
// it.
//
// Owns the client library's record of the mapping (filled by the registry
// through the client), the main variable object made when the mapping is
// set and the temporaries made by GetTempVar. Freeing the shared memory is
// the registry's business; destroying a segment object only drops the
// variable objects. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "MemVar.h"
#include "vyr_gmem.h"
#include "vyr_ipcclient.h"

inline constexpr std::size_t GMEM_MAX_NAME = 1000;

class VYR_GMEM_EXPORT CMemSegment {
 public:
  CMemSegment();
  CMemSegment(const char* key, std::uint64_t requestedSize, int lockProtect, int hidden);
  ~CMemSegment();
  CMemSegment(const CMemSegment&) = delete;
  CMemSegment& operator=(const CMemSegment&) = delete;

  int Initialize(const char* key, std::uint64_t requestedSize, int lockProtect, int hidden);
  // Takes the address the client stored in the record and attaches the main
  // variable object. 1 mapped, 0 failed (error text set).
  int SetMapping();
  int WriteVar(VYR_VARIABLE* variable, int scalarOnly, int noWriteMark,
               VYR_GMEM_ERROR_STATE* state);
  VYR_VARIABLE* ReadVar(int noCopy, VYR_GMEM_ERROR_STATE* state);
  VYR_VARIABLE* InternalReadVar(CMemVar* object, int noCopy, VYR_GMEM_ERROR_STATE* state);
  VYR_VARIABLE* GetTempVar(VYR_GMEM_ERROR_STATE* state);
  void CleanupTempVars();
  // Drops every variable object.
  void Release();
  // One listing line (static text, replaced by the next call), or null for an
  // unmapped segment or a hidden one without detail.
  const char* Info(long index, long detail);

  const char* GetKey() const { return key_; }
  std::uint64_t GetRequestedSize() const { return requestedSize_; }
  std::uint64_t GetMappedSize() const { return mappedSize_; }
  int IsMapped() const { return mapped_; }
  int IsHidden() const { return hidden_; }
  int IsLockProtect() const { return lockProtect_; }
  const char* GetLockName() const { return lockName_; }
  char* GetMappedAddress() const { return mappedAddress_; }
  void* GetClientRecord() { return clientRecord_; }
  _vyr_ipcclient_errstate* GetClientErrorState() { return &clientErrorState_; }
  CMemVar* GetMainVar() const { return mainVar_.get(); }
  std::size_t GetTempCount() const { return temporaries_.size(); }
  int GetStatus() const { return status_; }
  const char* GetErrorText() const { return errorText_; }

 private:
  void Prologue();
  void Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const char* InfoLine(long index, long detail);

  char key_[GMEM_MAX_NAME + 1];
  char* mappedAddress_;
  std::uint64_t requestedSize_;
  std::uint64_t mappedSize_;
  int mapped_;
  int hidden_;
  int lockProtect_;
  char lockName_[32];
  alignas(8) unsigned char clientRecord_[VYR_IPCCLIENT_RECORD_SIZE];
  _vyr_ipcclient_errstate clientErrorState_;
  int status_;
  char errorText_[2048];
  std::unique_ptr<CMemVar> mainVar_;
  std::vector<std::unique_ptr<CMemVar>> temporaries_;
};
