/*
 * vyr_ipcclient.h -- the shared-memory client contract.
 *
 * libvyr_gmem loads libvyr_ipcclient.so at run time and binds the four
 * routines below by name. Our own client implements them on POSIX shared
 * memory (shm_open + mmap); any other library that exports the same four
 * names with these signatures can stand in for it.
 *
 * Contract of VYR_IPCClientShmGetSegment(name, size, mode, record, err):
 *  - mode 0 creates a new segment of exactly `size` bytes and fails when one
 *    of that name already exists; mode 1 attaches to an existing segment and
 *    fails when it is smaller than `size`. Either way the mapping is exactly
 *    `size` bytes long, readable and writable, and a new segment starts as
 *    zeros.
 *  - `record` is VYR_IPCCLIENT_RECORD_SIZE bytes, all zero before the call;
 *    on success its first 8 bytes hold the mapped address and the caller
 *    keeps the record unchanged for the later free.
 *  - Names are compared without regard to ASCII letter case and may hold up
 *    to 1000 characters of any kind; the client maps them to safe object
 *    names itself (see ShmName.h).
 *  - Non-zero result: success. Zero: failure, with err->kind telling why.
 *
 * VYR_IPCClientShmFreeSegment(record, destroy, err) unmaps the segment and,
 * when destroy is non-zero, also removes its name (a name another process
 * removed already counts as removed). On failure (result 0) the segment
 * stays mapped and the record stays valid.
 *
 * Permissions: new segments are readable and writable by their owner only
 * (mode 0600). The environment variable VYR_IPCCLIENT_MODE, an octal mode
 * such as "0640" or "0644", widens this so that processes of other users
 * can look at them; only the read and write bits are honoured and the owner
 * always keeps both. A value that is not an octal number of those bits is
 * ignored.
 *
 * Attaching never trusts a segment that someone else controls: an existing
 * object that belongs to another user is refused, and so is one of our own
 * that every user may write (mode o+w), unless VYR_IPCCLIENT_MODE itself
 * grants every user write access (then such objects are what this user
 * makes). Nothing of a refused object is mapped or changed. The refusal is
 * kind VYR_IPCCLIENT_ERR_MAP with sysErrno EACCES (another user's object)
 * or EPERM (writable by every user) and the owner's uid + 1 in `owner`;
 * VYR_IPCClientGetSyserrorString names the owner.
 */
#ifndef VYR_IPCCLIENT_H
#define VYR_IPCCLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes in the record the caller keeps for each segment. */
#define VYR_IPCCLIENT_RECORD_SIZE 1056

/* Error kinds of _vyr_ipcclient_errstate.kind. */
#define VYR_IPCCLIENT_OK 0
#define VYR_IPCCLIENT_ERR_UNMAP 1
#define VYR_IPCCLIENT_ERR_UNLINK 2
#define VYR_IPCCLIENT_ERR_CREATE 3
#define VYR_IPCCLIENT_ERR_MAP 4
#define VYR_IPCCLIENT_ERR_LENGTH 5
#define VYR_IPCCLIENT_ERR_CLOSE 6

/* Error state of one segment, 12 bytes. */
typedef struct {
  uint32_t kind;    /* VYR_IPCCLIENT_ERR_* of the last failure, 0 if none */
  int32_t sysErrno; /* errno of the failing system call, 0 if none */
  uint32_t owner;   /* an attach refused for its owner or its mode: the
                       owner's uid + 1; else 0 */
} _vyr_ipcclient_errstate;

typedef int (*VYR_IPCClientShmGetSegment_t)(const char *name, uint64_t size, int mode, void *record,
                                            _vyr_ipcclient_errstate *err);
typedef int (*VYR_IPCClientShmFreeSegment_t)(void *record, uint32_t destroy,
                                             _vyr_ipcclient_errstate *err);
typedef const char *(*VYR_IPCClientGetErrorString_t)(const _vyr_ipcclient_errstate *err);
typedef const char *(*VYR_IPCClientGetSyserrorString_t)(const _vyr_ipcclient_errstate *err);

int VYR_IPCClientShmGetSegment(const char *name, uint64_t size, int mode, void *record,
                               _vyr_ipcclient_errstate *err);
int VYR_IPCClientShmFreeSegment(void *record, uint32_t destroy, _vyr_ipcclient_errstate *err);
/* Text of err->kind (empty for 0); static storage. */
const char *VYR_IPCClientGetErrorString(const _vyr_ipcclient_errstate *err);
/* Text of err->sysErrno (empty for 0), or for a refused attach what was
 * wrong with the object and whose it is; static storage, overwritten by the
 * next call. */
const char *VYR_IPCClientGetSyserrorString(const _vyr_ipcclient_errstate *err);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VYR_IPCCLIENT_H */
