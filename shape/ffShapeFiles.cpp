// ffShapeFiles: opening an object's files (creating them, or opening
// existing ones read-only or for update) and closing them again.
#include "ffShapeFiles.h"

#include <string>

#include "ffShapeGuards.h"
#include "ffShapeKinds.h"
#include "ffShapePerThreadFileCache.h"
#include "ffShapeReadHooks.h"

int ffShapefileOpen(VYR_FFShape_t* shape, const char* name, int update, int entityType,
                    int dbfOnly) {
  const char* mode = update != 0 ? "rb+" : "rb";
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
    shp.reset(SHPCreate(name, entityType));
    if (shp == nullptr) return 0;
    isOpen = 3;
    dbf.reset(DBFCreate(name));
  } else if (entityType > 0 || dbfOnly > 1) {
    // A new attribute table alone; any entity type is kept as given.
    isOpen = 3;
    dbf.reset(DBFCreate(name));
  } else if (dbfOnly == 0) {
    // Read-only handles go through the module's buffered read hooks, as the
    // per-thread pairs do: no seek system call per record read.
    shp.reset(update != 0 ? SHPOpen(name, mode) : ffShapeReadHooks::openGeometry(name));
    if (shp == nullptr) return 0;
    SHPGetInfo(shp.get(), &entities, &shpType, nullptr, nullptr);
    dbf.reset(update != 0 ? DBFOpen(name, mode) : ffShapeReadHooks::openAttributes(name));
    isOpen = update != 0 ? 3 : 1;
    opensExisting = true;
  } else {
    // An existing attribute table alone (DBF_ONLY 1 or negative); a missing
    // one leaves the object open without handles.
    dbf.reset(update != 0 ? DBFOpen(name, mode) : ffShapeReadHooks::openAttributes(name));
    isOpen = update != 0 ? 3 : 1;
    opensExisting = true;
  }

  if (opensExisting && ffShapePerThreadFileCache::useCache() &&
      entities > static_cast<int32_t>(ffShapePerThreadFileCache::entityThreshold())) {
    ffShapePerThreadFileCache::instance()->insert(name, dbfOnly != 0);
  }

  VYR_StrStore(&shape->FILENAME, name);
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
  if (shape->PATTRIBUTE != 0 && VYR_HeapVarHashFind(shape->PATTRIBUTE) != nullptr) {
    VYR_HeapVarDelete(shape->PATTRIBUTE, 0, 0);
  }
  shape->ISOPEN = 0;
  shape->SHPTYPE = 0;
  shape->PATTRIBUTE = 0;
  VYR_StrDelete(&shape->FILENAME, 1);
}
