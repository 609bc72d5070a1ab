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

bool holdsEntities(const SHPInfo* shp, long long count) noexcept {
  if (count <= 0) return true;
  if (shp == nullptr) return false;
  if (shp->bUpdated) return true;
  const long long shpSize = sizeOf(shp->sHooks, shp->fpSHP);
  const long long shpHolds = (shpSize - kShapeHeader) / kSmallestRecord;
  if (shpSize < 0 || count > shpHolds) {
    char text[160];
    std::snprintf(
        text, sizeof text,
        "The .shx header lists %lld entities, but the .shp of %lld bytes holds at most %lld", count,
        shpSize, shpHolds < 0 ? 0LL : shpHolds);
    ffShapeFiles::keepMessage(text);
    return false;
  }
  // A handle that read the whole index at open has no .shx left open:
  // Shapelib read every entry then and failed the open had one been missing.
  if (shp->fpSHX == nullptr) return true;
  const long long shxSize = sizeOf(shp->sHooks, shp->fpSHX);
  const long long shxHolds = (shxSize - kShapeHeader) / kIndexEntry;
  if (shxSize < 0 || count > shxHolds) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "The .shx header lists %lld entities, but the .shx of %lld bytes holds %lld",
                  count, shxSize, shxHolds < 0 ? 0LL : shxHolds);
    ffShapeFiles::keepMessage(text);
    return false;
  }
  return true;
}

bool holdsRecords(const DBFInfo* dbf, long long count) noexcept {
  if (count <= 0) return true;
  if (dbf == nullptr) return false;
  if (dbf->bUpdated || dbf->bCurrentRecordModified) return true;
  const long long size = sizeOf(dbf->sHooks, dbf->fp);
  const long long holds =
      dbf->nRecordLength > 0 ? (size - dbf->nHeaderLength) / dbf->nRecordLength : 0;
  if (size < 0 || count > holds) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "The .dbf header lists %lld records, but the .dbf of %lld bytes holds %lld",
                  count, size, holds < 0 ? 0LL : holds);
    ffShapeFiles::keepMessage(text);
    return false;
  }
  return true;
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
