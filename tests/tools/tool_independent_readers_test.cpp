// What `vyr-shape info --json` and `vyr-shape dump --json --attributes` print
// for shapefiles nobody here wrote (and for the demo samples) must equal what
// pyshp reads from the same files: types, bounds, vertices, Z, M, parts, part
// types and attribute values, read sequentially and with worker threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "tool_test_support.h"

using nlohmann::json;
using tooltest::pyshpRead;
using tooltest::runTool;

namespace {

// Has pyshp read each shapefile once through compareFile, then runs the tool's info and dump in
// each mode and holds both against that one reference. compareInfo checks the file-level tables;
// compareDump walks the entities, passing geometry to compareEntity and attribute values to
// expectAttribute. Numbers must match exactly, with no tolerance. A failed ASSERT leaves only the
// comparer it stands in, so the callers go on, and the SCOPED_TRACE lines tell which file, mode,
// entity and field a failure belongs to.
bool isPointType(int t) { return t == 1 || t == 11 || t == 21; }
// Decides the vertex stride in compareEntity: three doubles per vertex for these types, two for
// the rest. Type 21 is a point with a measure but no Z, so it is absent here although isPointType
// has it.
bool isZType(int t) { return t == 11 || t == 13 || t == 15 || t == 18 || t == 31; }

// pyshp reports a measure below -1e38 (the format's "no data") and an absent
// measure as null; the module hands on what the file holds, or 0 when the
// record carries no measures.
bool sameMeasure(const json& theirs, double ours) {
  if (theirs.is_null()) return ours == 0.0 || ours < -1e38;
  return theirs.get<double>() == ours;
}

// The reading modes: the calling thread only, and four workers on every file
// of more than five entities.
struct Mode {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
const std::vector<Mode>& modes() {
  static const std::vector<Mode> m = {
      {"sequential", {"--threads", "1"}, {}},
      {"parallel", {"--threads", "4"}, {{"VYR_SHAPE_ENTITY_THRESHOLD", "5"}}},
  };
  return m;
}

// Returns null when the tool exits with an error or dies from a signal, which compareFile then
// asserts on; an ASSERT cannot be used here because the function returns a value. Text on standard
// error fails the test even when the status is 0, but the output is still parsed.
json runJson(const std::vector<std::string>& args, const Mode& mode) {
  std::vector<std::string> all = args;
  all.insert(all.end(), mode.args.begin(), mode.args.end());
  auto r = runTool(all, mode.env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  if (r.status != 0) return nullptr;
  return json::parse(r.out);
}

// Shapelib's reading of a numeric field: integer when it has no decimals and
// fewer than ten digits, else double.
int shapelibType(const json& field) {
  // A field is [name, type, width, decimals].
  const std::string t = field[1];
  if (t == "C") return 0;
  if (t == "L") return 3;
  if (t == "D") return 4;
  // Nine digits reach at most 999999999, which fits a 32-bit int, while ten may not. So width 9
  // with 0 decimals gives 1, and width 10 with 0 decimals or width 5 with 2 gives 2.
  return (field[3].get<int>() == 0 && field[2].get<int>() < 10) ? 1 : 2;
}

// The field's declared type picks the comparison, not the JSON type of the value; whatever is
// neither C nor L is compared as a number.
void expectAttribute(const json& ours, const json& theirs, const json& field) {
  const std::string t = field[1];
  if (t == "C") {
    EXPECT_EQ(ours, theirs);
  } else if (t == "L") {
    // The module hands on the stored letter.
    std::string letter = ours.get<std::string>();
    // Folds the stored letter into T, F or ?: "y" becomes T, "N" becomes F, and an empty string or
    // a blank stays ?.
    std::string norm = "?";
    if (!letter.empty() && std::string("TtYy").find(letter[0]) != std::string::npos) norm = "T";
    if (!letter.empty() && std::string("FfNn").find(letter[0]) != std::string::npos) norm = "F";
    EXPECT_EQ(norm, theirs);
  } else if (theirs.is_null()) {
    EXPECT_EQ(ours.get<double>(), 0.0);  // an empty number reads as 0
  } else {
    EXPECT_EQ(ours.get<double>(), theirs.get<double>());
  }
}

void compareInfo(const json& info, const json& py) {
  EXPECT_EQ(info["ENTITY_TYPE"], py["shapeType"]);
  EXPECT_EQ(info["N_ENTITIES"], py["numShapes"]);
  EXPECT_EQ(info["N_RECORDS"], py["numRecords"]);
  EXPECT_EQ(info["IS_OPEN"], 1);
  EXPECT_EQ(info["UPDATE"], 0);
  EXPECT_EQ(info["DBF_ONLY"], 0);
  const json& fields = py["fields"];
  // The sizes are asserted before the loop because indexing a const json array past its end is not
  // checked.
  ASSERT_EQ(info["N_ATTRIBUTES"], fields.size());
  ASSERT_EQ(info["ATTRIBUTE_NAMES"].size(), fields.size());
  ASSERT_EQ(info["ATTRIBUTE_INFO"].size(), fields.size());
  for (size_t j = 0; j < fields.size(); ++j) {
    SCOPED_TRACE(fields[j].dump());
    EXPECT_EQ(info["ATTRIBUTE_NAMES"][j], fields[j][0]);
    EXPECT_EQ(info["ATTRIBUTE_TYPES"][j], shapelibType(fields[j]));
    EXPECT_EQ(info["ATTRIBUTE_INFO"][j]["NAME"], fields[j][0]);
    EXPECT_EQ(info["ATTRIBUTE_INFO"][j]["WIDTH"], fields[j][2]);
    EXPECT_EQ(info["ATTRIBUTE_INFO"][j]["PRECISION"], fields[j][3]);
  }

  const json& shapes = py["shapes"];
  ASSERT_EQ(info["BBOX"].size(), 4 * shapes.size());
  ASSERT_EQ(info["N_VERTICES"].size(), shapes.size());
  ASSERT_EQ(info["N_PARTS"].size(), shapes.size());
  // Starts inside out, so the first shape with vertices replaces all four values.
  double ext[4] = {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()};
  bool any = false;
  for (size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE("entity " + std::to_string(i));
    const json& s = shapes[i];
    EXPECT_EQ(info["N_VERTICES"][i], s["points"].size());
    // Info counts at least one part per entity, whereas dump gives the true number: a point has 1
    // here and 0 in compareEntity.
    EXPECT_EQ(info["N_PARTS"][i], std::max<size_t>(1, s["parts"].size()));
    double box[4] = {0, 0, 0, 0};  // a null shape's box is all zeros
    if (!s["bbox"].is_null()) {
      // pyshp orders a box xmin, ymin, xmax, ymax, but BBOX holds xmin, xmax, ymin, ymax: [1, 2,
      // 5, 6] becomes {1, 5, 2, 6}.
      box[0] = s["bbox"][0], box[1] = s["bbox"][2], box[2] = s["bbox"][1], box[3] = s["bbox"][3];
    } else if (!s["points"].empty()) {
      // A shape with a point but no box of its own gets a box of zero size at that point.
      box[0] = box[1] = s["points"][0][0];
      box[2] = box[3] = s["points"][0][1];
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(info["BBOX"][4 * i + k].get<double>(), box[k]);
    // The zero box of a null shape would otherwise pull an extent of, say, 5 to 9 down to 0 to 9.
    if (!s["points"].empty()) {  // shapes without vertices do not widen the extent
      any = true;
      ext[0] = std::min(ext[0], box[0]), ext[1] = std::max(ext[1], box[1]);
      ext[2] = std::min(ext[2], box[2]), ext[3] = std::max(ext[3], box[3]);
    }
  }
  // With no vertices in the whole file, ext still holds its start values and there is nothing to
  // compare.
  if (any) {
    ASSERT_TRUE(info["CORNERS_2D"].is_array());
    for (int k = 0; k < 4; ++k) EXPECT_EQ(info["CORNERS_2D"][k].get<double>(), ext[k]) << k;
  }
}

// BOUNDS holds eight numbers, the minimum of X, Y, Z and M followed by their maximum, so b[2] and
// b[6] are the Z range.
void compareEntity(const json& e, const json& s, size_t i) {
  const int type = s["shapeType"];
  EXPECT_EQ(e["SHAPE_TYPE"], type);
  EXPECT_EQ(e["ISHAPE"], i);
  const json& pts = s["points"];
  EXPECT_EQ(e["N_VERTICES"], pts.size());
  const json& b = e["BOUNDS"];
  // A point's coordinates are expected in BOUNDS alone, with the vertex, measure and part arrays
  // null. The branch must return early, since the checks further down expect VERTICES to be filled
  // whenever there are points.
  if (isPointType(type)) {
    EXPECT_EQ(b[0].get<double>(), pts[0][0].get<double>());
    EXPECT_EQ(b[1].get<double>(), pts[0][1].get<double>());
    EXPECT_EQ(b[2].get<double>(), isZType(type) ? s["z"][0].get<double>() : 0.0);
    if (!s["m"].is_null()) {
      EXPECT_TRUE(sameMeasure(s["m"][0], b[3])) << b;
    }
    EXPECT_EQ(b[6], b[2]);
    EXPECT_EQ(b[7], b[3]);
    EXPECT_TRUE(e["VERTICES"].is_null());
    EXPECT_TRUE(e["MEASURE"].is_null());
    EXPECT_TRUE(e["PARTS"].is_null());
    EXPECT_EQ(e["N_PARTS"], 0);
    return;
  }
  if (!s["bbox"].is_null()) {
    EXPECT_EQ(b[0].get<double>(), s["bbox"][0].get<double>());
    EXPECT_EQ(b[1].get<double>(), s["bbox"][1].get<double>());
    EXPECT_EQ(b[4].get<double>(), s["bbox"][2].get<double>());
    EXPECT_EQ(b[5].get<double>(), s["bbox"][3].get<double>());
  }
  if (pts.empty()) {
    EXPECT_TRUE(e["VERTICES"].is_null());
  } else {
    // Vertices lie flat in one array: vertex 2 starts at v[6] with Z and at v[4] without.
    const size_t d = isZType(type) ? 3 : 2;
    const json& v = e["VERTICES"];
    ASSERT_EQ(v.size(), d * pts.size());
    for (size_t k = 0; k < pts.size(); ++k) {
      EXPECT_EQ(v[d * k].get<double>(), pts[k][0].get<double>()) << "vertex " << k;
      EXPECT_EQ(v[d * k + 1].get<double>(), pts[k][1].get<double>()) << "vertex " << k;
      if (d == 3) {
        EXPECT_EQ(v[d * k + 2].get<double>(), s["z"][k].get<double>()) << k;
      }
    }
    if (d == 3) {
      // The expected Z range is computed from the vertices themselves; the iterators can be
      // dereferenced because this branch has at least one point.
      const auto [lo, hi] = std::minmax_element(s["z"].begin(), s["z"].end());
      EXPECT_EQ(b[2].get<double>(), lo->get<double>());
      EXPECT_EQ(b[6].get<double>(), hi->get<double>());
    }
    const json& m = e["MEASURE"];
    const bool fileHasMeasures =
        !s["m"].is_null() &&
        std::any_of(s["m"].begin(), s["m"].end(), [](const json& x) { return !x.is_null(); });
    // Looping over a null json runs zero times, so a missing MEASURE passes as well.
    if (!fileHasMeasures) {
      // Measures are optional in the format: a record without them may come
      // with no MEASURE at all, or with one of zeros or "no data" values.
      for (const json& x : m) EXPECT_TRUE(sameMeasure(nullptr, x)) << x;
    } else {
      ASSERT_EQ(m.size(), pts.size());
      for (size_t k = 0; k < pts.size(); ++k) {
        EXPECT_TRUE(sameMeasure(s["m"][k], m[k])) << "measure " << k << ": " << m[k];
      }
    }
  }
  EXPECT_EQ(e["N_PARTS"], s["parts"].size());
  if (s["parts"].empty()) {
    EXPECT_TRUE(e["PARTS"].is_null());
  } else {
    EXPECT_EQ(e["PARTS"], s["parts"]);
  }
  if (type == 31) {
    EXPECT_EQ(e["PART_TYPES"], s["partTypes"]);
  } else {
    EXPECT_TRUE(e["PART_TYPES"].is_null());
  }
}

void compareDump(const json& dump, const json& py, const std::string& path) {
  EXPECT_EQ(dump["file"], path);
  const json& ents = dump["entities"];
  const json& shapes = py["shapes"];
  ASSERT_EQ(ents.size(), shapes.size());
  const json& fields = py["fields"];
  for (size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE("entity " + std::to_string(i));
    compareEntity(ents[i], shapes[i], i);
    const json& attrs = ents[i]["ATTRIBUTES"];
    // A file without attribute fields must give null here, not an empty object.
    if (fields.empty()) {
      EXPECT_TRUE(attrs.is_null());
      continue;
    }
    ASSERT_TRUE(attrs.is_object());
    ASSERT_EQ(attrs.size(), fields.size());
    for (size_t j = 0; j < fields.size(); ++j) {
      SCOPED_TRACE(fields[j].dump());
      // Attributes are keyed by field position, ATTRIBUTE_0 onwards, not by field name, and record
      // i belongs to shape i.
      expectAttribute(attrs["ATTRIBUTE_" + std::to_string(j)], py["records"][i][j], fields[j]);
    }
  }
}

void compareFile(const std::string& path) {
  const json py = pyshpRead(path);
  ASSERT_FALSE(py.is_null());
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    const json info = runJson({"info", path, "--json"}, mode);
    const json dump = runJson({"dump", path, "--json", "--attributes"}, mode);
    ASSERT_FALSE(info.is_null());
    ASSERT_FALSE(dump.is_null());
    compareInfo(info, py);
    compareDump(dump, py, path);
  }
}

TEST(IndependentReaders, ThirdPartyFilesCoverEveryShapeType) {
  const auto& files = tooltest::thirdPartyFiles();
  ASSERT_FALSE(files.empty()) << "the Debian packages golang-github-jonas-p-go-shp-dev and "
                                 "r-cran-sf could not be fetched";
  std::set<int> types;
  size_t goShp = 0, sf = 0;
  for (const auto& f : files) {
    const json py = pyshpRead(f.path);
    ASSERT_FALSE(py.is_null());
    types.insert(py["shapeType"].get<int>());
    (f.name.rfind("go-shp/", 0) == 0 ? goShp : sf)++;
  }
  // Pins down what the fetched files cover, so that a shape type cannot drop out of the comparison
  // test unnoticed.
  EXPECT_EQ(types, (std::set<int>{1, 3, 5, 8, 11, 13, 15, 18, 21, 23, 25, 28, 31}));
  EXPECT_EQ(goShp, 13u);
  EXPECT_EQ(sf, 6u);
}

TEST(IndependentReaders, ThirdPartyFilesReadAsPyshpReadsThem) {
  const auto& files = tooltest::thirdPartyFiles();
  // An empty list would make the loop below pass without comparing a single file.
  ASSERT_FALSE(files.empty()) << "the Debian packages could not be fetched";
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    compareFile(f.path);
  }
}

TEST(IndependentReaders, DemoSamplesReadAsPyshpReadsThem) {
  // Must outlive the comparisons, as its destructor deletes the samples.
  tooltest::TempDir dir;
  tooltest::writeSamples(dir.path());
  std::vector<std::string> paths = {dir.file("sample.shp")};
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "kinds")) {
    if (e.path().extension() == ".shp") paths.push_back(e.path().string());
  }
  std::sort(paths.begin(), paths.end());
  // sample.shp plus thirteen files under kinds.
  ASSERT_EQ(paths.size(), 14u);
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    compareFile(p);
  }
}

}  // namespace
