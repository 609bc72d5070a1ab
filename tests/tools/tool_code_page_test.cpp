// The code page vyr-shape reads a file's text in: the one its .cpg names,
// else the one of its .dbf's language driver id, else none; --encoding for
// files that state none or the wrong one; and `copy` keeping the source's.
// Each checked against GDAL's reading of the same file.
#include <gtest/gtest.h>
#include <iconv.h>
#include <shapefil.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "shape_file.h"
#include "text_encoding.h"
#include "tool_test_support.h"

using nlohmann::json;
using tooltest::runProgram;
using tooltest::RunResult;
using tooltest::runTool;
using tooltest::TempDir;

namespace {

// A point file whose records each hold one text of `texts` (raw bytes) in
// the field NAME, with language driver id `ldid` in the .dbf header.
std::string writeTexts(const TempDir& dir, const std::string& name,
                       const std::vector<std::string>& texts, int ldid) {
  const std::string base = dir.file(name);
  SHPHandle shp = SHPCreate(base.c_str(), SHPT_POINT);
  DBFHandle dbf = DBFCreate(base.c_str());
  EXPECT_TRUE(shp != nullptr && dbf != nullptr);
  DBFAddField(dbf, "NAME", FTString, 40, 0);
  for (size_t i = 0; i < texts.size(); ++i) {
    const double zero = 0;
    SHPObject* o = SHPCreateSimpleObject(SHPT_POINT, 1, &zero, &zero, nullptr);
    SHPWriteObject(shp, -1, o);
    SHPDestroyObject(o);
    DBFWriteStringAttribute(dbf, static_cast<int>(i), 0, texts[i].c_str());
  }
  SHPClose(shp);
  DBFClose(dbf);
  std::fstream f(base + ".dbf", std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(29);
  f.put(static_cast<char>(ldid));
  return base + ".shp";
}

int languageDriverOf(const std::string& dbf) {
  std::ifstream f(dbf, std::ios::binary);
  f.seekg(29);
  return f.get();
}

// The text property `field` of each feature of a GeoJSON text; null where
// the text is not JSON (GDAL writes bytes it cannot decode as they are).
json texts(const std::string& geojson, const std::string& field = "NAME") {
  json out = json::array();
  try {
    const json collection = json::parse(geojson);
    for (const json& f : collection["features"]) out.push_back(f["properties"][field]);
  } catch (const json::exception&) {
    return nullptr;
  }
  return out;
}

json ourTexts(const std::string& path, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"dump", path, "--geojson"};
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult r = runTool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return texts(r.out);
}

json gdalTexts(const std::string& path, const std::vector<std::string>& config = {},
               const std::string& field = "NAME") {
  std::vector<std::string> args = config;
  args.insert(args.end(), {"-f", "GeoJSON", "/vsistdout/", path});
  const RunResult r = runProgram("/usr/bin/ogr2ogr", args);
  EXPECT_EQ(r.status, 0) << r.err;
  return texts(r.out, field);
}

// The NAME text of every feature of every shapefile in `dir`, by layer
// ("" where GDAL has none), as one run of GDAL's ogrinfo reads them.
std::map<std::string, std::vector<std::string>> gdalTextsOfEveryFile(const std::string& dir) {
  const RunResult r = runProgram("/usr/bin/ogrinfo", {"-q", "-al", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream lines(r.out);
  std::string layer;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("OGRFeature(", 0) == 0) {
      layer = line.substr(11, line.find(')') - 11);
      out[layer].emplace_back();
    } else if (line.rfind("  NAME (String) = ", 0) == 0 && !layer.empty()) {
      const std::string value = line.substr(18);
      out[layer].back() = value == "(null)" ? "" : value;
    }
  }
  return out;
}

std::string encode(const std::string& utf8, const std::string& charset) {
  iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
  std::string in = utf8, out(utf8.size() * 4, '\0');
  char* src = in.data();
  char* dst = out.data();
  size_t srcLeft = in.size(), dstLeft = out.size();
  EXPECT_NE(iconv(cd, &src, &srcLeft, &dst, &dstLeft), static_cast<size_t>(-1)) << charset;
  iconv_close(cd);
  out.resize(out.size() - dstLeft);
  return out;
}

// The texts of a file as the tool reads them: in the code page it finds for
// the file, by the tool's own code, in this process (a run of the tool per
// file would take most of this test's time; the tests below run it).
std::vector<std::string> toolTexts(const std::string& path) {
  const vyrshape::TextDecoder decoder(vyrshape::fileCodePage(path));
  std::vector<std::string> out;
  DBFHandle dbf = DBFOpen(path.c_str(), "rb");
  EXPECT_NE(dbf, nullptr) << path;
  if (dbf == nullptr) return out;
  for (int i = 0; i < DBFGetRecordCount(dbf); ++i) {
    out.push_back(decoder.toUtf8(DBFReadStringAttribute(dbf, i, 0)));
  }
  DBFClose(dbf);
  return out;
}

TEST(CodePage, LanguageDriverIdsDecodeAsGdalDecodesThem) {
  // Every dBASE language driver id with a code page. The single-byte ones
  // are read with every byte from 0x80 up; GDAL drops a byte its code page
  // leaves undefined, where ours keeps it (as Latin-1): nothing is lost.
  const int singleByte[] = {1,   2,   3,   8,   10,  11,  13,  14,  15,  16,  17,  18,  20,
                            21,  22,  23,  24,  25,  26,  27,  28,  29,  31,  34,  35,  36,
                            37,  38,  55,  64,  80,  87,  88,  89,  100, 101, 102, 103, 106,
                            107, 108, 124, 134, 135, 136, 150, 200, 201, 202, 203, 204};
  // Ids GDAL knows no code page for (Mac Roman, Dutch DOS, Mac Central
  // European); ours decode all the same.
  const std::pair<int, const char*> unknownToGdal[] = {{4, "Ä"}, {9, "Ç"}, {151, "Ä"}};
  // The double-byte ones, with a text of their script.
  const struct {
    int id;
    const char* charset;
    const char* text;
  } doubleByte[] = {
      {19, "CP932", "東京都"}, {123, "CP932", "大阪"}, {77, "CP936", "北京市"},
      {122, "CP936", "上海"},  {78, "CP949", "서울"},  {121, "CP949", "부산"},
      {79, "CP950", "臺北"},   {120, "CP950", "高雄"},
  };
  TempDir dir;
  std::vector<std::string> bytes;
  for (int b = 0x80; b <= 0xFF; ++b) bytes.emplace_back(1, static_cast<char>(b));
  for (const int id : singleByte) writeTexts(dir, "ldid" + std::to_string(id), bytes, id);
  for (const auto& c : doubleByte) {
    writeTexts(dir, "ldid" + std::to_string(c.id), {encode(c.text, c.charset)}, c.id);
  }
  const auto theirs = gdalTextsOfEveryFile(dir.path().string());
  for (const int id : singleByte) {
    SCOPED_TRACE("language driver id " + std::to_string(id));
    const std::string name = "ldid" + std::to_string(id);
    const std::vector<std::string> mine = toolTexts(dir.file(name + ".shp"));
    ASSERT_EQ(mine.size(), bytes.size());
    ASSERT_EQ(theirs.count(name), 1u);
    ASSERT_EQ(theirs.at(name).size(), bytes.size());
    for (size_t k = 0; k < bytes.size(); ++k) {
      const std::string& gdalText = theirs.at(name)[k];
      std::string latin1;
      latin1 += static_cast<char>(0xC0 | (0x80 + k) >> 6);
      latin1 += static_cast<char>(0x80 | ((0x80 + k) & 0x3F));
      EXPECT_EQ(mine[k], gdalText.empty() ? latin1 : gdalText) << "byte " << std::hex << 0x80 + k;
    }
  }
  for (const auto& [id, expected] : unknownToGdal) {
    SCOPED_TRACE("language driver id " + std::to_string(id));
    EXPECT_EQ(toolTexts(writeTexts(dir, "ldid" + std::to_string(id), {"\x80"}, id)),
              std::vector<std::string>{expected});
  }
  for (const auto& c : doubleByte) {
    SCOPED_TRACE("language driver id " + std::to_string(c.id));
    const std::string name = "ldid" + std::to_string(c.id);
    EXPECT_EQ(toolTexts(dir.file(name + ".shp")), std::vector<std::string>{c.text});
    EXPECT_EQ(theirs.at(name), std::vector<std::string>{c.text});
  }
}

TEST(CodePage, Cp437FileWithoutCpgIsReadInfoSaysSoAndCopyKeepsIt) {
  TempDir dir;
  // "Café Córdoba" in CP437, language driver id 1, no .cpg.
  const std::string src = writeTexts(dir, "cp437", {"Caf\x82 C\xA2rdoba"}, 1);
  EXPECT_EQ(ourTexts(src), json::array({"Café Córdoba"}));
  EXPECT_EQ(gdalTexts(src), json::array({"Café Córdoba"}));

  RunResult r = runTool({"info", src});
  EXPECT_NE(r.out.find("Code page:   CP437 (language driver id 1 of " + dir.file("cp437.dbf")),
            std::string::npos)
      << r.out;
  r = runTool({"info", src, "--json"});
  EXPECT_EQ(json::parse(r.out)["CODE_PAGE"],
            json::parse(R"({"NAME":"CP437","SOURCE":"language driver","STATED":"LDID/1"})"));

  // The copy keeps the language driver id (Shapelib would mark it 87, read
  // as Latin-1), so GDAL reads it as it reads the source.
  r = runTool({"copy", src, dir.file("copy.shp")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(languageDriverOf(dir.file("copy.dbf")), 1);
  EXPECT_EQ(gdalTexts(dir.file("copy.shp")), json::array({"Café Córdoba"}));
  EXPECT_EQ(ourTexts(dir.file("copy.shp")), json::array({"Café Córdoba"}));

  // --encoding overrides what the file states, and labels a copy.
  EXPECT_EQ(ourTexts(src, {"--encoding", "CP850"}), json::array({"Café Córdoba"}));
  EXPECT_EQ(ourTexts(src, {"--encoding", "1252"}), json::array({"Caf‚ C¢rdoba"}));
  r = runTool({"copy", src, dir.file("relabelled.shp"), "--encoding", "1252"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(gdalTexts(dir.file("relabelled.shp")), json::array({"Caf‚ C¢rdoba"}));
  r = runTool({"info", dir.file("relabelled.shp")});
  EXPECT_NE(r.out.find("Code page:   CP1252 (" + dir.file("relabelled.cpg") + ": \"1252\")"),
            std::string::npos)
      << r.out;
}

TEST(CodePage, EncodingOptionReadsFilesThatStateNothingOrTheWrongThing) {
  // php-phpmyadmin-shapefile's capitals.shp holds DOS text and states no
  // code page: "C\xA2rdoba" is Córdoba in CP850.
  const auto files = tooltest::packageShapefiles({"php-phpmyadmin-shapefile"});
  ASSERT_EQ(files.count("capitals"), 1u) << "php-phpmyadmin-shapefile could not be fetched";
  const std::string capitals = files.at("capitals");
  const RunResult r = runTool({"dump", capitals, "--geojson", "--encoding", "850"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string field : {"WUP_AGGL", "WUP_CAPIT", "CNTRY_NAME"}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(texts(r.out, field),
              gdalTexts(capitals, {"--config", "SHAPE_ENCODING", "CP850"}, field));
  }
  EXPECT_NE(texts(r.out, "WUP_AGGL").dump().find("Córdoba"), std::string::npos);

  TempDir dir;
  // With --encoding every text is read in that code page, also bytes that
  // happen to be valid UTF-8; without it, a file's valid UTF-8 is kept as
  // UTF-8 whatever it states (files often state a code page and hold UTF-8).
  const std::string utf8 = writeTexts(dir, "utf8", {"Caf\xC3\xA9"}, 0x57);
  std::ofstream(dir.file("utf8.cpg")) << "1252";
  EXPECT_EQ(ourTexts(utf8), json::array({"Café"}));
  EXPECT_EQ(ourTexts(utf8, {"--encoding", "cp1252"}), json::array({"CafÃ©"}));
  EXPECT_EQ(gdalTexts(utf8), json::array({"CafÃ©"}));

  // An unknown code page is a usage error, before anything is read.
  for (const std::string sub : {"info", "dump", "copy"}) {
    std::vector<std::string> args = {sub, utf8};
    if (sub == "copy") args.push_back(dir.file("never.shp"));
    args.insert(args.end(), {"--encoding", "no-such-page"});
    const RunResult r = runTool(args);
    EXPECT_EQ(r.status, 64) << sub;
    EXPECT_EQ(r.out, "") << sub;
    EXPECT_NE(r.err.find("unknown code page 'no-such-page'"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("never.shp")));
}

TEST(CodePage, CopyOverAnEarlierCopyLeavesNoSideFileOfIt) {
  TempDir dir;
  const std::string first = writeTexts(dir, "first", {"caf\xE9"}, 0x57);
  std::ofstream(dir.file("first.cpg")) << "1252";
  std::ofstream(dir.file("first.prj"))
      << R"(GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",)"
         R"(SPHEROID["WGS_1984",6378137.0,298.257223563]],)"
         R"(PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]])";
  const std::string second = writeTexts(dir, "second", {"caf\x82"}, 1);
  const std::string dst = dir.file("out.shp");

  ASSERT_EQ(runTool({"copy", first, dst}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir.file("out.prj")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("out.cpg")));
  std::ofstream(dir.file("out.CPG")) << "UTF-8";  // left by another tool

  // The second source states its code page by its language driver id and
  // has no .prj: the copy has neither the first's .prj nor any .cpg.
  const RunResult r = runTool({"copy", second, dst});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* stale : {"out.prj", "out.cpg", "out.CPG", "out.PRJ"}) {
    EXPECT_FALSE(std::filesystem::exists(dir.file(stale))) << stale;
  }
  EXPECT_EQ(gdalTexts(dst), json::array({"café"}));
  EXPECT_EQ(gdalTexts(dst), gdalTexts(second));
  const RunResult info = runTool({"info", dst});
  EXPECT_NE(info.out.find("Coordinates: not stated"), std::string::npos) << info.out;
}

}  // namespace
