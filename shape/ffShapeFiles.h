// ffShapeFiles.h -- opening and closing an object's files (INIT, OPEN,
// CLOSE, CLEANUP). Bodies of those methods: nothing here raises.
#pragma once

#include "vyr_shape.h"

// Opens or creates the files of an object; 1 success, 0 Shapelib failed,
// -1 invalid shape type to create. Instance data unchanged unless 1.
int ffShapefileOpen(VYR_FFShape_t* shape, const char* name, int update, int entityType,
                    int dbfOnly);

namespace ffShapeFiles {

// Closes both handles, drops the file's cache entry, deletes the attribute
// template and empties the file name. Safe on an object in any state.
void releaseShapefile(VYR_FFShape_t* shape);

}  // namespace ffShapeFiles
