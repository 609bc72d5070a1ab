// entity_text.h -- one entity as the text `vyr-shape dump` writes for it:
// a record of `--json` (the entity structure's tags) or a Feature of
// `--geojson`. Each function appends to a caller's buffer and keeps no state
// between calls, so that worker threads can format entities side by side,
// each into its own buffer.
#pragma once

#include <shapefil.h>

#include <string>
#include <vector>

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
  std::string name;  // UTF-8
  int type = 0;      // Shapelib's field type: 0 text, 1 integer, 2 double, 3 logical, 4 date
  int precision = 0;
};

// Tells whether a field of a .dbf record is empty (NULL) in the file, which
// the module's values do not show for numbers (an empty number reads as 0).
// Opens its own read-only handle on first use; one per thread.
class NullProbe {
 public:
  explicit NullProbe(std::string path) : path_(std::move(path)) {}
  ~NullProbe();
  NullProbe(const NullProbe&) = delete;
  NullProbe& operator=(const NullProbe&) = delete;
  bool isNull(int record, int field);

 private:
  std::string path_;
  DBFHandle dbf_ = nullptr;
  bool opened_ = false;
};

// One entity as an RFC 7946 Feature object on one line. `fields` describe
// the attribute record of the entity, when it has one; `nulls` is asked
// about numeric values that read 0.
void appendGeoJsonFeature(std::string& out, const Entity& e, const std::vector<GeoField>& fields,
                          NullProbe& nulls);

}  // namespace vyrshape
