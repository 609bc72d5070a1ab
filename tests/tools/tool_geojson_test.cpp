// `vyr-shape dump --geojson` read back by GDAL must give the features GDAL
// reads from the shapefile itself; every dump format gives the same bytes for
// every thread count (and `--json` the bytes nlohmann writes for each
// record).
#include <gtest/gtest.h>
#include <shapefil.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "tool_test_support.h"

using nlohmann::json;
using tooltest::runProgram;
using tooltest::RunResult;
using tooltest::runTool;
using tooltest::TempDir;

namespace {

// The shape type in a .shp header (little-endian at byte 32).
int shpType(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[36] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  return h[32] | h[33] << 8 | h[34] << 16 | h[35] << 24;
}

bool hasZ(int type) { return type == 11 || type == 13 || type == 15 || type == 18 || type == 31; }

// What GDAL reads from `path`, written out by GDAL as GeoJSON; `dim` ("XY",
// "XYZ") has GDAL drop the measures of a shapefile. A shapefile with a .prj
// has its coordinates transformed to WGS 84 longitude/latitude, as ours are.
json gdalRead(const std::string& path, const std::string& dim = "") {
  // GDAL reads a multipatch as collections of TINs and polygons, which
  // GeoJSON cannot hold: those geometries are compared as WKT instead.
  std::vector<std::string> args = {"-f", "GeoJSON", "-skipfailures", "/vsistdout/", path};
  if (!dim.empty()) args.insert(args.end(), {"-dim", dim});
  const std::filesystem::path prj = std::filesystem::path(path).replace_extension(".prj");
  if (path.size() > 4 && path.substr(path.size() - 4) == ".shp" && std::filesystem::exists(prj)) {
    args.insert(args.end(), {"-t_srs", "OGC:CRS84"});
  }
  const RunResult r = runProgram("/usr/bin/ogr2ogr", args);
  if (r.status != 0) {
    ADD_FAILURE() << "ogr2ogr could not read " << path << ": " << r.err;
    return nullptr;
  }
  return json::parse(r.out);
}

// The geometry of each feature as GDAL reads it, in WKT ("" for none).
std::vector<std::string> gdalWkt(const std::string& path) {
  const RunResult r = runProgram("/usr/bin/ogrinfo", {"-al", "-q", "-geom=ISO_WKT", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("OGRFeature", 0) == 0) {
      out.emplace_back();
    } else if (!out.empty() && line.rfind("  ", 0) == 0 && line.find(" = ") == std::string::npos &&
               line.find('(') != std::string::npos) {
      out.back() = line.substr(2);
    }
  }
  return out;
}

// The polygons of a WKT geometry, whatever collections hold them: each a list
// of rings, each ring a list of coordinate texts ("0 4 2").
json wktPolygons(const std::string& wkt) {
  std::string coord;
  std::vector<json> open = {json::array()};
  for (char c : wkt) {
    if (c == '(') {
      open.push_back(json::array());
      coord.clear();  // a keyword of a nested geometry
    } else if (c == ')' || c == ',') {
      if (!coord.empty() && coord.find_first_not_of(' ') != std::string::npos) {
        open.back().push_back(coord.substr(coord.find_first_not_of(' ')));
      }
      coord.clear();
      if (c == ')') {
        json done = std::move(open.back());
        open.pop_back();
        open.back().push_back(std::move(done));
      }
    } else if (open.size() > 1) {
      coord += c;
    }
  }
  json polygons = json::array();
  auto collect = [&](auto&& self, const json& node) -> void {
    if (!node.is_array()) return;
    const bool isPolygon =
        !node.empty() && std::all_of(node.begin(), node.end(), [](const json& r) {
          return r.is_array() && !r.empty() && r[0].is_string();
        });
    if (isPolygon) {
      polygons.push_back(node);
    } else {
      for (const json& child : node) self(self, child);
    }
  };
  collect(collect, open.front());
  return polygons;
}

// A ring equal to another, or to it read backwards: our rings run as RFC 7946
// asks, a shapefile's the other way round.
bool sameRing(const json& a, const json& b) {
  if (a == b) return true;
  json r = b;
  std::reverse(r.begin(), r.end());
  return a == r;
}

bool samePolygon(const json& a, const json& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameRing(a[i], b[i])) return false;
  }
  return true;
}

void expectSameGeometry(const json& ours, const json& theirs) {
  if (theirs.is_null() || ours.is_null()) {
    EXPECT_EQ(ours, theirs);
    return;
  }
  ASSERT_EQ(ours["type"], theirs["type"]) << ours.dump() << "\n" << theirs.dump();
  const json& a = ours["coordinates"];
  const json& b = theirs["coordinates"];
  if (ours["type"] == "Polygon") {
    EXPECT_TRUE(samePolygon(a, b)) << a.dump() << "\n" << b.dump();
  } else if (ours["type"] == "MultiPolygon") {
    ASSERT_EQ(a.size(), b.size()) << a.dump() << "\n" << b.dump();
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_TRUE(samePolygon(a[i], b[i])) << "polygon " << i << ": " << a[i].dump() << "\n"
                                           << b[i].dump();
    }
  } else {
    EXPECT_EQ(a, b);
  }
}

// GDAL keeps a logical field's letter; we write true and false, and null for
// the letter "?" (not known).
void expectSameValue(const json& ours, const json& theirs) {
  if (ours.is_null() && theirs == "?") return;
  if (ours.is_boolean() && theirs.is_string()) {
    const std::string letter = theirs.get<std::string>();
    EXPECT_EQ(ours.get<bool>(), letter.find_first_of("TtYy") == 0) << letter;
    EXPECT_TRUE(letter.find_first_of("TtYyFfNn") == 0) << letter;
  } else if (ours.is_number() && theirs.is_number()) {
    EXPECT_EQ(ours.get<double>(), theirs.get<double>());
  } else {
    EXPECT_EQ(ours, theirs);
  }
}

// Dumps `path` as GeoJSON (with the given extra arguments), checks that the
// text parses as JSON, and compares what GDAL reads from it with what GDAL
// reads from the shapefile.
void compareWithGdal(const std::string& path, const std::vector<std::string>& extra = {},
                     const std::map<std::string, std::string>& env = {}) {
  TempDir dir;
  std::vector<std::string> args = {"dump", path, "--geojson"};
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult r = runTool(args, env);
  ASSERT_EQ(r.status, 0) << r.err;
  json parsed;
  ASSERT_NO_THROW(parsed = json::parse(r.out));
  EXPECT_EQ(parsed["type"], "FeatureCollection");
  const std::string ours = dir.file("ours.geojson");
  std::ofstream(ours) << r.out;

  const json a = gdalRead(ours);
  const json b = gdalRead(path, hasZ(shpType(path)) ? "XYZ" : "XY");
  ASSERT_FALSE(a.is_null());
  ASSERT_FALSE(b.is_null());
  const json& fa = a["features"];
  const json& fb = b["features"];
  ASSERT_EQ(fa.size(), fb.size());
  std::vector<std::string> wa, wb;
  const bool multipatch = shpType(path) == 31;
  if (multipatch) {
    wa = gdalWkt(ours);
    wb = gdalWkt(path);
    ASSERT_EQ(wa.size(), fa.size());
    ASSERT_EQ(wb.size(), fb.size());
  }
  for (size_t i = 0; i < fa.size(); ++i) {
    SCOPED_TRACE("feature " + std::to_string(i));
    if (multipatch) {
      const json pa = wktPolygons(wa[i]), pb = wktPolygons(wb[i]);
      ASSERT_EQ(pa.size(), pb.size()) << wa[i] << "\n" << wb[i];
      for (size_t k = 0; k < pa.size(); ++k) {
        EXPECT_TRUE(samePolygon(pa[k], pb[k])) << wa[i] << "\n" << wb[i];
      }
    } else {
      expectSameGeometry(fa[i]["geometry"], fb[i]["geometry"]);
    }
    const json& pa = fa[i]["properties"];
    const json& pb = fb[i]["properties"];
    ASSERT_EQ(pa.size(), pb.size()) << pa.dump() << "\n" << pb.dump();
    for (auto ia = pa.begin(), ib = pb.begin(); ia != pa.end(); ++ia, ++ib) {
      SCOPED_TRACE(ib.key());
      EXPECT_EQ(ia.key(), ib.key());
      expectSameValue(ia.value(), ib.value());
    }
  }
}

// A polygon file whose one entity has rings in every arrangement the
// grouping must handle: a clockwise square A with a counter-clockwise hole, a
// clockwise square B, a counter-clockwise ring inside A that comes after B
// (a hole of A), and a counter-clockwise ring inside no clockwise ring (an
// exterior of its own). A second entity has one counter-clockwise ring only.
std::string writeRingFixture(const TempDir& dir) {
  const std::string base = dir.file("rings");
  SHPHandle shp = SHPCreate(base.c_str(), SHPT_POLYGON);
  DBFHandle dbf = DBFCreate(base.c_str());
  DBFAddField(dbf, "ID", FTInteger, 5, 0);
  auto square = [](std::vector<double>& x, std::vector<double>& y, double x0, double y0, double s,
                   bool cw) {
    const double cx[] = {x0, x0, x0 + s, x0 + s, x0};
    const double cy[] = {y0, y0 + s, y0 + s, y0, y0};  // clockwise
    for (int i = 0; i < 5; ++i) {
      x.push_back(cw ? cx[i] : cx[4 - i]);
      y.push_back(cw ? cy[i] : cy[4 - i]);
    }
  };
  std::vector<double> x, y;
  square(x, y, 0, 0, 10, true);    // A
  square(x, y, 1, 1, 2, false);    // hole of A
  square(x, y, 20, 0, 10, true);   // B
  square(x, y, 6, 6, 2, false);    // hole of A, after B
  square(x, y, 50, 50, 5, false);  // in nothing: an exterior
  const int starts[] = {0, 5, 10, 15, 20};
  SHPObject* o = SHPCreateObject(SHPT_POLYGON, -1, 5, starts, nullptr, 25, x.data(), y.data(),
                                 nullptr, nullptr);
  SHPWriteObject(shp, -1, o);
  SHPDestroyObject(o);
  x.clear(), y.clear();
  square(x, y, 0, 0, 1, false);
  o = SHPCreateObject(SHPT_POLYGON, -1, 1, starts, nullptr, 5, x.data(), y.data(), nullptr,
                      nullptr);
  SHPWriteObject(shp, -1, o);
  SHPDestroyObject(o);
  DBFWriteIntegerAttribute(dbf, 0, 0, 1);
  DBFWriteIntegerAttribute(dbf, 1, 0, 2);
  SHPClose(shp);
  DBFClose(dbf);
  return base + ".shp";
}

TEST(GeoJson, ThirdPartyFilesReadByGdalAsTheShapefilesAre) {
  const auto& files = tooltest::thirdPartyFiles();
  ASSERT_FALSE(files.empty()) << "the Debian packages could not be fetched";
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    compareWithGdal(f.path);
  }
}

TEST(GeoJson, OwnFixturesReadByGdalAsTheShapefilesAre) {
  TempDir dir;
  tooltest::writeSamples(dir.path());
  std::vector<std::string> paths = {dir.file("sample.shp"), writeRingFixture(dir),
                                    tooltest::writePolygons(dir, 300)};  // NULL fields
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "kinds")) {
    if (e.path().extension() == ".shp") paths.push_back(e.path().string());
  }
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    compareWithGdal(p);
  }
  // Read with the module's and the tool's worker threads.
  SCOPED_TRACE("parallel");
  compareWithGdal(paths[2], {"--threads", "4"}, {{"VYR_SHAPE_ENTITY_THRESHOLD", "5"}});
}

TEST(GeoJson, RingsGroupedAndTurnedAsTheFormatMeansThem) {
  TempDir dir;
  const RunResult r = runTool({"dump", writeRingFixture(dir), "--geojson"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json f = json::parse(r.out)["features"];
  ASSERT_EQ(f.size(), 2u);
  // Exteriors counter-clockwise, holes clockwise, each ring closed.
  const json expected = json::parse(R"([
    [[[0,0],[10,0],[10,10],[0,10],[0,0]], [[1,1],[1,3],[3,3],[3,1],[1,1]],
     [[6,6],[6,8],[8,8],[8,6],[6,6]]],
    [[[20,0],[30,0],[30,10],[20,10],[20,0]]],
    [[[50,50],[55,50],[55,55],[50,55],[50,50]]]])");
  EXPECT_EQ(f[0]["geometry"]["type"], "MultiPolygon");
  EXPECT_EQ(f[0]["geometry"]["coordinates"], expected);
  EXPECT_EQ(f[1]["geometry"]["type"], "Polygon");
  EXPECT_EQ(f[1]["geometry"]["coordinates"], json::parse("[[[0,0],[1,0],[1,1],[0,1],[0,0]]]"));
  EXPECT_EQ(f[1]["properties"], json::parse(R"({"ID":2})"));
}

TEST(GeoJson, PropertiesTypedByField) {
  TempDir dir;
  tooltest::writeSamples(dir.path());
  const RunResult r = runTool({"dump", dir.file("sample.shp"), "--geojson", "--index", "1,3"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto f = nlohmann::ordered_json::parse(r.out)["features"];
  ASSERT_EQ(f.size(), 2u);
  // Text, integer, wide integer, double, logical and date fields in field order.
  EXPECT_EQ(f[0]["properties"].dump(),
            R"({"NAME":"Courtyard","COUNT":8,"POPULATION":3000000000,"AREA":84.0,)"
            R"("VISITED":false,"SURVEYED":"1999-12-31"})");
  EXPECT_TRUE(f[1]["geometry"].is_null());  // the null shape
  EXPECT_TRUE(f[1]["properties"]["VISITED"].is_null());

  // Every 64th record of the generated file has all six fields empty.
  const RunResult p =
      runTool({"dump", tooltest::writePolygons(dir, 65), "--geojson", "--index", "63,64"});
  ASSERT_EQ(p.status, 0) << p.err;
  const auto g = nlohmann::ordered_json::parse(p.out)["features"];
  EXPECT_EQ(g[1]["properties"].dump(),
            R"({"NAME":null,"COUNT":null,"POP":null,"AREA":null,"FLAG":null,"SEEN":null})");
  for (const auto& [key, value] : g[0]["properties"].items()) EXPECT_FALSE(value.is_null()) << key;
}

TEST(DumpFormatting, SameBytesForEveryThreadCount) {
  TempDir dir;
  tooltest::writeSamples(dir.path());
  // Two batches of the tool (16384 entities each), read by the module's workers.
  const std::string big = tooltest::writePolygons(dir, 17000);
  const std::vector<std::vector<std::string>> formats = {
      {"--json", "--attributes"}, {"--geojson"}, {"--json"}, {"--attributes"}};
  for (const std::string& path : {big, dir.file("sample.shp"), dir.file("kinds/multipatch.shp")}) {
    // The large file (slow in sanitizer builds) in the two formats with code
    // of their own and on 8 threads; the small ones in every way.
    const std::vector<std::string> threads =
        path == big ? std::vector<std::string>{"8"} : std::vector<std::string>{"3", "8"};
    for (size_t f = 0; f < (path == big ? 2 : formats.size()); ++f) {
      const auto& format = formats[f];
      SCOPED_TRACE(path + " " + format[0]);
      std::vector<std::string> args = {"dump", path, "--threads", "1"};
      args.insert(args.end(), format.begin(), format.end());
      const RunResult one = runTool(args);
      ASSERT_EQ(one.status, 0) << one.err;
      for (const std::string& t : threads) {
        args[3] = t;
        const RunResult many = runTool(args);
        ASSERT_EQ(many.status, 0) << many.err;
        EXPECT_TRUE(many.out == one.out) << "--threads " << t << " differs from --threads 1";
      }
    }
  }
  // Each --json record holds the bytes nlohmann writes for it (the tool wrote
  // them with nlohmann before its formatting went parallel).
  const RunResult r = runTool({"dump", big, "--json", "--attributes", "--index", "0-999"});
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "{\"file\": " + json(big).dump() + ", \"entities\": [");
  int records = 0;
  while (std::getline(lines, line) && line != "]}") {
    if (!line.empty() && line.back() == ',') line.pop_back();
    EXPECT_EQ(nlohmann::ordered_json::parse(line).dump(), line);
    ++records;
  }
  EXPECT_EQ(records, 1000);
}

}  // namespace
