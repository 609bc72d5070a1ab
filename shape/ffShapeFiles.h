// ffShapeFiles.h -- opening and closing an object's files (INIT, OPEN,
// CLOSE, CLEANUP), the files Shapelib may open for the module, and what
// Shapelib says about them. Bodies of those methods: nothing here raises.
//
// Regular files only. A FIFO, a device or a directory named like a shapefile
// would make an open block (a FIFO waits for a writer) or feed Shapelib
// bytes that are not a file. Every handle of the module, the per-thread
// read pairs included, opens its files through openRegularFile: with
// O_NONBLOCK, so the open itself returns at once whatever the name stands
// for, then refused by fstat on the descriptor it got (the check is made on
// what was opened, not on what the name meant a moment before). Nothing is
// read, written or truncated before the check.
//
// Messages. A module of the interpreter writes nothing to the process's
// standard error, but Shapelib's default hooks print every message there.
// The module's hooks keep the text of the last message instead, one per
// thread (lastMessage). A worker thread's text reaches the thread that
// started it through the parallel read framework (ffShapeThread), so after
// a failed read the interpreter's thread holds the text that explains it.
// Code outside the module reads it through VYR_ffShapeLastShapelibMessage.
#pragma once

#include <shapefil.h>

#include <string>

#include "vyr_shape.h"

// Opens or creates the files of an object; 1 success, 0 Shapelib failed,
// -1 invalid shape type to create. Instance data unchanged unless 1.
int ffShapefileOpen(VYR_FFShape_t* shape, const char* name, int update, int entityType,
                    int dbfOnly);

namespace ffShapeFiles {

// Closes both handles, drops the file's cache entry, deletes the attribute
// template and empties the file name. Safe on an object in any state.
void releaseShapefile(VYR_FFShape_t* shape);

// Handles through the module's hooks, each null when Shapelib cannot open
// or create the file, as its plain counterpart (SHPOpen, DBFOpen, SHPCreate,
// DBFCreate) would. A read-only handle reads through the buffered hooks of
// the per-thread pairs (ffShapeReadHooks.h); a handle that may write goes
// through stdio. Existing files read-only, or for update:
SHPHandle openGeometry(const char* name, bool update);
DBFHandle openAttributes(const char* name, bool update);
// New files, replacing files of the same names:
SHPHandle createGeometry(const char* name, int shapeType);
DBFHandle createAttributes(const char* name);

// Opens `name` for what Shapelib's access text asks ("rb", "rb+", "r+b",
// "wb", "wb+", "w+b"; other letters after the first are ignored) and
// returns the descriptor, or -1 with errno set. Anything that is not a
// regular file is refused with ENODEV. "w" creates a missing file and
// empties an existing one only once it is known to be a regular file.
int openRegularFile(const char* name, const char* access) noexcept;

// The descriptor a file of one of the module's handles reads through (a
// handle opened by the functions above, whose hooks are `hooks`), or -1 for
// none or for a file of hooks that are not the module's.
int descriptorOf(const SAHooks& hooks, SAFile file) noexcept;

// The last message Shapelib gave on the calling thread ("" when none).
std::string& lastMessage() noexcept;

// Shapelib's Error hook: keeps the text as the thread's last message.
// Called from C code, so nothing escapes; a text that cannot be stored is
// dropped.
void keepMessage(const char* message) noexcept;

}  // namespace ffShapeFiles

extern "C" {
// The text of the last message Shapelib gave on the calling thread through
// the module's handles ("" when none since the last clear). After a method
// that failed, it is the message that explains the failure, also when a
// worker thread met it. The text stays valid until the thread's next call
// into the module. Looked up by name (dlsym) by programs that want to show
// it, such as vyr-shape.
VYR_SHAPE_EXPORT const char* VYR_ffShapeLastShapelibMessage(void);
// Forgets the calling thread's last message.
VYR_SHAPE_EXPORT void VYR_ffShapeClearShapelibMessage(void);
}
