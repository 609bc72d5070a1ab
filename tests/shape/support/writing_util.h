// writing_util.h -- what the writing tests need beyond the shared fixture:
// attribute structures and entity records built as interpreter code builds
// them, heap variables for their arrays, and the files read back with
// Shapelib directly (independent of the module's own readers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shape_fixture.h"

namespace writingtest {

// Every record of base.dbf as one line, fields joined by '|': strings as
// stored, integer and date fields as integers, double fields with %g,
// logical fields as their character; a NULL field reads "-".
std::vector<std::string> dbfRecords(const std::string& base);

// A vector of `count` zero-filled elements of an anonymous structure with
// one scalar tag per type code, named ATTRIBUTE_0, ATTRIBUTE_1, ...
vyrhost::Var attrStructs(const std::vector<int>& tagTypes, int64_t count);
// Stores into tag `tag` of element `elt` (the tag's own type decides).
void setTag(const vyrhost::Var& s, int64_t elt, int tag, const std::string& text);
void setTag(const vyrhost::Var& s, int64_t elt, int tag, int32_t value);
void setTag(const vyrhost::Var& s, int64_t elt, int tag, double value);

// A new heap variable holding a copy of `value`; returns its identifier.
VYR_HVID heapVar(const vyrhost::Var& value);
bool heapExists(VYR_HVID id);

// A zero-filled vector of `count` VYR_SHAPE_ENTITY structures, and its
// element k as the module's record.
vyrhost::Var entities(int64_t count);
VYR_ShapeEntity_t* entityAt(const vyrhost::Var& v, int64_t k);

// One shape of a .shp as Shapelib reads it.
struct ShapeRead {
  int type = 0;
  std::vector<double> x, y, z, m;
  std::vector<int> partStarts, partTypes;
  bool operator==(const ShapeRead&) const = default;
};
// Every shape of base.shp (empty when it cannot be opened).
std::vector<ShapeRead> readShapes(const std::string& base);

// Runs `command` with /bin/sh, standard output and error captured (each in
// a file of `scratchDir`). Returns the exit status (-1 when it did not end
// normally).
struct CommandResult {
  int status = -1;
  std::string out, err;
};
CommandResult runCommand(const std::string& command, const std::string& scratchDir);

// `s` in single quotes for /bin/sh.
std::string shellQuote(const std::string& s);

}  // namespace writingtest
