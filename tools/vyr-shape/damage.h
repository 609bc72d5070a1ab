// damage.h -- what the files of a shapefile say against each other.
//
// The module opens a shapefile as its headers say. A writer that died before
// it closed its files leaves a .shp of many records whose header and .shx
// still tell of none; a file cut short leaves a header that claims more than
// the file holds. Read as the headers say, such a file looks sound and
// smaller than it is. `vyr-shape info` and `dump` look at the bytes
// themselves, say on standard error what disagrees and end with status 1.
//
// Sound files, including those that carry bytes after their last record
// (zero padding, the .dbf's end-of-file mark), give no finding.
#pragma once

#include <string>
#include <vector>

namespace vyrshape {

// One sentence per finding, naming the files and what each says, e.g.
// "roads.shp holds 1000 records after byte 100, where its header and its
// index roads.shx (0 entities) end". Only the .dbf is looked at for a lone
// attribute table (`tableOnly`). Files that are missing or cannot be read
// give no finding here (the open reports them).
std::vector<std::string> damageOf(const std::string& name, bool tableOnly);

class ShapeFile;

// Says every finding of `file`'s parts on standard error ("vyr-shape:
// warning: ..."); true when there was one.
bool warnOfDamage(const ShapeFile& file);

}  // namespace vyrshape
