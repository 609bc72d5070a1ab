// What `vyr-shape dump --geojson` makes of what real files carry, each rule
// checked against GDAL's reading of the same file (and pyshp's where GDAL
// rounds): coordinates transformed from the .prj's system to WGS 84, rings
// organised by containment, integers wider than a double, duplicate field
// names, and coordinates that are not finite.
#include <gtest/gtest.h>
#include <shapefil.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "tool_test_support.h"

using nlohmann::json;
using tooltest::runProgram;
using tooltest::RunResult;
using tooltest::runTool;
using tooltest::TempDir;

namespace {

json parseOrFail(const RunResult& r, const std::string& what) {
  EXPECT_EQ(r.status, 0) << what << ": " << r.err;
  try {
    return json::parse(r.out);
  } catch (const json::exception& e) {
    ADD_FAILURE() << what << " is not JSON: " << e.what();
    return nullptr;
  }
}

json ours(const std::string& path, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"dump", path, "--geojson"};
  args.insert(args.end(), extra.begin(), extra.end());
  return parseOrFail(runTool(args), "dump --geojson " + path);
}

// GDAL's GeoJSON of a shapefile, with every digit of its doubles.
json gdal(const std::string& path, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-f",          "GeoJSON", "-lco", "SIGNIFICANT_FIGURES=17",
                                   "/vsistdout/", path};
  args.insert(args.end(), extra.begin(), extra.end());
  return parseOrFail(runProgram("/usr/bin/ogr2ogr", args), "ogr2ogr " + path);
}

// The positions of a geometry, each ring in a canonical turn (ours run as RFC
// 7946 asks, GDAL's as the shapefile holds them): a list of rings or lines,
// each a list of [x, y(, z)].
std::vector<std::vector<std::vector<double>>> lines(const json& geometry) {
  std::vector<std::vector<std::vector<double>>> out;
  auto walk = [&](auto&& self, const json& node) -> void {
    if (node.is_array() && !node.empty() && node[0].is_number()) {  // one position
      out.emplace_back();
      out.back().push_back(node.get<std::vector<double>>());
      return;
    }
    if (node.is_array() && !node.empty() && node[0].is_array() && !node[0].empty() &&
        node[0][0].is_number()) {  // a line or ring
      std::vector<std::vector<double>> line;
      for (const json& p : node) line.push_back(p.get<std::vector<double>>());
      if (line.size() > 3 && line.front() == line.back() && line[1] > line[line.size() - 2]) {
        std::reverse(line.begin(), line.end());
      }
      out.push_back(std::move(line));
      return;
    }
    for (const json& child : node) self(self, child);
  };
  if (!geometry.is_null()) walk(walk, geometry["coordinates"]);
  return out;
}

// The same geometry type and positions within `tolerance`.
void expectSameGeometry(const json& a, const json& b, double tolerance) {
  ASSERT_EQ(a.is_null(), b.is_null()) << a.dump() << "\n" << b.dump();
  if (a.is_null()) return;
  ASSERT_EQ(a["type"], b["type"]);
  const auto la = lines(a), lb = lines(b);
  ASSERT_EQ(la.size(), lb.size());
  for (size_t i = 0; i < la.size(); ++i) {
    ASSERT_EQ(la[i].size(), lb[i].size()) << "line " << i;
    double worst = 0;  // the greatest difference of any coordinate of the line
    size_t at = 0;
    for (size_t k = 0; k < la[i].size(); ++k) {
      ASSERT_EQ(la[i][k].size(), lb[i][k].size());
      for (size_t d = 0; d < la[i][k].size(); ++d) {
        const double diff = std::fabs(la[i][k][d] - lb[i][k][d]);
        if (!(diff <= worst)) worst = diff, at = k;
      }
    }
    EXPECT_LE(worst, tolerance) << "line " << i << " position " << at << ": "
                                << json(la[i][at]).dump() << " against " << json(lb[i][at]).dump();
  }
}

void expectSameGeometries(const json& a, const json& b, double tolerance) {
  ASSERT_EQ(a["features"].size(), b["features"].size());
  for (size_t i = 0; i < a["features"].size(); ++i) {
    SCOPED_TRACE("feature " + std::to_string(i));
    expectSameGeometry(a["features"][i]["geometry"], b["features"][i]["geometry"], tolerance);
  }
}

const std::map<std::string, std::string>& projectedFiles() {
  static const auto files = tooltest::packageShapefiles({"r-cran-spdata", "r-cran-rgdal"});
  return files;
}

// ---------------------------------------------------------------------------
// Coordinate systems

TEST(GeoJsonCoordinates, ProjectedFilesComeOutInWgs84AsGdalTransformsThem) {
  const struct {
    const char* file;
    const char* id;  // "" when PROJ matches no EPSG system well enough
  } cases[] = {
      {"NY8_utm18", ""},                           // WGS 84 / UTM 18N with an unnamed datum
      {"boston_tracts", "EPSG:4267"},              // NAD27 longitude/latitude
      {"scot_BNG", "EPSG:27700"},                  // British National Grid
      {"kiritimati_primary_roads", "EPSG:32604"},  // lines in UTM 4N
  };
  ASSERT_FALSE(projectedFiles().empty()) << "r-cran-spdata and r-cran-rgdal could not be fetched";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(projectedFiles().count(c.file), 1u);
    const std::string path = projectedFiles().at(c.file);
    const json mine = ours(path);
    ASSERT_FALSE(mine.is_null());
    EXPECT_FALSE(mine.contains("crs"));  // RFC 7946 has none: WGS 84 it is
    // A billionth of a degree is a tenth of a millimetre.
    expectSameGeometries(mine, gdal(path, {"-t_srs", "OGC:CRS84"}), 1e-9);

    // --keep-crs: the file's own coordinates, exactly, and GDAL's name for
    // their system (GDAL writes none for a system without an identifier).
    const json kept = ours(path, {"--keep-crs"});
    const json gdalKept = gdal(path);
    expectSameGeometries(kept, gdalKept, 0);
    if (*c.id != '\0') {
      EXPECT_EQ(kept["crs"], gdalKept["crs"]);
    } else {
      EXPECT_FALSE(gdalKept.contains("crs"));
      EXPECT_EQ(kept["crs"]["type"], "link");
      EXPECT_EQ(kept["crs"]["properties"]["type"], "esriwkt");
      EXPECT_NE(kept["crs"]["properties"]["href"].get<std::string>().find("NY8_utm18.prj"),
                std::string::npos);
    }

    const json info = parseOrFail(runTool({"info", path, "--json"}), "info");
    if (*c.id != '\0') {
      EXPECT_EQ(info["CRS"]["ID"], c.id);
    } else {
      EXPECT_TRUE(info["CRS"]["ID"].is_null());
    }
    EXPECT_FALSE(info["CRS"]["NAME"].get<std::string>().empty());
    const RunResult plain = runTool({"info", path});
    EXPECT_NE(plain.out.find("Coordinates: " + info["CRS"]["NAME"].get<std::string>()),
              std::string::npos)
        << plain.out;
  }
}

// One point file with the given .prj text (none when null) and points.
std::string writePoints(const TempDir& dir, const std::string& name, const char* prj,
                        const std::vector<std::pair<double, double>>& points) {
  const std::string base = dir.file(name);
  SHPHandle shp = SHPCreate(base.c_str(), SHPT_POINT);
  DBFHandle dbf = DBFCreate(base.c_str());
  EXPECT_TRUE(shp != nullptr && dbf != nullptr);
  DBFAddField(dbf, "ID", FTInteger, 5, 0);
  for (size_t i = 0; i < points.size(); ++i) {
    SHPObject* o =
        SHPCreateSimpleObject(SHPT_POINT, 1, &points[i].first, &points[i].second, nullptr);
    SHPWriteObject(shp, -1, o);
    SHPDestroyObject(o);
    DBFWriteIntegerAttribute(dbf, static_cast<int>(i), 0, static_cast<int>(i));
  }
  SHPClose(shp);
  DBFClose(dbf);
  if (prj != nullptr) std::ofstream(base + ".prj") << prj;
  return base + ".shp";
}

TEST(GeoJsonCoordinates, WhatCannotBeTransformedIsSaid) {
  TempDir dir;
  const char* utm18 = R"(PROJCS["WGS_1984_UTM_Zone_18N",GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",)"
                      R"(SPHEROID["WGS_1984",6378137.0,298.257223563]],PRIMEM["Greenwich",0.0],)"
                      R"(UNIT["Degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],)"
                      R"(PARAMETER["False_Easting",500000.0],PARAMETER["False_Northing",0.0],)"
                      R"(PARAMETER["Central_Meridian",-75.0],PARAMETER["Scale_Factor",0.9996],)"
                      R"(PARAMETER["Latitude_Of_Origin",0.0],UNIT["Meter",1.0]])";

  // A .prj PROJ cannot read: an error that names it, nothing written;
  // --keep-crs writes the coordinates as they are, with a warning.
  const std::string garbled = writePoints(dir, "garbled", "PROJCS[\"no such thing", {{1, 2}});
  RunResult r = runTool({"dump", garbled, "--geojson"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("garbled.prj"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--keep-crs"), std::string::npos) << r.err;
  r = runTool({"dump", garbled, "--geojson", "--keep-crs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
  const json kept = json::parse(r.out);
  EXPECT_FALSE(kept.contains("crs"));
  EXPECT_EQ(kept["features"][0]["geometry"]["coordinates"], json::parse("[1,2]"));
  r = runTool({"info", garbled});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Coordinates: not readable (" + dir.file("garbled.prj")), std::string::npos)
      << r.out;
  // --keep-crs only goes with --geojson.
  EXPECT_NE(runTool({"dump", garbled, "--keep-crs"}).status, 0);

  // An empty .prj states nothing: coordinates as they are, no error.
  r = runTool({"dump", writePoints(dir, "empty", "\n", {{1, 2}}), "--geojson"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // A point PROJ cannot take back from the projection: its geometry is null,
  // the feature stays, the others are transformed, and a warning counts it.
  const std::string far = writePoints(dir, "far", utm18, {{1e30, 1e30}, {421840.39, 4662874.47}});
  r = runTool({"dump", far, "--geojson"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: 1 entities have coordinates that PROJ cannot transform"),
            std::string::npos)
      << r.err;
  const json f = json::parse(r.out)["features"];
  ASSERT_EQ(f.size(), 2u);
  EXPECT_TRUE(f[0]["geometry"].is_null());
  const json g = gdal(far, {"-t_srs", "OGC:CRS84", "-where", "ID = 1"});
  ASSERT_EQ(g["features"].size(), 1u);
  expectSameGeometry(f[1]["geometry"], g["features"][0]["geometry"], 1e-9);

  // Longitude/latitude in WGS 84 already: the file's bytes stay exact.
  const char* wgs84 =
      R"(GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,)"
      R"(298.257223563]],PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]])";
  r = runTool({"dump", writePoints(dir, "ll", wgs84, {{0.1 + 0.2, 1e-300}}), "--geojson"});
  EXPECT_NE(r.out.find("[0.30000000000000004,1e-300]"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// Rings

using Ring = std::vector<std::pair<double, double>>;

// A square, clockwise (as the format's exteriors run) or counter-clockwise.
Ring square(double x0, double y0, double s, bool clockwise) {
  Ring r = {{x0, y0}, {x0, y0 + s}, {x0 + s, y0 + s}, {x0 + s, y0}, {x0, y0}};
  if (!clockwise) std::reverse(r.begin(), r.end());
  return r;
}

struct Measure {
  int valid = -1;
  double area = 0;
  int parts = 0;
};

// Validity, area and polygon count of each feature of `path` as GDAL's
// SQLite dialect (with SpatiaLite) measures them.
std::vector<Measure> measure(const std::string& path) {
  const std::string layer = std::filesystem::path(path).stem().string();
  const RunResult r =
      runProgram("/usr/bin/ogrinfo", {"-q", "-dialect", "SQLite", "-sql",
                                      "SELECT ST_IsValid(geometry) AS v, ST_Area(geometry) AS a, "
                                      "ST_NumGeometries(geometry) AS n FROM \"" +
                                          layer + "\"",
                                      path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Measure> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string value = line.substr(eq + 3);
    if (line.find("  v (") == 0) {
      out.emplace_back();
      out.back().valid = std::stoi(value);
    } else if (line.find("  a (") == 0 && !out.empty()) {
      out.back().area = std::stod(value);
    } else if (line.find("  n (") == 0 && !out.empty()) {
      out.back().parts = std::stoi(value);
    }
  }
  return out;
}

TEST(GeoJsonRings, HolesGoWithTheRingsThatHoldThem) {
  const struct {
    const char* name;
    std::vector<Ring> rings;
    // True: GDAL's reading is valid, or no valid polygon can be made, and
    // ours is the same. False: GDAL's is not valid while a valid one can be
    // made, and ours is that one, with `area`.
    bool asGdal;
    double area;
  } cases[] = {
      {"hole before its shell", {square(2, 2, 2, false), square(0, 0, 10, true)}, true, 96},
      {"island in a lake",
       {square(0, 0, 10, true), square(1, 1, 8, false), square(3, 3, 2, true)},
       true,
       40},
      {"island listed first",
       {square(3, 3, 2, true), square(1, 1, 8, false), square(0, 0, 10, true)},
       true,
       40},
      {"two shells, holes crosswise",
       {square(0, 0, 10, true), square(20, 0, 10, true), square(22, 2, 2, false),
        square(2, 2, 2, false)},
       true,
       192},
      {"hole turned like a shell", {square(0, 0, 10, true), square(2, 2, 2, true)}, false, 96},
      {"every ring turned", {square(0, 0, 10, false), square(2, 2, 2, true)}, false, 96},
      {"ring inside a hole, turned as a hole",
       {square(0, 0, 10, true), square(2, 2, 2, false), square(2.5, 2.5, 1, false)},
       false,
       97},
      // No valid polygon: two shells that overlap, a hole across its shell's
      // boundary, a ring without area.
      {"overlapping shells", {square(0, 0, 10, true), square(5, 5, 8, true)}, true, 0},
      {"hole crossing its shell", {square(0, 0, 10, true), square(8, 8, 4, false)}, true, 0},
      {"ring without area", {square(0, 0, 10, true), Ring(4, {1, 1})}, true, 0},
  };
  TempDir dir;
  const std::string base = dir.file("rings");
  SHPHandle shp = SHPCreate(base.c_str(), SHPT_POLYGON);
  DBFHandle dbf = DBFCreate(base.c_str());
  ASSERT_TRUE(shp != nullptr && dbf != nullptr);
  DBFAddField(dbf, "ID", FTInteger, 5, 0);
  int record = 0;
  for (const auto& c : cases) {
    std::vector<double> x, y;
    std::vector<int> starts;
    for (const Ring& r : c.rings) {
      starts.push_back(static_cast<int>(x.size()));
      for (const auto& [px, py] : r) x.push_back(px), y.push_back(py);
    }
    SHPObject* o =
        SHPCreateObject(SHPT_POLYGON, -1, static_cast<int>(starts.size()), starts.data(), nullptr,
                        static_cast<int>(x.size()), x.data(), y.data(), nullptr, nullptr);
    SHPWriteObject(shp, -1, o);
    SHPDestroyObject(o);
    DBFWriteIntegerAttribute(dbf, record, 0, record + 1);
    ++record;
  }
  SHPClose(shp);
  DBFClose(dbf);

  const RunResult r = runTool({"dump", base + ".shp", "--geojson"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ofstream(dir.file("ours.geojson")) << r.out;
  const std::vector<Measure> mine = measure(dir.file("ours.geojson"));
  const std::vector<Measure> theirs = measure(base + ".shp");
  const json features = json::parse(r.out)["features"];
  ASSERT_EQ(mine.size(), std::size(cases));
  ASSERT_EQ(theirs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.asGdal) {
      EXPECT_EQ(mine[i].valid, theirs[i].valid);
      EXPECT_EQ(mine[i].area, theirs[i].area);
      EXPECT_EQ(mine[i].parts, theirs[i].parts);
    } else {
      EXPECT_EQ(theirs[i].valid, 0);
      EXPECT_EQ(mine[i].valid, 1);
      EXPECT_EQ(mine[i].area, c.area);
    }
    // Exteriors counter-clockwise, holes clockwise, as RFC 7946 asks.
    const json& g = features[i]["geometry"];
    const json polygons =
        g["type"] == "Polygon" ? json::array({g["coordinates"]}) : g["coordinates"];
    for (const json& polygon : polygons) {
      for (size_t k = 0; k < polygon.size(); ++k) {
        double area = 0;
        for (size_t p = 0; p + 1 < polygon[k].size(); ++p) {
          area += polygon[k][p][0].get<double>() * polygon[k][p + 1][1].get<double>() -
                  polygon[k][p + 1][0].get<double>() * polygon[k][p][1].get<double>();
        }
        if (area != 0) {
          EXPECT_EQ(area > 0, k == 0) << polygon.dump();
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Values and names

TEST(GeoJsonValues, IntegersWiderThanADoubleAreWrittenFromTheirDigits) {
  TempDir dir;
  const std::string base = dir.file("wide");
  DBFHandle dbf = DBFCreate(base.c_str());
  SHPHandle shp = SHPCreate(base.c_str(), SHPT_POINT);
  ASSERT_TRUE(dbf != nullptr && shp != nullptr);
  // N(18,0) GDAL reads as a 64-bit integer; wider ones it rounds to a double,
  // pyshp reads them exactly.
  DBFAddField(dbf, "N18", FTDouble, 18, 0);
  DBFAddField(dbf, "N20", FTDouble, 20, 0);
  DBFAddField(dbf, "N19", FTDouble, 19, 0);
  const char* rows[][3] = {
      {"123456789012345678", "12345678901234567890", "-9007199254740993"},
      {"9007199254740993", "00000000000000000042", "+9007199254740995"},
      {"-123456789012345678", "", "-0000000000000000001"},
  };
  for (int i = 0; i < 3; ++i) {
    const double zero = 0;
    SHPObject* o = SHPCreateSimpleObject(SHPT_POINT, 1, &zero, &zero, nullptr);
    SHPWriteObject(shp, -1, o);
    SHPDestroyObject(o);
    for (int j = 0; j < 3; ++j) {
      if (*rows[i][j] == '\0') {
        DBFWriteNULLAttribute(dbf, i, j);
      } else {
        std::string text = rows[i][j];  // as stored: the field's own digits
        DBFWriteAttributeDirectly(dbf, i, j, text.data());
      }
    }
  }
  DBFClose(dbf);
  SHPClose(shp);

  const json mine = ours(base + ".shp");
  const json theirs = gdal(base + ".shp");
  const json py = tooltest::pyshpRead(base + ".shp");
  ASSERT_FALSE(mine.is_null() || theirs.is_null() || py.is_null());
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const json& p = mine["features"][i]["properties"];
    EXPECT_EQ(p["N18"], theirs["features"][i]["properties"]["N18"]);
    EXPECT_TRUE(p["N18"].is_number_integer());
    EXPECT_EQ(p["N20"], py["records"][i][1]);
    EXPECT_EQ(p["N19"], py["records"][i][2]);
  }
  // The digits, not a double's nearest: ...993 stays ...993.
  EXPECT_EQ(mine["features"][0]["properties"]["N19"].get<int64_t>(), -9007199254740993);
  EXPECT_EQ(mine["features"][0]["properties"]["N20"].get<uint64_t>(), 12345678901234567890u);
}

TEST(GeoJsonValues, DuplicateFieldNamesAreMadeUniqueAsGdalMakesThem) {
  TempDir dir;
  const std::string base = dir.file("names");
  DBFHandle dbf = DBFCreate(base.c_str());
  SHPHandle shp = SHPCreate(base.c_str(), SHPT_POINT);
  ASSERT_TRUE(dbf != nullptr && shp != nullptr);
  const std::vector<std::string> names = {"NAME", "NAME", "name", "NAME2", "NAME", "", ""};
  for (const std::string& n : names) DBFAddField(dbf, n.c_str(), FTString, 4, 0);
  const double zero = 0;
  SHPObject* o = SHPCreateSimpleObject(SHPT_POINT, 1, &zero, &zero, nullptr);
  SHPWriteObject(shp, -1, o);
  SHPDestroyObject(o);
  for (size_t j = 0; j < names.size(); ++j) {
    DBFWriteStringAttribute(dbf, 0, static_cast<int>(j), std::to_string(j).c_str());
  }
  DBFClose(dbf);
  SHPClose(shp);

  const RunResult r = runTool({"dump", base + ".shp", "--geojson"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto mine = nlohmann::ordered_json::parse(r.out)["features"][0]["properties"];
  const RunResult g =
      runProgram("/usr/bin/ogr2ogr", {"-f", "GeoJSON", "/vsistdout/", base + ".shp"});
  ASSERT_EQ(g.status, 0) << g.err;
  const auto theirs = nlohmann::ordered_json::parse(g.out)["features"][0]["properties"];
  EXPECT_EQ(mine.dump(), theirs.dump());
  EXPECT_EQ(mine.size(), names.size());  // every value kept
}

TEST(GeoJsonValues, ANonFiniteCoordinateMakesTheGeometryNullForEveryShapeType) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    int type;
    std::vector<double> x, y, z;
  } cases[] = {
      {SHPT_POINT, {nan}, {1}, {}},
      {SHPT_POINTZ, {1}, {1}, {inf}},
      {SHPT_MULTIPOINT, {1, 2}, {1, -inf}, {}},
      {SHPT_ARC, {1, 2}, {1, nan}, {}},
      {SHPT_ARCZ, {1, 2}, {1, 2}, {0, nan}},
      {SHPT_POLYGON, {0, 0, nan, 10, 0}, {0, 10, 10, 0, 0}, {}},
      {SHPT_POLYGONZ, {0, 0, 10, 10, 0}, {0, 10, 10, 0, 0}, {0, 0, inf, 0, 0}},
      {SHPT_MULTIPATCH, {0, 0, 1}, {0, 1, nan}, {0, 0, 0}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE("shape type " + std::to_string(c.type));
    const std::string base = dir.file("type" + std::to_string(c.type));
    SHPHandle shp = SHPCreate(base.c_str(), c.type);
    DBFHandle dbf = DBFCreate(base.c_str());
    ASSERT_TRUE(shp != nullptr && dbf != nullptr);
    DBFAddField(dbf, "ID", FTInteger, 5, 0);
    // The entity with the bad coordinate, and the same with finite ones.
    for (int k = 0; k < 2; ++k) {
      auto fix = [k](std::vector<double> v) {
        for (double& d : v) d = k == 1 && !std::isfinite(d) ? 5 : d;
        return v;
      };
      std::vector<double> x = fix(c.x), y = fix(c.y), z = fix(c.z);
      const int start = 0, partType = SHPP_TRIFAN;
      SHPObject* o = SHPCreateObject(c.type, -1, c.type == SHPT_MULTIPATCH ? 1 : 0, &start,
                                     c.type == SHPT_MULTIPATCH ? &partType : nullptr,
                                     static_cast<int>(x.size()), x.data(), y.data(),
                                     z.empty() ? nullptr : z.data(), nullptr);
      SHPWriteObject(shp, -1, o);
      SHPDestroyObject(o);
      DBFWriteIntegerAttribute(dbf, k, 0, k);
    }
    SHPClose(shp);
    DBFClose(dbf);
    const json mine = ours(base + ".shp");
    ASSERT_FALSE(mine.is_null());
    ASSERT_EQ(mine["features"].size(), 2u);
    EXPECT_TRUE(mine["features"][0]["geometry"].is_null()) << mine["features"][0].dump();
    EXPECT_FALSE(mine["features"][1]["geometry"].is_null());
    // GDAL, which reads a multipatch as collections GeoJSON cannot hold,
    // makes the same of the others.
    if (c.type != SHPT_MULTIPATCH) {
      const json theirs = gdal(base + ".shp", {"-dim", "XYZ"});
      EXPECT_TRUE(theirs["features"][0]["geometry"].is_null()) << theirs.dump();
    }
  }
}

}  // namespace
