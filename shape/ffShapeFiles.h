// ffShapeFiles.h -- opening and closing an object's files (INIT, OPEN,
// CLOSE, CLEANUP). Bodies of those methods: nothing here raises.
#pragma once

#include "vyr_shape.h"

namespace ffShapeFiles {

// Closes both handles, drops the file's cache entry, deletes the attribute
// template and empties the file name. Safe on an object in any state.
void releaseShapefile(VYR_FFShape_t* shape);

}  // namespace ffShapeFiles
