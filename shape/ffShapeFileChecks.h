// ffShapeFileChecks.h -- what the module checks of the files behind its
// handles before it trusts them: which files a handle has open, whether the
// files can hold the counts their headers claim, and whether an index entry
// points at a record at all.
//
// Files are shared with other programs: one may be replaced (written aside,
// renamed over the name) or rewritten in place while an object has it open,
// a header may claim more than its file holds, a writer may have died before
// it completed the index. Nothing here changes a file, and nothing raises;
// the callers decide what a failed check means for their method.
#pragma once

#include <shapefil.h>

#include <compare>
#include <cstdint>
#include <optional>

namespace ffShapeFileChecks {

// What one open file is: its device and inode, with the size and the
// modification time it has now. Two stamps are equal only for the same file
// unchanged between them. All zero for no file.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  auto operator<=>(const FileStamp&) const = default;
};

// The files one pair of handles reads (.shp, .shx, .dbf), each stamped from
// the descriptor the handle reads through; a file a handle does not hold
// (no .dbf, a .dbf-only handle) has the zero stamp.
struct FileIdentity {
  FileStamp shp, shx, dbf;
  auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the files behind `shp` and `dbf` (either may be null).
// None when a file the handles hold cannot be stamped.
std::optional<FileIdentity> identityOf(const SHPInfo* shp, const DBFInfo* dbf) noexcept;

// Whether the files behind `shp` can hold `count` entities: an 8-byte entry
// each in the .shx after its 100-byte header, and a record of at least 12
// bytes each (record header and shape type) in the .shp after its header.
// A handle that has written is not asked: its counts are its own. When it
// cannot, the calling thread's kept message says what the files hold.
bool holdsEntities(const SHPInfo* shp, long long count) noexcept;

// Whether the .dbf behind `dbf` can hold `count` records of its record
// length after its header; as above for a handle that has written and for
// the kept message.
bool holdsRecords(const DBFInfo* dbf, long long count) noexcept;

// SHPReadObject, refusing an entity whose index entry points into the .shp
// header (an offset below 100 bytes): that is no record, whatever the bytes
// there read as. Null when the entity cannot be read; the kept message says
// why. (An entry past the end of the .shp fails in Shapelib's own read.)
SHPObject* readEntity(SHPInfo* shp, int entity) noexcept;

}  // namespace ffShapeFileChecks
