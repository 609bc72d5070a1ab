// ffShapeFileChecks: stamps of open files, header counts against file sizes,
// index entries that point at no record.
#include "ffShapeFileChecks.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "ffShapeFiles.h"

namespace ffShapeFileChecks {

namespace {

// Bytes before the first record of a .shp and before the first entry of a
// .shx; bytes of one .shx entry; the fewest bytes of one .shp record (its
// 8-byte header and the 4-byte shape type).
constexpr long long kShapeHeader = 100;
constexpr long long kIndexEntry = 8;
constexpr long long kSmallestRecord = 12;

// The stamp of `file` read through `hooks`; the zero stamp for no file.
bool stamp(const SAHooks& hooks, SAFile file, FileStamp& out) noexcept {
  out = FileStamp{};
  if (file == nullptr) return true;
  const int fd = ffShapeFiles::descriptorOf(hooks, file);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.size = st.st_size;
  out.modifiedSeconds = st.st_mtim.tv_sec;
  out.modifiedNanoseconds = st.st_mtim.tv_nsec;
  return true;
}

// The size of `file` now, or -1 when it cannot be told.
long long sizeOf(const SAHooks& hooks, SAFile file) noexcept {
  FileStamp s;
  if (file == nullptr || !stamp(hooks, file, s)) return -1;
  return s.size;
}

}  // namespace

std::optional<FileIdentity> identityOf(const SHPInfo* shp, const DBFInfo* dbf) noexcept {
  FileIdentity id;
  if (shp != nullptr &&
      (!stamp(shp->sHooks, shp->fpSHP, id.shp) || !stamp(shp->sHooks, shp->fpSHX, id.shx))) {
    return std::nullopt;
  }
  if (dbf != nullptr && !stamp(dbf->sHooks, dbf->fp, id.dbf)) return std::nullopt;
  return id;
}

// Whether a file of `size` bytes (-1: unknown) holds `count` units of
// `unit` bytes after `header` bytes. When it does not, the calling thread's
// kept message says what the header (of the file `lister`) lists and what
// the file (`holder`) holds.
static bool fileHolds(long long size, long long header, long long unit, long long count,
                      const char* lister, const char* units, const char* holder,
                      const char* atMost) noexcept {
  const long long holds = unit > 0 ? (size - header) / unit : 0;
  if (size >= 0 && count <= holds) return true;
  char text[160];
  std::snprintf(text, sizeof text,
                "The %s header lists %lld %s, but the %s of %lld bytes holds %s%lld", lister, count,
                units, holder, size, atMost, holds < 0 ? 0LL : holds);
  ffShapeFiles::keepMessage(text);
  return false;
}

bool holdsEntities(const SHPInfo* shp, long long count) noexcept {
  if (count <= 0) return true;
  if (shp == nullptr) return false;
  if (shp->bUpdated) return true;
  if (!fileHolds(sizeOf(shp->sHooks, shp->fpSHP), kShapeHeader, kSmallestRecord, count, ".shx",
                 "entities", ".shp", "at most ")) {
    return false;
  }
  // A handle that read the whole index at open has no .shx left open:
  // Shapelib read every entry then and failed the open had one been missing.
  if (shp->fpSHX == nullptr) return true;
  return fileHolds(sizeOf(shp->sHooks, shp->fpSHX), kShapeHeader, kIndexEntry, count, ".shx",
                   "entities", ".shx", "");
}

bool holdsRecords(const DBFInfo* dbf, long long count) noexcept {
  if (count <= 0) return true;
  if (dbf == nullptr) return false;
  if (dbf->bUpdated || dbf->bCurrentRecordModified) return true;
  return fileHolds(sizeOf(dbf->sHooks, dbf->fp), dbf->nHeaderLength, dbf->nRecordLength, count,
                   ".dbf", "records", ".dbf", "");
}

SHPObject* readEntity(SHPInfo* shp, int entity) noexcept {
  SHPObject* object = SHPReadObject(shp, entity);
  if (object == nullptr) return nullptr;
  // The read loaded the entity's index entry (also a lazily read index).
  const unsigned int offset = shp->panRecOffset[entity];
  if (offset < kShapeHeader) {
    SHPDestroyObject(object);
    char text[160];
    std::snprintf(text, sizeof text,
                  "The .shx entry of entity %d points into the .shp header (offset %u)", entity,
                  offset);
    ffShapeFiles::keepMessage(text);
    return nullptr;
  }
  return object;
}

}  // namespace ffShapeFileChecks
