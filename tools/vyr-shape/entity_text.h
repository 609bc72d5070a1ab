// entity_text.h -- one entity as the text `vyr-shape dump` writes for it:
// a record of `--json` (the entity structure's tags) or a Feature of
// `--geojson`. Each function appends to a caller's buffer and keeps no state
// between calls, so that worker threads can format entities side by side,
// each into its own buffer.
#pragma once

#include <shapefil.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coordinate_system.h"
#include "shape_file.h"

namespace vyrshape {

// Appends `s` (valid UTF-8) as a quoted JSON string, escaped as nlohmann's
// serializer escapes it: quote, backslash and the control characters.
void appendJsonString(std::string& out, std::string_view s);

// One entity as a compact JSON object with the entity structure's tags, the
// bytes nlohmann::ordered_json::dump() gives for it (numbers in its form,
// "12.0" for an integral double, null for a value that is not finite).
void appendEntityJson(std::string& out, const Entity& e);

// The .dbf fields as GeoJSON properties need them.
struct GeoField {
  std::string name;  // UTF-8, unique among the fields (see uniqueFieldNames)
  int type = 0;      // Shapelib's field type: 0 text, 1 integer, 2 double, 3 logical, 4 date
  int precision = 0;
};

// The field names as property names, each one unique, made so the way GDAL
// makes them when it writes GeoJSON: the first field of a name keeps it; a
// later one becomes the name followed by 2, 3, ..., the first such name that
// is neither a field's own name nor given already. Names compare exactly
// (case matters, as in JSON).
std::vector<std::string> uniqueFieldNames(const std::vector<std::string>& names);

// Tells what a .dbf field holds where the module's value does not show it: a
// number field that is empty (NULL) in the file reads as 0, and an integer
// wider than a double holds exactly reads rounded. Opens its own read-only
// handle on first use; one per thread.
class FieldProbe {
 public:
  explicit FieldProbe(std::string path) : path_(std::move(path)) {}
  ~FieldProbe();
  FieldProbe(const FieldProbe&) = delete;
  FieldProbe& operator=(const FieldProbe&) = delete;
  bool isNull(int record, int field);
  // The field's text as a JSON integer ("-123456789012345678"), when it is
  // an optionally signed run of digits; false otherwise.
  bool integerDigits(int record, int field, std::string& digits);

 private:
  DBFHandle table();
  bool holds(int record, int field);
  std::string path_;
  DBFHandle dbf_ = nullptr;
  bool opened_ = false;
};

// What one formatting thread keeps from one GeoJSON feature to the next: its
// look at the .dbf, its transformation of the coordinates (when they are
// transformed), scratch memory, and how many geometries became null because
// a coordinate could not be transformed.
class FeatureWriter {
 public:
  // `from`: the file's coordinate system, whose coordinates are written
  // transformed to WGS 84 longitude/latitude; null to write them as they are.
  // It must outlive the writer.
  FeatureWriter(std::string path, const CoordinateSystem* from);
  // Builds the transformation now (it is otherwise built on first use), so
  // that a failure is seen before anything is written.
  void prepare();
  // Takes a copy of the transformation `other` prepared (cheaper than
  // building it). Not while `other` is in use on another thread.
  void prepareFrom(const FeatureWriter& other);
  int64_t untransformed() const { return untransformed_; }

 private:
  friend void appendGeoJsonFeature(std::string&, const Entity&, const std::vector<GeoField>&,
                                   FeatureWriter&);
  FieldProbe probe_;
  const CoordinateSystem* from_;
  std::unique_ptr<Transformer> transformer_;
  std::vector<double> coordinates_;
  std::vector<double> rings_;
  int64_t untransformed_ = 0;
};

// One entity as an RFC 7946 Feature object on one line. `fields` describe
// the attribute record of the entity, when it has one.
void appendGeoJsonFeature(std::string& out, const Entity& e, const std::vector<GeoField>& fields,
                          FeatureWriter& writer);

}  // namespace vyrshape
