// ffShapeFileChecks: stamps of open files.
#include "ffShapeFileChecks.h"

#include <sys/stat.h>

#include "ffShapeFiles.h"

namespace ffShapeFileChecks {

namespace {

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

}  // namespace

std::optional<FileIdentity> identityOf(const SHPInfo* shp, const DBFInfo* dbf) noexcept {
  FileIdentity id;
  if (shp != nullptr && (!stamp(shp->sHooks, shp->fpSHP, id.shp) ||
                         !stamp(shp->sHooks, shp->fpSHX, id.shx))) {
    return std::nullopt;
  }
  if (dbf != nullptr && !stamp(dbf->sHooks, dbf->fp, id.dbf)) return std::nullopt;
  return id;
}

}  // namespace ffShapeFileChecks
