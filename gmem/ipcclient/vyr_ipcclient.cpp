// vyr_ipcclient.cpp -- our shared-memory client on POSIX shared memory.
//
// One segment is one shm object (name from ShmName.h) mapped MAP_SHARED for
// exactly the size asked. The caller's record holds what the free needs: the
// address, the mapped length and the object name. Only the four routines of
// vyr_ipcclient.h leave this library; nothing here throws.
#include "vyr_ipcclient.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "ShmName.h"

#define VYR_IPC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Our layout of the caller's record: address first, as the contract demands.
struct ClientRecord {
  void* address;
  std::uint64_t length;
  std::uint64_t magic;
  char objectName[264];
};
static_assert(sizeof(ClientRecord) <= VYR_IPCCLIENT_RECORD_SIZE);
constexpr std::uint64_t kRecordMagic = 0x31544e45494c4356ULL;  // "VCLIENT1"

// Where the system keeps POSIX shared-memory objects, to learn the owner of
// one we may not open.
const std::string kShmDirectory = "/dev/shm";

// Closes a descriptor when the scope ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int Fail(_vyr_ipcclient_errstate* err, std::uint32_t kind, int sysErrno) {
  if (err) {
    err->kind = kind;
    err->sysErrno = sysErrno;
    err->owner = 0;
  }
  return 0;
}

// An attach refused for whose the object is (EACCES) or for who may write it
// (EPERM).
int Refuse(_vyr_ipcclient_errstate* err, int why, uid_t owner) {
  Fail(err, VYR_IPCCLIENT_ERR_MAP, why);
  if (err) err->owner = static_cast<std::uint32_t>(owner) + 1;
  return 0;
}

// Permission bits of new segments: 0600 unless VYR_IPCCLIENT_MODE widens it.
mode_t CreationMode() {
  const char* text = std::getenv("VYR_IPCCLIENT_MODE");
  if (!text || !*text) return 0600;
  char* end = nullptr;
  errno = 0;
  unsigned long mode = std::strtoul(text, &end, 8);
  if (errno != 0 || *end != '\0' || (mode & ~0666UL) != 0) return 0600;
  return static_cast<mode_t>(mode | 0600);
}

// Whether an existing object may be attached: ours, and not open to every
// user's writes unless this user makes such objects himself. Another user's
// object could hand our writes to its owner and its owner's values to us.
int CheckOwnerAndMode(const struct stat& st, _vyr_ipcclient_errstate* err) {
  if (st.st_uid != ::geteuid()) return Refuse(err, EACCES, st.st_uid);
  if ((st.st_mode & S_IWOTH) && !(CreationMode() & S_IWOTH)) return Refuse(err, EPERM, st.st_uid);
  return 1;
}

int Attach(ClientRecord& rec, const std::string& object, std::uint64_t size,
           _vyr_ipcclient_errstate* err) {
  Fd fd(::shm_open(object.c_str(), O_RDWR, 0));
  if (fd.get() < 0) {
    const int e = errno;
    // Another user's object that we may not open: say whose it is.
    struct stat st {};
    if (e == EACCES && ::lstat((kShmDirectory + object).c_str(), &st) == 0 &&
        st.st_uid != ::geteuid())
      return Refuse(err, EACCES, st.st_uid);
    return Fail(err, VYR_IPCCLIENT_ERR_MAP, e);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(err, VYR_IPCCLIENT_ERR_MAP, errno);
  if (!CheckOwnerAndMode(st, err)) return 0;
  // An existing segment smaller than asked would put the caller's mapping
  // beyond the end of the object.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < size)
    return Fail(err, VYR_IPCCLIENT_ERR_MAP, EINVAL);
  void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) return Fail(err, VYR_IPCCLIENT_ERR_MAP, errno);
  if (fd.Close() != 0) {
    int e = errno;
    ::munmap(addr, size);
    return Fail(err, VYR_IPCCLIENT_ERR_CLOSE, e);
  }
  rec.address = addr;
  return 1;
}

int Create(ClientRecord& rec, const std::string& object, std::uint64_t size,
           _vyr_ipcclient_errstate* err) {
  mode_t mode = CreationMode();
  Fd fd(::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, mode));
  if (fd.get() < 0) return Fail(err, VYR_IPCCLIENT_ERR_CREATE, errno);
  // From here on a failure removes the object it made.
  auto undo = [&](std::uint32_t kind, int e) {
    ::shm_unlink(object.c_str());
    return Fail(err, kind, e);
  };
  // The umask must not narrow a widened mode.
  if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) return undo(VYR_IPCCLIENT_ERR_CREATE, errno);
  // ftruncate gives zero-filled pages, so a new segment starts as zeros.
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    return undo(VYR_IPCCLIENT_ERR_LENGTH, errno);
  void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) return undo(VYR_IPCCLIENT_ERR_MAP, errno);
  if (fd.Close() != 0) {
    int e = errno;
    ::munmap(addr, size);
    return undo(VYR_IPCCLIENT_ERR_CLOSE, e);
  }
  rec.address = addr;
  return 1;
}

}  // namespace

VYR_IPC_EXPORT int VYR_IPCClientShmGetSegment(const char* name, std::uint64_t size, int mode,
                                              void* record, _vyr_ipcclient_errstate* err) {
  try {
    if (!record) return Fail(err, VYR_IPCCLIENT_ERR_MAP, EINVAL);
    if (!name || !*name) return Fail(err, VYR_IPCCLIENT_ERR_CREATE, EINVAL);
    if (size == 0 || size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return Fail(err, VYR_IPCCLIENT_ERR_LENGTH, EINVAL);
    ClientRecord rec{};
    std::memcpy(&rec, record, sizeof rec);
    if (rec.address != nullptr) return Fail(err, VYR_IPCCLIENT_ERR_MAP, EBUSY);  // in use

    std::string object = vyr::ipc::ShmObjectName(name);
    int ok = 0;
    if (mode == 0)
      ok = Create(rec, object, size, err);
    else if (mode == 1)
      ok = Attach(rec, object, size, err);
    else
      return Fail(err, VYR_IPCCLIENT_ERR_MAP, EINVAL);
    if (!ok) return 0;

    rec.length = size;
    rec.magic = kRecordMagic;
    std::memcpy(rec.objectName, object.c_str(), object.size() + 1);
    std::memcpy(record, &rec, sizeof rec);
    if (err) *err = {};
    return 1;
  } catch (...) {
    return Fail(err, VYR_IPCCLIENT_ERR_MAP, ENOMEM);
  }
}

VYR_IPC_EXPORT int VYR_IPCClientShmFreeSegment(void* record, std::uint32_t destroy,
                                               _vyr_ipcclient_errstate* err) {
  if (!record) return Fail(err, VYR_IPCCLIENT_ERR_UNMAP, EINVAL);
  ClientRecord rec{};
  std::memcpy(&rec, record, sizeof rec);
  if (rec.magic != kRecordMagic || rec.address == nullptr)
    return Fail(err, VYR_IPCCLIENT_ERR_UNMAP, EINVAL);
  rec.objectName[sizeof rec.objectName - 1] = '\0';
  // Remove the name first: when that fails the mapping is still intact and
  // the caller keeps a usable segment.
  if (destroy != 0 && ::shm_unlink(rec.objectName) != 0 && errno != ENOENT)
    return Fail(err, VYR_IPCCLIENT_ERR_UNLINK, errno);
  if (::munmap(rec.address, rec.length) != 0) return Fail(err, VYR_IPCCLIENT_ERR_UNMAP, errno);
  std::memset(record, 0, sizeof rec);
  if (err) *err = {};
  return 1;
}

VYR_IPC_EXPORT const char* VYR_IPCClientGetErrorString(const _vyr_ipcclient_errstate* err) {
  static const char* const kTexts[] = {"",
                                       "Unable to unmap global memory.",
                                       "Unable to unlink/destroy global memory.",
                                       "Unable to create global memory.",
                                       "Unable to map global memory.",
                                       "Unable to set global memory length.",
                                       "Unable to close file."};
  if (!err || err->kind > 6) return "";
  return kTexts[err->kind];
}

VYR_IPC_EXPORT const char* VYR_IPCClientGetSyserrorString(const _vyr_ipcclient_errstate* err) {
  static char text[512];
  text[0] = '\0';
  if (!err || err->sysErrno == 0) return text;
  if (err->owner != 0 && (err->sysErrno == EACCES || err->sysErrno == EPERM)) {
    const uid_t uid = static_cast<uid_t>(err->owner - 1);
    char who[320];
    passwd entry{}, *found = nullptr;
    char names[1024];
    if (::getpwuid_r(uid, &entry, names, sizeof names, &found) == 0 && found)
      std::snprintf(who, sizeof who, "user %.255s (uid %u)", found->pw_name, unsigned(uid));
    else
      std::snprintf(who, sizeof who, "uid %u", unsigned(uid));
    if (err->sysErrno == EACCES)
      std::snprintf(text, sizeof text,
                    "the segment belongs to %s, not to this user; another user's segment is not "
                    "attached",
                    who);
    else
      std::snprintf(text, sizeof text,
                    "every user may write the segment (its owner is %s); such a segment is not "
                    "attached unless VYR_IPCCLIENT_MODE lets every user write",
                    who);
    return text;
  }
  // GNU strerror_r returns the text, possibly not in our buffer.
  const char* msg = ::strerror_r(err->sysErrno, text, sizeof text);
  if (msg != text) std::snprintf(text, sizeof text, "%s", msg);
  return text;
}
