// Stand-in clients for the loader and registry tests, built in variants:
//  TEST_CLIENT_NO_SYSERR  lacks VYR_IPCClientGetSyserrorString;
//  TEST_CLIENT_REFUSING   maps private anonymous memory, refuses every free;
//  TEST_CLIENT_FAILING    refuses every mapping with kind 3.
// Each records the calls it received for the tests to inspect.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "vyr_ipcclient.h"

namespace {
std::uint64_t lastSize = 0;
int lastMode = -1;
int getCalls = 0;
int freeCalls = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int TestClientGetCalls() { return getCalls; }
__attribute__((visibility("default"))) int TestClientFreeCalls() { return freeCalls; }
__attribute__((visibility("default"))) std::uint64_t TestClientLastSize() { return lastSize; }
__attribute__((visibility("default"))) int TestClientLastMode() { return lastMode; }

__attribute__((visibility("default"))) int VYR_IPCClientShmGetSegment(
    const char*, std::uint64_t size, int mode, void* record, _vyr_ipcclient_errstate* err) {
  ++getCalls;
  lastSize = size;
  lastMode = mode;
#ifdef TEST_CLIENT_FAILING
  (void)record;
  err->kind = VYR_IPCCLIENT_ERR_CREATE;
  return 0;
#else
  (void)err;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 0;
  std::memcpy(record, &p, sizeof p);
  std::memcpy(static_cast<char*>(record) + 8, &size, sizeof size);
  return 1;
#endif
}

__attribute__((visibility("default"))) int VYR_IPCClientShmFreeSegment(
    void* record, std::uint32_t, _vyr_ipcclient_errstate* err) {
  ++freeCalls;
#ifdef TEST_CLIENT_REFUSING
  (void)record;
  err->kind = VYR_IPCCLIENT_ERR_UNMAP;
  return 0;
#else
  (void)err;
  void* p;
  std::uint64_t size;
  std::memcpy(&p, record, sizeof p);
  std::memcpy(&size, static_cast<char*>(record) + 8, sizeof size);
  ::munmap(p, size);
  return 1;
#endif
}

__attribute__((visibility("default"))) const char* VYR_IPCClientGetErrorString(
    const _vyr_ipcclient_errstate*) {
  return "";
}

#ifndef TEST_CLIENT_NO_SYSERR
__attribute__((visibility("default"))) const char* VYR_IPCClientGetSyserrorString(
    const _vyr_ipcclient_errstate*) {
  return "";
}
#endif

}  // extern "C"
