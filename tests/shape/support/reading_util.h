// reading_util.h -- what the reading tests need beyond the shared fixture:
// GETPROPERTY results, entity vectors and attribute records turned into
// plain values that compare with ==, the heap variables of a GETENTITY
// result freed again, and .shp records damaged in place.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "shape_fixture.h"

namespace readingtest {

// Values of one output keyword after GETPROPERTY: the type, the numbers (as
// doubles) or texts, and whether the caller's variable was written at all.
struct PropertyValue {
  bool stored = false;  // false: the variable is still undefined
  int type = 0;
  uint8_t flags = 0;  // the runtime's; not compared
  std::vector<double> numbers;
  std::vector<std::string> texts;
  bool operator==(const PropertyValue& o) const {
    return stored == o.stored && type == o.type && numbers == o.numbers && texts == o.texts;
  }
};
void PrintTo(const PropertyValue& v, std::ostream* os);

// Calls GETPROPERTY with every keyword of `names` as an output keyword and
// returns what each one received. `raised` receives the raised message's
// name ("" for none); the values stored before the raise are returned too.
std::map<std::string, PropertyValue> getProperties(shapetest::ShapeObject& obj,
                                                   const std::vector<std::string>& names,
                                                   std::string* raised = nullptr);

// The rows of a vector of attribute structures, one string per element:
// "TAG=value" joined by '|'; doubles with %.17g, strings in quotes.
std::vector<std::string> attributeRows(const VYR_VARIABLE* structVector);

// One entity record with everything its heap variables hold.
struct EntityValue {
  int shapeType = 0;
  int ishape = 0;
  std::vector<double> bounds;  // 8 values
  int nVertices = 0;
  std::vector<int64_t> vertexDims;  // empty when VERTICES is 0
  std::vector<double> vertices;
  std::optional<std::vector<double>> measure;
  int nParts = 0;
  std::optional<std::vector<int>> parts;
  std::optional<std::vector<int>> partTypes;
  std::optional<std::string> attributes;  // the one attribute row, when set
  bool operator==(const EntityValue&) const = default;
};
void PrintTo(const EntityValue& v, std::ostream* os);

// Every record of a GETENTITY result, read through its heap variables.
std::vector<EntityValue> entityValues(const vyrhost::Var& result);
// The heap identifiers a GETENTITY result names (0s left out).
std::vector<VYR_HVID> heapIds(const vyrhost::Var& result);
// Frees the heap variables a GETENTITY result names, as DESTROYENTITY would.
void freeEntityHeap(const vyrhost::Var& result);

// Overwrites `bytes.size()` bytes at `offset` within the content of record
// `record` of base.shp (offset 0 is the shape type; for arcs and polygons
// the box follows at 4, nParts at 36, nPoints at 40), locating the record
// through base.shx.
void patchRecord(const std::string& base, int record, int offset, const std::string& bytes);
void patchRecordDouble(const std::string& base, int record, int offset, double value);
void patchRecordInt(const std::string& base, int record, int offset, int32_t value);

// Overwrites 8 bytes at absolute `offset` of `path` with `value`.
void patchFileDouble(const std::string& path, long offset, double value);
// Sets one value of the header extent in both base.shp and base.shx (the
// library reads it from the index): 0 XMin, 1 YMin, 2 XMax, 3 YMax.
void patchHeaderExtent(const std::string& base, int which, double value);

// A polygon of `parts` square rings of side `size`, the first at (x, y).
shapetest::Shape squares(double x, double y, double size, int parts);

// Writes base.shp/.shx/.dbf with `count` polygons: entity i is squares(i,
// -i, 1, 1 + i % 2), its record NAME = namePrefix + i (a field of
// `nameWidth` characters) and ID = i.
void writeNumberedPolygons(const std::string& base, int count, const std::string& namePrefix,
                           int nameWidth);

}  // namespace readingtest
