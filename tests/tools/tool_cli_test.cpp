// The command line of vyr-shape: help, exit statuses, the JSON contract,
// numbers that read back exactly, and valid UTF-8 whatever the file holds.
#include <gtest/gtest.h>
#include <shapefil.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "text_encoding.h"
#include "tool_test_support.h"

using nlohmann::json;
using tooltest::runTool;
using tooltest::TempDir;

namespace {

// Writes an arc M file of one entity with the given vertices and measures,
// and a .dbf with one text field holding `text` (raw bytes).
void writeArcM(const std::string& base, const std::vector<double>& x, const std::vector<double>& y,
               const std::vector<double>& m, const std::string& fieldName,
               const std::string& text) {
  // The ASSERT macros only compile in a function returning void, so this helper returns nothing
  // and its files are found again through base.
  SHPHandle shp = SHPCreate(base.c_str(), SHPT_ARCM);
  ASSERT_NE(shp, nullptr);
  // The vertex count comes from x alone, so y and m must be at least as long. Passing zero parts
  // makes Shapelib treat an arc as one part starting at vertex 0.
  SHPObject* o = SHPCreateObject(SHPT_ARCM, -1, 0, nullptr, nullptr, static_cast<int>(x.size()),
                                 x.data(), y.data(), nullptr, m.data());
  ASSERT_NE(o, nullptr);
  // Entity number -1 makes Shapelib append, so the arc becomes entity 0 and pairs with record 0 of
  // the table written below.
  SHPWriteObject(shp, -1, o);
  SHPDestroyObject(o);
  SHPClose(shp);
  DBFHandle dbf = DBFCreate(base.c_str());
  ASSERT_NE(dbf, nullptr);
  DBFAddField(dbf, fieldName.c_str(), FTString, 40, 0);
  // Writing record 0 of a table without records creates it. The bytes go in unconverted, which
  // lets a test store text in a code page of its choice; text beyond the field's 40 bytes would be
  // cut.
  DBFWriteStringAttribute(dbf, 0, 0, text.c_str());
  DBFClose(dbf);
}

// Googletest builds a new fixture for each test, so each one starts with its own directory and a
// fresh sample. The tests rely on the sample's contents: four entities numbered 0 to 3, the last a
// null shape, and six attribute fields.
class ToolCli : public ::testing::Test {
 protected:
  void SetUp() override { tooltest::writeSamples(dir.path()); }
  std::string sample() const { return dir.file("sample.shp"); }
  TempDir dir;
};

TEST_F(ToolCli, HelpOnEveryCommand) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"info", "--help"}, {"dump", "--help"}}) {
    auto r = runTool(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
    // The bare --help is held to the usage text alone; --threads is looked for only in the help of
    // the subcommands.
    if (args.size() > 1) {
      EXPECT_NE(r.out.find("--threads"), std::string::npos) << r.out;
    }
  }
  auto r = runTool({"dump", "--help"});
  for (const char* opt : {"--index", "--attributes", "--json", "--threads"}) {
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
  }
}

// The statuses told apart here are 0 for success, 1 for input that cannot be used or is
// incomplete, 2 for an error the module raised while reading, and 64 for a malformed command line.
TEST_F(ToolCli, ExitStatusTellsWhatWentWrong) {
  // A copy of the sample whose .shp is cut inside the second record: the
  // module cannot read that entity and raises.
  for (const char* ext : {".shx", ".dbf"}) {
    // The index and the table are copied whole, so the index still points to records that lie past
    // the end of the shortened .shp.
    std::filesystem::copy_file(dir.file(std::string("sample") + ext),
                               dir.file(std::string("cut") + ext));
  }
  {
    std::ifstream in(dir.file("sample.shp"), std::ios::binary);
    // The empty braces stand for the end-of-stream iterator, so the whole file is read.
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The temporary stream is closed at the end of this statement, which puts the bytes on disk
    // before the tool runs. Of the 300 bytes the first 100 are the fixed .shp header, leaving 200
    // for records.
    std::ofstream(dir.file("cut.shp"), std::ios::binary) << bytes.substr(0, 300);
  }
  // Copies of the sample with one part replaced: a FIFO (whose open would
  // wait for a writer), a .dbf cut inside its second record, an empty .dbf.
  const auto variant = [&](const std::string& name) {
    // All three parts are copied under the new name, and the caller then spoils just one of them,
    // so a failure can be put down to that part.
    for (const char* ext : {".shp", ".shx", ".dbf"}) {
      std::filesystem::copy_file(dir.file(std::string("sample") + ext), dir.file(name + ext));
    }
    return dir.file(name + ".shp");
  };
  for (const char* ext : {"shp", "shx", "dbf"}) {
    const std::string name = std::string("fifo_") + ext;
    variant(name);
    // mkfifo fails on a path that already exists, so the regular copy has to go first.
    std::filesystem::remove(dir.file(name + "." + ext));
    ASSERT_EQ(mkfifo(dir.file(name + "." + ext).c_str(), 0600), 0);
  }
  const std::string shortDbf = variant("short_dbf");
  {
    DBFHandle dbf = DBFOpen(shortDbf.c_str(), "rb");
    ASSERT_NE(dbf, nullptr);
    // Both lengths are read from the open handle because they depend on the sample's fields, and
    // they must be taken before DBFClose frees it.
    const int headerLength = dbf->nHeaderLength;
    const int recordLength = dbf->nRecordLength;
    DBFClose(dbf);
    // What stays is the header, record 0 and five bytes of record 1. The header still announces
    // four records, hence the expected warning that it lists 4 but holds 1.
    std::filesystem::resize_file(dir.file("short_dbf.dbf"), headerLength + recordLength + 5);
  }
  const std::string emptyDbf = variant("empty_dbf");
  std::filesystem::resize_file(dir.file("empty_dbf.dbf"), 0);
  // The err text is searched for as a substring, so an empty one matches any output and demands
  // nothing. Set prints only for a case that ends with status 1 and still writes to standard
  // output.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;      // expected in standard error
    bool prints = false;  // status 1 with output: what the headers say, shown
  } cases[] = {
      {{"info", sample()}, 0, ""},
      {{"info", dir.file("missing.shp")}, 1, "cannot open"},
      {{"dump", dir.file("missing.shp"), "--json"}, 1, "cannot open"},
      {{"dump", sample(), "--index", "4"}, 1, "out of range"},
      {{"dump", sample(), "--index", "-1"}, 1, "out of range"},
      // A malformed option value is a usage error, found before any file is read.
      {{"dump", dir.file("missing.shp"), "--index", "1,x"}, 64, "--index: 'x' is not a number"},
      {{"copy", sample(), dir.file("c.shp"), "--index", "3-1"}, 64, "empty range"},
      {{"dump", sample(), "--threads", "0"}, 64, "--threads"},
      {{"dump", dir.file("cut.shp"), "--json"}, 2, "Error reading entity."},
      {{"info", dir.file("cut.shp"), "--json"}, 2, "Error reading entity."},
      {{"frobnicate", sample()}, 64, "vyr-shape: unknown subcommand 'frobnicate'"},
      {{"--frobnicate"}, 64, "vyr-shape: unknown option '--frobnicate'"},
      {{}, 64, "A subcommand is required"},
      {{"info"}, 64, "FILE is required"},
      // Parts that are not regular files are refused at once.
      {{"info", dir.file("fifo_shp.shp")},
       1,
       "cannot open the shapefile " + dir.file("fifo_shp.shp") + ": " + dir.file("fifo_shp.shp") +
           ": not a regular file"},
      {{"dump", dir.file("fifo_shx.shp")}, 1, "fifo_shx.shx: not a regular file"},
      {{"info", dir.file("fifo_dbf.shp")},
       0,
       "vyr-shape: warning: cannot read " + dir.file("fifo_dbf.dbf") + ": not a regular file"},
      {{"dump", dir.file("fifo_dbf.shp"), "--attributes"},
       1,
       "warning: cannot read " + dir.file("fifo_dbf.dbf") + ": not a regular file"},
      {{"copy", dir.file("fifo_dbf.shp"), dir.file("fifo_copy.shp")},
       1,
       "fifo_dbf.dbf: not a regular file"},
      // A .dbf Shapelib cannot open, and one cut inside its records.
      {{"dump", emptyDbf, "--attributes"}, 1, "warning: cannot read " + dir.file("empty_dbf.dbf")},
      // GeoJSON's properties are the attribute records.
      {{"dump", emptyDbf, "--geojson"}, 1, "warning: cannot read " + dir.file("empty_dbf.dbf")},
      {{"dump", emptyDbf}, 0, "warning: cannot read " + dir.file("empty_dbf.dbf")},
      {{"dump", shortDbf, "--attributes", "--json"},
       2,
       "vyr-shape: VYRFFSHAPE::GETENTITY: Error reading entity. (Shapelib: fread("},
      {{"dump", shortDbf, "--json"},
       1,
       "warning: " + dir.file("short_dbf.dbf") + " lists 4 records in its header but holds 1",
       true},
      {{"copy", shortDbf, dir.file("short_copy.shp")}, 2, "Error reading entity. (Shapelib: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Under a time limit: an open that blocks fails here instead of hanging.
    std::vector<std::string> args{"10", VYR_SHAPE_TOOL};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // timeout passes on the tool's own exit status, but answers 124 when the ten seconds run out.
    // No case expects 124, so a blocked open shows up as a wrong status.
    auto r = tooltest::runProgram("/usr/bin/timeout", args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Status 2 is left out of this check: the error arises while entities are being read, and the
    // test makes no demand on what was printed by then.
    if ((c.status == 1 && !c.prints) || c.status == 64) {
      EXPECT_EQ(r.out, "");  // bad input or command line: nothing printed
    }
    if (c.status <= 2) {
      // Only the tool's own lines: Shapelib prints nothing of its own.
      std::istringstream lines(r.err);
      for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 looks only at the start of the line, so it gives 0 for a line with
        // the prefix and npos for one without.
        EXPECT_EQ(line.rfind("vyr-shape: ", 0), 0u) << line;
      }
    }
  }
  // The copy whose .dbf is a FIFO must be refused before the destination is created, not after its
  // shapes are written.
  EXPECT_FALSE(std::filesystem::exists(dir.file("fifo_copy.shp")));
}

TEST_F(ToolCli, InfoJsonHasTheFifteenPropertiesAndPlainFormSummarises) {
  // The fifteen properties, then the tool's own look at the file: its code
  // page and coordinate system.
  auto r = runTool({"info", sample(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // This type sorts its keys by name, which would put CODE_PAGE between BBOX and CORNERS_2D, so it
  // serves for looking up values while the key order is checked on a second parse.
  const json j = json::parse(r.out);
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(r.out);  // keeps the printed key order
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ATTRIBUTE_INFO", "ATTRIBUTE_NAMES", "ATTRIBUTE_TYPES",
                                      "BBOX", "CORNERS_2D", "DBF_ONLY", "ENTITY_TYPE", "FILENAME",
                                      "IS_OPEN", "N_ATTRIBUTES", "N_ENTITIES", "N_PARTS",
                                      "N_RECORDS", "N_VERTICES", "UPDATE", "CODE_PAGE", "CRS"}));
  EXPECT_EQ(j["FILENAME"], sample());
  // The order is lowest x, highest x, lowest y, highest y, as the plain form below shows it. The
  // JSON library compares numbers by value, so 0 equals 0.0 here.
  EXPECT_EQ(j["CORNERS_2D"], json::parse("[0, 46.5, 0, 10]"));  // the null shape adds nothing
  EXPECT_EQ(j["ATTRIBUTE_TYPES"], json::parse("[0, 1, 2, 2, 3, 4]"));
  EXPECT_EQ(j["ATTRIBUTE_INFO"][2]["TYPE"], 5);  // 3000000000 does not fit 32 bits

  r = runTool({"info", sample()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* text : {"Polygon (5)", "Entities:    4", "x 0 .. 46.5, y 0 .. 10", "POPULATION",
                           "logical", "date"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

TEST_F(ToolCli, DumpJsonFollowsTheContract) {
  // The list is out of order and names entity 2 twice, so the result must follow the request
  // rather than the file: entities 2, 0, 2 and 3.
  auto r = runTool({"dump", sample(), "--json", "--index", "2,0,2,3", "--attributes"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json j = json::parse(r.out);
  const auto ordered = nlohmann::ordered_json::parse(r.out);  // keeps the printed key order
  EXPECT_EQ(j["file"], sample());
  const json& e = j["entities"];
  ASSERT_EQ(e.size(), 4u);
  std::vector<std::string> keys;
  const auto& first = ordered["entities"][0];
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"SHAPE_TYPE", "ISHAPE", "BOUNDS", "N_VERTICES", "VERTICES",
                                      "MEASURE", "N_PARTS", "PARTS", "PART_TYPES", "ATTRIBUTES"}));
  EXPECT_EQ(e[0]["ISHAPE"], 2);
  EXPECT_EQ(e[1]["ISHAPE"], 0);
  EXPECT_EQ(e[2], e[0]);  // a repeated index reads the same entity again
  // Each number is the first vertex of a part: vertices 0 to 4 form the first ring and the second
  // starts at vertex 5.
  EXPECT_EQ(e[0]["PARTS"], json::parse("[0, 5]"));
  // The sample is a plain polygon file without Z or measures, yet the bounds still have all eight
  // numbers.
  EXPECT_EQ(e[0]["BOUNDS"].size(), 8u);
  // A hex escape runs on as long as hex digits follow. This one ends at the letter l; before a
  // letter from a to f the literal would have to be split.
  EXPECT_EQ(e[0]["ATTRIBUTES"]["ATTRIBUTE_0"], "Twin Isles \xC3\x8Ele");
  EXPECT_EQ(e[1]["ATTRIBUTES"]["ATTRIBUTE_5"], 20240131);  // date as YYYYMMDD
  EXPECT_EQ(e[1]["ATTRIBUTES"]["ATTRIBUTE_4"], "T");
  // The null shape: no arrays at all.
  EXPECT_EQ(e[3]["SHAPE_TYPE"], 0);
  for (const char* k : {"VERTICES", "MEASURE", "PARTS", "PART_TYPES"}) {
    EXPECT_TRUE(e[3][k].is_null()) << k;
  }

  r = runTool({"dump", sample(), "--json"});  // without --attributes
  ASSERT_EQ(r.status, 0) << r.err;
  // The parsed document needs a name of its own: a loop over the entities of a temporary would run
  // on a destroyed object.
  const json plain = json::parse(r.out);
  for (const json& x : plain["entities"]) EXPECT_TRUE(x["ATTRIBUTES"].is_null());
}

TEST_F(ToolCli, FileWithoutEntitiesGivesEmptyListsAndNoExtent) {
  const std::string base = dir.file("empty");
  // Closing the file straight after creating it leaves headers and no records.
  SHPClose(SHPCreate(base.c_str(), SHPT_POLYGON));
  DBFHandle dbf = DBFCreate(base.c_str());
  DBFAddField(dbf, "NAME", FTString, 10, 0);
  DBFClose(dbf);
  auto r = runTool({"dump", base + ".shp", "--json", "--attributes"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json d = json::parse(r.out);
  EXPECT_EQ(d["file"], base + ".shp");
  EXPECT_EQ(d["entities"], json::array());
  r = runTool({"info", base + ".shp", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json i = json::parse(r.out);
  EXPECT_EQ(i["N_ENTITIES"], 0);
  // BBOX holds four numbers per entity, so no entities give an empty list. The overall extent has
  // a fixed size and no value to show, so it is null instead.
  EXPECT_EQ(i["BBOX"], json::array());
  EXPECT_TRUE(i["CORNERS_2D"].is_null());
  EXPECT_EQ(i["ATTRIBUTE_NAMES"], json::parse(R"(["NAME"])"));
}

TEST_F(ToolCli, LongDumpAndCopyShowProgressOnlyOnATerminal) {
  const std::string base = dir.file("points");
  SHPHandle shp = SHPCreate(base.c_str(), SHPT_POINT);
  ASSERT_NE(shp, nullptr);
  for (int i = 0; i < 40000; ++i) {
    double x = i, y = -i;
    SHPObject* o = SHPCreateSimpleObject(SHPT_POINT, 1, &x, &y, nullptr);
    SHPWriteObject(shp, -1, o);
    SHPDestroyObject(o);
  }
  SHPClose(shp);
  // Not a terminal: standard error stays empty.
  auto r = runTool({"dump", base + ".shp", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(json::parse(r.out)["entities"].size(), 40000u);
  r = runTool({"copy", base + ".shp", dir.file("copy_plain.shp")});
  ASSERT_EQ(r.status, 0) << r.err;
  // For copy only a percent sign is ruled out, so other messages on standard error do not fail the
  // test.
  EXPECT_EQ(r.err.find('%'), std::string::npos) << r.err;
  // On a terminal (script(1) gives the tool one), the bar runs to 100%.
  for (const std::string& command : {" dump " + base + ".shp --json >/dev/null",
                                     " copy " + base + ".shp " + dir.file("copy_tty.shp")}) {
    SCOPED_TRACE(command);
    // The options keep script quiet, return the command's exit status and name the command;
    // /dev/null takes the transcript. The terminal's text arrives on script's standard output, so
    // the bar is looked for in r.out. The dump sends its JSON to /dev/null to keep it out of that
    // text.
    r = tooltest::runProgram("/usr/bin/script",
                             {"-qec", std::string(VYR_SHAPE_TOOL) + command, "/dev/null"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("100% 40000/40000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[####"), std::string::npos) << r.out;
  }
}

TEST_F(ToolCli, NumbersReadBackExactlyAndNonFiniteValuesAreNull) {
  // These are the smallest positive and the largest finite double, the two ends of what the number
  // output has to carry.
  const double tiny = 4.9406564584124654e-324, big = 1.7976931348623157e308;
  const std::vector<double> x = {0.1 + 0.2, 1.0 / 3.0, -2.5e-8, 123456789.123456789};
  const std::vector<double> y = {tiny, -0.0, 1e22, big};
  // JSON has no spelling for NaN or infinity, so measures 0 and 2 must become null while their
  // finite neighbours keep their exact values.
  const std::vector<double> m = {std::nan(""), 1.0 / 7.0, std::numeric_limits<double>::infinity(),
                                 -1e-300};
  writeArcM(dir.file("numbers"), x, y, m, "NOTE", "n");
  auto r = runTool({"dump", dir.file("numbers.shp"), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json e = json::parse(r.out)["entities"][0];
  // Four vertices with two coordinates each: vertex i sits at 2i and 2i + 1, so vertex 2 puts
  // -2.5e-8 at index 4 and 1e22 at index 5.
  ASSERT_EQ(e["VERTICES"].size(), 8u);
  for (size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(e["VERTICES"][2 * i].get<double>(), x[i]) << i;
    EXPECT_EQ(e["VERTICES"][2 * i + 1].get<double>(), y[i]) << i;
  }
  ASSERT_EQ(e["MEASURE"].size(), 4u);
  EXPECT_TRUE(e["MEASURE"][0].is_null());
  EXPECT_EQ(e["MEASURE"][1].get<double>(), m[1]);
  EXPECT_TRUE(e["MEASURE"][2].is_null());
  EXPECT_EQ(e["MEASURE"][3].get<double>(), m[3]);

  // The plain form prints the same shortest round-trip text.
  r = runTool({"dump", dir.file("numbers.shp")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("0.30000000000000004"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1.7976931348623157e+308"), std::string::npos) << r.out;
  // The plain form is not bound by JSON and prints the NaN measure as such.
  EXPECT_NE(r.out.find("m nan"), std::string::npos) << r.out;
}

TEST_F(ToolCli, OutputIsValidUtf8WhateverTheFileHolds) {
  // Without a .cpg, text that is valid UTF-8 stays as it is, and other bytes are converted, EA
  // becoming C3 AA. The cp1251 case turns six bytes into twelve. In the liar case the .cpg claims
  // UTF-8, but a lone E9 is not valid, so it is converted to C3 A9 all the same.
  const struct {
    const char* name;
    const char* cpg;  // nullptr: no .cpg
    std::string fieldName;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"utf8", nullptr, "NAME", "S\xC3\xA3o Paulo", "S\xC3\xA3o Paulo"},
      {"latin1", nullptr, "NOM\xC9", "Ouro Pr\xEAto", "Ouro Pr\xC3\xAAto"},
      {"cp1251", "1251", "NAME", "\xCC\xEE\xF1\xEA\xE2\xE0",
       "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
      {"liar", "UTF-8", "NAME", "caf\xE9", "caf\xC3\xA9"},
      {"control", nullptr, "NAME", "tab\there \x01", "tab\there \x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is also the file name, so names must differ; a repeated one would pick up the
    // .cpg left by the earlier case.
    const std::string base = dir.file(c.name);
    writeArcM(base, {0, 1}, {0, 1}, {0, 0}, c.fieldName, c.bytes);
    if (c.cpg) std::ofstream(base + ".cpg") << c.cpg;
    for (const auto& cmd :
         std::vector<std::vector<std::string>>{{"dump", base + ".shp", "--json", "--attributes"},
                                               {"dump", base + ".shp", "--attributes"},
                                               {"info", base + ".shp", "--json"},
                                               {"info", base + ".shp"}}) {
      auto r = runTool(cmd);
      ASSERT_EQ(r.status, 0) << r.err;
      // The check is on the raw output because the plain forms go through no parser that would
      // reject bad bytes.
      EXPECT_TRUE(vyrshape::isValidUtf8(r.out)) << r.out;
    }
    auto r = runTool({"dump", base + ".shp", "--json", "--attributes"});
    // Control characters must be escaped in JSON, and parsing undoes that, so the control case
    // expects its original bytes.
    EXPECT_EQ(json::parse(r.out)["entities"][0]["ATTRIBUTES"]["ATTRIBUTE_0"], c.expected);
    r = runTool({"info", base + ".shp", "--json"});
    // A decoder with default settings is enough because the one field name beyond ASCII belongs to
    // a case without a .cpg. A case combining the two would need its expected name stated
    // separately.
    const std::string field = vyrshape::TextDecoder().toUtf8(c.fieldName);
    EXPECT_EQ(json::parse(r.out)["ATTRIBUTE_NAMES"][0], field);
  }
}

TEST_F(ToolCli, ParallelAndSequentialDumpsAreIdentical) {
  // 40 entities over a threshold of 10: four workers read the file.
  const std::string base = dir.file("many");
  SHPHandle shp = SHPCreate(base.c_str(), SHPT_POLYGONZ);
  DBFHandle dbf = DBFCreate(base.c_str());
  ASSERT_TRUE(shp && dbf);
  DBFAddField(dbf, "ID", FTInteger, 8, 0);
  DBFAddField(dbf, "LABEL", FTString, 12, 0);
  for (int i = 0; i < 40; ++i) {
    const double d = i;
    // The last vertex repeats the first in x, y and z, which closes the ring, and the vertices run
    // clockwise as an outer ring's do. Every value depends on i, so an entity delivered in the
    // wrong place changes the output.
    std::vector<double> x = {d, d, d + 1, d}, y = {0, 1, 1, 0}, z = {d, d + 1, d + 2, d};
    SHPObject* o = SHPCreateSimpleObject(SHPT_POLYGONZ, 4, x.data(), y.data(), z.data());
    SHPWriteObject(shp, -1, o);
    SHPDestroyObject(o);
    DBFWriteIntegerAttribute(dbf, i, 0, i * 7);
    DBFWriteStringAttribute(dbf, i, 1, ("label " + std::to_string(i)).c_str());
  }
  SHPClose(shp);
  DBFClose(dbf);
  std::vector<std::string> outputs;
  // The first run has one thread and the second shares the work. The third asks for three threads,
  // but 40 entities stay below its threshold of 100000.
  for (const auto& [threads, threshold] : std::vector<std::pair<std::string, std::string>>{
           {"1", "10"}, {"4", "10"}, {"3", "100000"}}) {
    for (const char* sub : {"dump", "info"}) {
      std::vector<std::string> args = {sub, base + ".shp", "--json", "--threads", threads};
      // With the attributes included, the comparison covers the .dbf records as well as the
      // shapes.
      if (std::string(sub) == "dump") args.push_back("--attributes");
      auto r = runTool(args, {{"VYR_SHAPE_ENTITY_THRESHOLD", threshold}});
      ASSERT_EQ(r.status, 0) << r.err;
      outputs.push_back(r.out);
    }
  }
  // Each setting adds a dump and then an info, so even positions hold dumps and odd ones infos.
  // The raw text is compared, so key order and number formatting must agree too.
  EXPECT_EQ(outputs[0], outputs[2]);
  EXPECT_EQ(outputs[0], outputs[4]);
  EXPECT_EQ(outputs[1], outputs[3]);
  EXPECT_EQ(outputs[1], outputs[5]);
}

}  // namespace
