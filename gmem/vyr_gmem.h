/*
 * vyr_gmem.h -- plain entry points of libvyr_gmem.
 *
 * Processes share interpreter variables through named shared-memory
 * segments: map a segment by name and size, write a variable into its one
 * slot, read it back (here or in any other process that maps the same name)
 * as a variable record that the library builds and owns.
 *
 * Calling order: VYR_GMEM_Initialize once, VYR_GMEM_MapSegment per segment,
 * then writes and reads, VYR_GMEM_UnmapSegment, VYR_GMEM_Release at the end.
 * Calls must not overlap (one thread at a time); the library does not
 * synchronise the processes that share a segment either.
 *
 * Every entry point returns 0 / non-null on success and -1 / null on
 * failure, leaving the reason in VYR_GMEM_GetLastError(); nothing is thrown
 * and nothing is printed.
 *
 * This is the library's public header, installed as include/vyr/vyr_gmem.h
 * and included as <vyr_gmem.h> (pkg-config's and the CMake package's include
 * path is include/vyr): it needs only the interpreter's variable record from
 * vyr_variable.h beside it. The
 * class interface and the exported objects are declared in gmem.h.
 */
#ifndef VYR_GMEM_H
#define VYR_GMEM_H

#include <stdint.h>

#include "vyr_variable.h"

#define VYR_GMEM_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the slot operations (VYR_GMEM_ERROR_STATE.status and the
 * slot header); GMemStatusToString gives their texts. */
#define GMEM_SUCCESS 0
#define GMEM_FAILURE (-1)
#define GMEM_ERR_UNSUPPORTED_TYPE (-2)
#define GMEM_ERR_TOO_BIG (-4)
#define GMEM_ERR_INVALID_DATA (-8)
#define GMEM_ERR_NOT_SCALAR (-16)

/* Bit 0 of the first byte of flags: path is valid. */
#define VYR_GMEM_INIT_PATH 1

/* Passed to VYR_GMEM_Initialize (may be null): where libvyr_ipcclient.so is. */
typedef struct {
  int32_t flags;    /* 0: VYR_GMEM_INIT_PATH */
  int32_t reserved; /* 4 */
  const char *path; /* 8: directory of the client library */
} VYR_GMEM_INIT_DATA;

/* Filled by the write, read and temporary-read calls. */
typedef struct {
  int32_t status; /* 0: GMEM_* code of the slot operation */
  int32_t type;   /* 4: the refused type code, for GMEM_ERR_UNSUPPORTED_TYPE */
  uint64_t size;  /* 8: data bytes needed, for GMEM_ERR_TOO_BIG */
} VYR_GMEM_ERROR_STATE;

VYR_GMEM_EXPORT int VYR_GMEM_Initialize(VYR_GMEM_INIT_DATA *init);
VYR_GMEM_EXPORT int VYR_GMEM_Release(void);
VYR_GMEM_EXPORT int VYR_GMEM_MapSegment(const char *name, uint64_t size, int lockProtect,
                                        int hidden);
VYR_GMEM_EXPORT int VYR_GMEM_UnmapSegment(const char *name, int destroy);
VYR_GMEM_EXPORT int VYR_GMEM_WriteVar(const char *name, VYR_VARIABLE *variable, int scalarOnly,
                                      int noWriteMark, VYR_GMEM_ERROR_STATE *state);
/* The record stays the library's until the next ReadVar of the segment or its
 * unmapping. state may be null (the status then reaches the caller through
 * the last error only).
 *
 * A copying read never returns values of two writes: the library looks at
 * the slot's header again after the copy, retries a few times when another
 * process wrote meanwhile, and then fails with GMEM_FAILURE. A write already
 * under way when the read begins is reported at once (GMEM_FAILURE).
 *
 * With noCopy, array data points into the shared memory itself and is
 * checked only while the record is made: every later write of another
 * process shows through it as it happens, so the caller may see part old,
 * part new values, and after a write of another type or shape bytes that
 * now mean something else. Copy what must hold still. */
VYR_GMEM_EXPORT VYR_VARIABLE *VYR_GMEM_ReadVar(const char *name, int noCopy,
                                               VYR_GMEM_ERROR_STATE *state);
/* A private snapshot, valid until VYR_GMEM_CleanupTempVars of the segment. */
VYR_GMEM_EXPORT VYR_VARIABLE *VYR_GMEM_GetTempVar(const char *name, VYR_GMEM_ERROR_STATE *state);
VYR_GMEM_EXPORT void VYR_GMEM_CleanupTempVars(const char *name);
VYR_GMEM_EXPORT const char *VYR_GMEM_GetLastError(void);
VYR_GMEM_EXPORT int VYR_Load(void);

/* Lifecycle hooks. OnExitVYR releases everything and clears gmemDLM;
 * VYR_ResetSession unmaps every segment (the library stays initialised) and
 * then hands OnExitVYR to the host's exit-handler hook when one is set. */
VYR_GMEM_EXPORT void OnExitVYR(void);
VYR_GMEM_EXPORT void VYR_ResetSession(void);

/* Text of a status code; static, never freed. */
VYR_GMEM_EXPORT const char *GMemStatusToString(int status);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VYR_GMEM_H */
