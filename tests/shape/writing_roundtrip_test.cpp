// Files the module writes, as other readers see them: `vyr-shape copy` of
// every third-party shapefile reads back through GDAL's ogrinfo and pyshp as
// the source does, and GDAL opens what PUTENTITY and SETATTRIBUTES write
// without a warning.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "shape_fixture.h"
#include "writing_util.h"

using shapetest::Args;
using shapetest::Kw;
using shapetest::ShapeObject;
using vyrhost::Var;
using writingtest::runCommand;
using writingtest::shellQuote;

namespace {

const std::string kTool = std::string(VYR_TEST_BINARY_DIR) + "/bin/vyr-shape";
const std::string kPyshpDump =
    std::string(VYR_TEST_SOURCE_DIR) + "/tests/shape/support/writing_pyshp_dump.py";

std::string layerName(const std::string& base) {
  return std::filesystem::path(base).filename().string();
}

// ogrinfo -al of base.shp with what names the file taken out: the open line
// and the layer name.
std::string ogrinfo(const std::string& base, const std::string& scratch, std::string* err) {
  auto r = runCommand("ogrinfo -ro -al " + shellQuote(base + ".shp"), scratch);
  EXPECT_EQ(r.status, 0) << r.err;
  if (err != nullptr) *err = r.err;
  std::stringstream in(r.out), out;
  const std::string layer = layerName(base);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("INFO: Open of", 0) == 0) continue;
    // Shapelib stamps no last-update date into the .dbf header; GDAL shows
    // the source's as metadata.
    if (line == "Metadata:" || line.rfind("  DBF_DATE_LAST_UPDATE=", 0) == 0) continue;
    for (size_t at; (at = line.find(layer)) != std::string::npos;)
      line.replace(at, layer.size(), "L");
    out << line << "\n";
  }
  return out.str();
}

// The module reads a NULL number as 0 (Shapelib's numeric readers do not
// tell NULL apart), so the copy holds 0 where the source holds NULL.
std::string numericNullAsZero(const std::string& text) {
  static const std::regex value(R"(\((Integer|Integer64|Real)\) = (\(null\)|0|0\.0*)$)",
                                std::regex::multiline);
  return std::regex_replace(text, value, "($1) = 0");
}

nlohmann::json pyshp(const std::string& base, const std::string& scratch) {
  auto r =
      runCommand("/usr/bin/python3 " + shellQuote(kPyshpDump) + " " + shellQuote(base), scratch);
  EXPECT_EQ(r.status, 0) << r.err;
  return nlohmann::json::parse(r.out.empty() ? "{}" : r.out);
}

void normalisePyshp(nlohmann::json& j) {
  // Debian's Shapelib writes multipatch shapes without their measures.
  if (j.value("shapeType", 0) == SHPT_MULTIPATCH) {
    for (auto& s : j["shapes"]) s.erase("m");
  }
  // The module reads a NULL number as 0 (see numericNullAsZero).
  const auto& fields = j["fields"];
  for (auto& record : j["records"]) {
    for (size_t f = 0; f < record.size() && f < fields.size(); ++f) {
      const std::string type = fields[f][1];
      if ((type == "N" || type == "F") && (record[f] == "None" || record[f] == "0.0")) {
        record[f] = "0";
      }
    }
  }
}

class RoundTrip : public shapetest::ShapeTest {};

TEST_F(RoundTrip, CopiesReadAsTheSourceByGdalAndPyshp) {
  const auto& files = shapetest::debianShapefiles();
  ASSERT_FALSE(files.empty()) << "the Debian packages could not be fetched";
  ASSERT_TRUE(std::filesystem::exists(kTool)) << kTool << " is not built";
  const std::string scratch = dir.path().string();
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string copy = file(layerName(f.path));
    auto r = runCommand(shellQuote(kTool) + " copy " + shellQuote(f.path) + " " + shellQuote(copy),
                        scratch);
    ASSERT_EQ(r.status, 0) << r.err;

    std::string warnings;
    const std::string theirs = ogrinfo(f.path, scratch, nullptr);
    const std::string ours = ogrinfo(copy, scratch, &warnings);
    EXPECT_EQ(warnings, "");
    EXPECT_EQ(numericNullAsZero(ours), numericNullAsZero(theirs));

    nlohmann::json a = pyshp(f.path, scratch), b = pyshp(copy, scratch);
    normalisePyshp(a);
    normalisePyshp(b);
    EXPECT_EQ(b, a);
  }
}

// Fields as GIS tools declare them for population counts and areas in
// square feet: wide numbers whose decimals the field cuts (what Shapelib
// stores of 1623819823.81 in F 19.11 is 1623819823.80999994). The copy
// stores the same texts, so both readers see the source.
TEST_F(RoundTrip, CopiesWideNumericFieldsAsTheSource) {
  ASSERT_TRUE(std::filesystem::exists(kTool)) << kTool << " is not built";
  const std::string scratch = dir.path().string();
  const std::string src = file("wide");
  using shapetest::Shape;
  using shapetest::Vertex;
  shapetest::writeShapes(
      src, SHPT_POINT,
      {Shape{{{Vertex{1, 2}}}, {}}, Shape{{{Vertex{3, 4}}}, {}}, Shape{{{Vertex{5, 6}}}, {}}});
  {
    // Written as those tools write them: Shapelib answers false for every
    // value whose decimals it cuts, and that is expected here.
    DBFHandle dbf = DBFCreate(src.c_str());
    ASSERT_NE(dbf, nullptr);
    DBFAddField(dbf, "POP2020", FTDouble, 24, 15);
    DBFAddNativeFieldType(dbf, "AREA_FT", 'F', 19, 11);
    DBFAddField(dbf, "ID", FTInteger, 10, 0);
    DBFAddField(dbf, "BIG", FTInteger, 12, 0);
    const double values[3][4] = {{1379302771.0, 1623819823.81, 1234567890, 3000000000.0},
                                 {-987654321.5, 0.25, -123456789, -4000000000.0},
                                 {0.0, 99999999.99999999, 7, 12345678901.0}};
    for (int r = 0; r < 3; ++r)
      for (int f = 0; f < 4; ++f) DBFWriteDoubleAttribute(dbf, r, f, values[r][f]);
    DBFClose(dbf);
  }
  const std::string copy = file("wide_copy");
  auto r = runCommand(
      shellQuote(kTool) + " copy " + shellQuote(src + ".shp") + " " + shellQuote(copy + ".shp"),
      scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string warnings;
  const std::string ours = ogrinfo(copy, scratch, &warnings);
  EXPECT_EQ(warnings, "");
  EXPECT_EQ(ours, ogrinfo(src, scratch, nullptr));
  EXPECT_NE(ours.find("AREA_FT (Real) = 1623819823.80999994"), std::string::npos) << ours;
  nlohmann::json a = pyshp(src, scratch), b = pyshp(copy, scratch);
  // ADDATTRIBUTE makes every double field a numeric ('N') one; pyshp names
  // the source's float ('F') field by its letter.
  for (auto& f : a["fields"])
    if (f[1] == "F") f[1] = "N";
  EXPECT_EQ(b, a);
}

TEST_F(RoundTrip, CopyOfAnIndexListAndItsRefusals) {
  const std::string src = file("src");
  shapetest::writeShapes(src, SHPT_POINT,
                         {shapetest::Shape{{{{1, 1}}}, {}}, shapetest::Shape{{{{2, 2}}}, {}},
                          shapetest::Shape{{{{3, 3}}}, {}}},
                         shapetest::Table{{{"ID", FTInteger, 4, 0}}, {{10LL}, {20LL}, {30LL}}});
  const std::string scratch = dir.path().string();
  const std::string dst = file("dst");
  auto r = runCommand(
      shellQuote(kTool) + " copy " + shellQuote(src) + " " + shellQuote(dst) + " --index 2,0,2",
      scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto shapes = writingtest::readShapes(dst);
  ASSERT_EQ(shapes.size(), 3u);
  EXPECT_EQ(shapes[0].x, std::vector<double>{3});
  EXPECT_EQ(shapes[1].x, std::vector<double>{1});
  EXPECT_EQ(shapes[2].x, std::vector<double>{3});
  // Records renumbered from 0 with the shapes.
  EXPECT_EQ(writingtest::dbfRecords(dst), (std::vector<std::string>{"30", "10", "30"}));

  // Out of range, the source as its own destination, a missing source:
  // refused with a message, nothing (more) written.
  for (const std::string& args : {shellQuote(src) + " " + shellQuote(file("x")) + " --index 3",
                                  shellQuote(src) + " " + shellQuote(src + ".shp"),
                                  shellQuote(file("missing")) + " " + shellQuote(file("y"))}) {
    SCOPED_TRACE(args);
    r = runCommand(shellQuote(kTool) + " copy " + args, scratch);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vyr-shape:"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(file("x.shp")));
  EXPECT_EQ(writingtest::readShapes(src).size(), 3u);
  EXPECT_EQ(writingtest::dbfRecords(src), (std::vector<std::string>{"10", "20", "30"}));
}

TEST_F(RoundTrip, CopiesAMultipatchFileShapelibWrote) {
  // Shapelib writes multipatch shapes without measures, so GETENTITY reads
  // none back, while PUTENTITY requires them: the copy supplies zeros.
  const std::string src = file("mp");
  shapetest::writeShapes(src, SHPT_MULTIPATCH,
                         {shapetest::Shape{{{{0, 0, 1}, {1, 0, 2}, {1, 1, 3}},
                                            {{5, 5, 0}, {6, 5, 0}, {6, 6, 1}, {5, 5, 0}}},
                                           {SHPP_TRIFAN, SHPP_OUTERRING}}},
                         shapetest::Table{{{"ID", FTInteger, 4, 0}}, {{7LL}}});
  const std::string dst = file("mp_copy");
  auto r = runCommand(shellQuote(kTool) + " copy " + shellQuote(src) + " " + shellQuote(dst),
                      dir.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("multipatch measures are not kept"), std::string::npos) << r.err;
  EXPECT_EQ(writingtest::readShapes(dst), writingtest::readShapes(src));
  EXPECT_EQ(writingtest::dbfRecords(dst), std::vector<std::string>{"7"});
}

TEST_F(RoundTrip, GdalOpensWhatTheModuleWritesWithoutWarnings) {
  const std::string scratch = dir.path().string();
  struct Case {
    int type;
    int d;
    bool measure;
  };
  for (const Case& c :
       {Case{SHPT_POINT, 2, false}, Case{SHPT_ARC, 2, false}, Case{SHPT_POLYGON, 2, false},
        Case{SHPT_MULTIPOINT, 2, false}, Case{SHPT_POINTZ, 3, true}, Case{SHPT_ARCZ, 3, true},
        Case{SHPT_POLYGONZ, 3, false}, Case{SHPT_MULTIPOINTZ, 3, true}, Case{SHPT_POINTM, 2, true},
        Case{SHPT_ARCM, 2, true}, Case{SHPT_POLYGONM, 2, true}, Case{SHPT_MULTIPOINTM, 2, true},
        Case{SHPT_MULTIPATCH, 3, true}}) {
    SCOPED_TRACE(c.type);
    const std::string base = file("w" + std::to_string(c.type));
    {
      ShapeObject obj(base, Kw().set("ENTITY_TYPE", c.type));
      ASSERT_EQ(obj.initResult(), 1);
      obj.procedure("ADDATTRIBUTE", Args().str("NAME").int32(VYR_TYP_STRING).int32(12));
      obj.procedure("ADDATTRIBUTE", Args().str("N").int32(VYR_TYP_LONG).int32(6));
      obj.procedure("ADDATTRIBUTE", Args().str("BIG").int32(VYR_TYP_LONG).int32(12));
      obj.procedure("ADDATTRIBUTE", Args().str("X").int32(VYR_TYP_DOUBLE).int32(14),
                    Kw().set("PRECISION", 4));
      obj.procedure("ADDATTRIBUTE", Args().str("WHEN"), Kw().set("DATE", 1));
      obj.procedure("ADDATTRIBUTE", Args().str("OK"), Kw().set("LOGICAL", 1));

      // A closed ring of 4 vertices (one triangle fan for multipatch).
      const std::vector<double> xy = {0, 0, 0, 1, 1, 1, 0, 0};
      std::vector<double> v;
      for (size_t i = 0; i < 4; ++i) {
        v.push_back(xy[2 * i]);
        v.push_back(xy[2 * i + 1]);
        if (c.d == 3) v.push_back(static_cast<double>(i % 3));  // closed in Z as well
      }
      std::vector<VYR_HVID> heap;
      Var ents = writingtest::entities(1);
      VYR_ShapeEntity_t* e = writingtest::entityAt(ents, 0);
      e->SHAPE_TYPE = c.type;
      e->BOUNDS[0] = 5;
      e->BOUNDS[1] = 6;
      e->BOUNDS[2] = 7;
      e->BOUNDS[3] = 8;
      e->N_VERTICES = 4;
      e->VERTICES = writingtest::heapVar(Var::doubles(v));
      if (c.measure) e->MEASURE = writingtest::heapVar(Var::doubles({1, 2, 3, 4}));
      if (c.type == SHPT_MULTIPATCH) {
        e->N_PARTS = 1;
        e->PARTS = writingtest::heapVar(Var::int32s({0}));
        e->PART_TYPES = writingtest::heapVar(Var::int32s({SHPP_TRIFAN}));
      }
      Args put;
      put.add(std::move(ents));
      obj.procedure("PUTENTITY", put);
      obj.procedure("DESTROYENTITY", put);

      Var rec = writingtest::attrStructs({VYR_TYP_STRING, VYR_TYP_LONG, VYR_TYP_DOUBLE,
                                          VYR_TYP_DOUBLE, VYR_TYP_LONG, VYR_TYP_STRING},
                                         1);
      writingtest::setTag(rec, 0, 0, std::string("first"));
      writingtest::setTag(rec, 0, 1, int32_t{42});
      writingtest::setTag(rec, 0, 2, 3000000000.0);
      writingtest::setTag(rec, 0, 3, 2.5);
      writingtest::setTag(rec, 0, 4, int32_t{20240229});
      writingtest::setTag(rec, 0, 5, std::string("T"));
      obj.procedure("SETATTRIBUTES", Args().int32(0).add(std::move(rec)));
    }
    std::string warnings;
    const std::string info = ogrinfo(base, scratch, &warnings);
    EXPECT_EQ(warnings, "");
    EXPECT_NE(info.find("Feature Count: 1"), std::string::npos) << info;
    for (const char* value :
         {"NAME (String) = first", "N (Integer) = 42", "BIG (Integer64) = 3000000000",
          "X (Real) = 2.5000", "WHEN (Date) = 2024/02/29", "OK (String) = T"}) {
      EXPECT_NE(info.find(value), std::string::npos) << value << "\n" << info;
    }
  }
}

}  // namespace
