// ffShapeFiles: opening an object's files (creating them, or opening
// existing ones read-only or for update) and closing them again; the
// regular-file open and the kept messages of every Shapelib handle.
#include "ffShapeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ffShapeGuards.h"
#include "ffShapeKinds.h"
#include "ffShapePerThreadFileCache.h"
#include "ffShapeReadHooks.h"

int ffShapefileOpen(VYR_FFShape_t* shape, const char* name, int update, int entityType,
                    int dbfOnly) {
  ffShapeGuards::SHPPtr shp;
  ffShapeGuards::DBFPtr dbf;
  int isOpen = 0;
  int shpType = entityType;
  int entities = 0;
  bool opensExisting = false;

  // Creating files under an empty name would make hidden files called
  // ".shp", ".shx" and ".dbf" in the current directory; refuse instead.
  const bool creates = entityType > 0 || dbfOnly > 1;
  if (creates && name[0] == '\0') return 0;

  if (entityType > 0 && dbfOnly == 0) {
    if (!ffShapeKinds::creatable(entityType)) return -1;
    shp.reset(ffShapeFiles::createGeometry(name, entityType));
    if (shp == nullptr) return 0;
    isOpen = 3;
    dbf.reset(ffShapeFiles::createAttributes(name));
  } else if (entityType > 0 || dbfOnly > 1) {
    // A new attribute table alone; any entity type is kept as given.
    isOpen = 3;
    dbf.reset(ffShapeFiles::createAttributes(name));
  } else if (dbfOnly == 0) {
    // Read-only handles go through the module's buffered read hooks, as the
    // per-thread pairs do: no seek system call per record read.
    shp.reset(ffShapeFiles::openGeometry(name, update != 0));
    if (shp == nullptr) return 0;
    SHPGetInfo(shp.get(), &entities, &shpType, nullptr, nullptr);
    dbf.reset(ffShapeFiles::openAttributes(name, update != 0));
    isOpen = update != 0 ? 3 : 1;
    opensExisting = true;
  } else {
    // An existing attribute table alone (DBF_ONLY 1 or negative); a missing
    // one leaves the object open without handles.
    dbf.reset(ffShapeFiles::openAttributes(name, update != 0));
    isOpen = update != 0 ? 3 : 1;
    opensExisting = true;
  }

  if (opensExisting && ffShapePerThreadFileCache::useCache() &&
      entities > static_cast<int32_t>(ffShapePerThreadFileCache::entityThreshold())) {
    ffShapePerThreadFileCache::instance()->insert(name, dbfOnly != 0);
  }

  ffShapeHost::strStore(&shape->FILENAME, name);
  shape->ISOPEN = static_cast<int16_t>(isOpen);
  shape->SHAPEHANDLE = shp.release();
  shape->DBFHANDLE = dbf.release();
  shape->SHPTYPE = static_cast<int16_t>(shpType);
  return 1;
}

void ffShapeFiles::releaseShapefile(VYR_FFShape_t* shape) {
  const std::string key = ffShapePerThreadFileCache::keyOf(shape);
  if (!key.empty()) ffShapePerThreadFileCache::instance()->erase(key);
  if (shape->SHAPEHANDLE != nullptr) SHPClose(shape->SHAPEHANDLE);
  shape->SHAPEHANDLE = nullptr;
  if (shape->DBFHANDLE != nullptr) DBFClose(shape->DBFHANDLE);
  shape->DBFHANDLE = nullptr;
  if (shape->PATTRIBUTE != 0 && ffShapeHost::heapVarHashFind(shape->PATTRIBUTE) != nullptr) {
    ffShapeLock hold(ffShapeHelpers::globalMutex());
    ffShapeHost::heapVarDelete(shape->PATTRIBUTE);
  }
  shape->ISOPEN = 0;
  shape->SHPTYPE = 0;
  shape->PATTRIBUTE = 0;
  ffShapeHost::strDelete(&shape->FILENAME);
}

namespace ffShapeFiles {

int openRegularFile(const char* name, const char* access) noexcept {
  if (name == nullptr || access == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const bool update = std::strchr(access, '+') != nullptr;
  int flags = 0;
  if (access[0] == 'r') {
    flags = update ? O_RDWR : O_RDONLY;
  } else if (access[0] == 'w') {
    flags = (update ? O_RDWR : O_WRONLY) | O_CREAT;
  } else {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::open(name, flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = ENODEV;
    return -1;
  }
  // Plain blocking I/O from here on, as a regular file has anyway.
  const int status = ::fcntl(fd, F_GETFL);
  if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1 ||
      (access[0] == 'w' && ::ftruncate(fd, 0) != 0)) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string& lastMessage() noexcept {
  // In the static TLS block the process reserves for libraries loaded later
  // (a few bytes here), not in TLS allocated on first use: LeakSanitizer
  // crashes scanning the latter for a module loaded with dlopen.
  thread_local std::string text __attribute__((tls_model("initial-exec")));
  return text;
}

void keepMessage(const char* message) noexcept {
  try {
    lastMessage() = message != nullptr ? message : "";
  } catch (...) {
  }
}

namespace {

// FOpen hook over stdio (the default hooks' read, write, seek and close
// work on the FILE it returns): a regular file only.
SAFile openStdio(const char* name, const char* access) {
  const int fd = openRegularFile(name, access);
  if (fd < 0) return nullptr;
  // fdopen with "w" does not truncate again; the descriptor's mode decides.
  FILE* file = ::fdopen(fd, access);
  if (file == nullptr) {
    ::close(fd);
    return nullptr;
  }
  return reinterpret_cast<SAFile>(file);
}

// Hooks for the handles that may write (opened with UPDATE, or created):
// Shapelib's stdio hooks with the regular-file open and the kept messages.
SAHooks* writableHooks() {
  static SAHooks hooks = [] {
    SAHooks h;
    SASetupDefaultHooks(&h);
    h.FOpen = openStdio;
    h.Error = keepMessage;
    return h;
  }();
  return &hooks;
}

}  // namespace

SHPHandle openGeometry(const char* name, bool update) {
  if (!update) return ffShapeReadHooks::openGeometry(name);
  return SHPOpenLL(name, "rb+", writableHooks());
}

DBFHandle openAttributes(const char* name, bool update) {
  if (!update) return ffShapeReadHooks::openAttributes(name);
  return DBFOpenLL(name, "rb+", writableHooks());
}

SHPHandle createGeometry(const char* name, int shapeType) {
  return SHPCreateLL(name, shapeType, writableHooks());
}

DBFHandle createAttributes(const char* name) {
  // The code page DBFCreate itself stamps into a new table.
  return DBFCreateLL(name, "LDID/87", writableHooks());
}

}  // namespace ffShapeFiles

// Exported C entry points: nothing may cross them.
const char* VYR_ffShapeLastShapelibMessage(void) {
  try {
    return ffShapeFiles::lastMessage().c_str();
  } catch (...) {
    return "";
  }
}

void VYR_ffShapeClearShapelibMessage(void) {
  try {
    ffShapeFiles::lastMessage().clear();
  } catch (...) {
  }
}
