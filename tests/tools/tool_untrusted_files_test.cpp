// vyr-shape where the world does not hold still: files a writer left
// behind unfinished, headers that claim more than their files hold, output
// that cannot be written, copies that must keep every entity, and a .dbf
// that lies alone.
#include <gtest/gtest.h>
#include <shapefil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tool_test_support.h"

using nlohmann::json;
using tooltest::Output;
using tooltest::runTool;
using tooltest::TempDir;

namespace {

// Writes `count` points (i, -i) with the field ID = i through Shapelib; the
// writer closes its files unless `dies`, in which case it is a process that
// ends without closing them (what it wrote but did not flush is lost).
void writePoints(const std::string& base, int count, bool dies = false) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SHPHandle shp = SHPCreate(base.c_str(), SHPT_POINT);
    DBFHandle dbf = DBFCreate(base.c_str());
    if (shp == nullptr || dbf == nullptr || DBFAddField(dbf, "ID", FTInteger, 9, 0) != 0) _exit(1);
    for (int i = 0; i < count; ++i) {
      const double x = i, y = -i;
      SHPObject* o = SHPCreateSimpleObject(SHPT_POINT, 1, &x, &y, nullptr);
      SHPWriteObject(shp, -1, o);
      SHPDestroyObject(o);
      DBFWriteIntegerAttribute(dbf, i, 0, i);
    }
    if (!dies) {
      SHPClose(shp);
      DBFClose(dbf);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Overwrites `bytes` at `offset` of `path`.
void patch(const std::string& path, long offset, const std::string& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

std::string bigEndian(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string littleEndian(uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

class UntrustedFiles : public ::testing::Test {
 protected:
  TempDir dir;
};

// Each file holds what its headers do not say. info and dump show what the
// headers say, warn of what disagrees and end with status 1 (2 where a read
// the headers ask for then fails in the module). Sound files that carry
// bytes after their last record warn of nothing.
TEST_F(UntrustedFiles, DamageIsReportedNotReadAsData) {
  const std::string died = dir.file("died");
  writePoints(died, 1000, true);
  // Whole records the dead writer left in the .shp: what pyshp reads.
  const auto shpSize = std::filesystem::file_size(died + ".shp");
  const std::string left = std::to_string((shpSize - 100) / 28);

  const std::string longIndex = dir.file("long_index");
  writePoints(longIndex, 3);
  patch(longIndex + ".shx", 24, bigEndian((100 + 8 * 1000) / 2));

  const std::string longTable = dir.file("long_table");
  writePoints(longTable, 3);
  patch(longTable + ".dbf", 4, littleEndian(2147483647));

  const std::string padded = dir.file("padded");
  writePoints(padded, 3);
  std::ofstream(padded + ".shp", std::ios::binary | std::ios::app) << std::string(256, '\0');

  const struct {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string warning;  // "" for none
  } rows[] = {
      {"a writer that died: info",
       {"info", died + ".shp"},
       1,
       "died.shp holds " + left +
           " records after byte 100 that neither its header (length 100 "
           "bytes) nor its index " +
           died + ".shx (0 entities) tells of"},
      {"a writer that died: dump",
       {"dump", died + ".shp", "--json"},
       1,
       "died.shp holds " + left + " records after byte 100"},
      {".shx listing more than it holds",
       {"info", longIndex + ".shp"},
       2,
       "long_index.shx lists 1000 entities in its header but holds 3"},
      {".dbf listing more than it holds",
       {"info", longTable + ".shp", "--json"},
       1,
       "long_table.dbf lists 2147483647 records in its header but holds 3"},
      {".dbf listing more than it holds: dump",
       {"dump", longTable + ".shp"},
       1,
       "long_table.dbf lists 2147483647 records in its header but holds 3"},
      {"zeros after the last record", {"info", padded + ".shp"}, 0, ""},
      {"zeros after the last record: dump", {"dump", padded + ".shp", "--attributes"}, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto r = runTool(row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    if (row.warning.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find("vyr-shape: warning: " + dir.file(row.warning)), std::string::npos)
          << r.err;
    }
    if (row.status == 1) {
      EXPECT_NE(r.out, "") << "what the headers say is still shown";
    }
  }
  // What the dead writer's files hold as their headers say: nothing; as an
  // independent reader that walks the .shp finds them: the records counted.
  const auto r = runTool({"info", died + ".shp", "--json"});
  EXPECT_EQ(json::parse(r.out)["N_ENTITIES"], 0);
  EXPECT_EQ(std::to_string(tooltest::pyshpRead(died + ".shp")["shapes"].size()), left);
}

// An .shx entry that points into the .shp header: the entity is not read as
// a shape of the header's bytes, the dump fails and says which entry.
TEST_F(UntrustedFiles, IndexEntryIntoTheHeaderFailsTheDump) {
  const std::string base = dir.file("entry");
  writePoints(base, 3);
  patch(base + ".shx", 100, bigEndian(0));
  const auto r = runTool({"dump", base + ".shp"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Error reading entity. (Shapelib: The .shx entry of entity 0 points "
                       "into the .shp header (offset 0))"),
            std::string::npos)
      << r.err;
}

// Standard output on a full device: every command fails with status 1 and
// says so; a long dump stops early. A reader that went away (a broken pipe)
// is a failure too, without a word, whether SIGPIPE ends the tool or is
// ignored.
TEST_F(UntrustedFiles, OutputThatCannotBeWrittenIsAFailure) {
  tooltest::writeSamples(dir.path());
  const std::string sample = dir.file("sample.shp");
  const std::string many = dir.file("many"), few = dir.file("few");
  writePoints(many, 40000);
  writePoints(few, 3);
  const std::string tool = VYR_SHAPE_TOOL;
  const std::string bin = std::filesystem::path(tool).parent_path().string();
  const struct {
    std::string program;
    std::vector<std::string> args;
    bool pipe;  // also into a pipe whose reader has gone
  } commands[] = {
      {tool, {"info", sample}, true},
      {tool, {"info", sample, "--json"}, false},
      {tool, {"dump", sample, "--attributes"}, false},
      {tool, {"dump", sample, "--geojson"}, true},
      {tool, {"dump", many + ".shp", "--json"}, true},
      {tool, {"copy", few + ".shp", dir.file("copy.shp")}, false},
      {bin + "/vyr-module-info", {bin + "/../lib/vyr_shape.so", "VYR_SHAPE_ENTITY"}, true},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = tooltest::runProgramWithOutput(c.program, c.args, Output{"/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write the output: No space left on device"), std::string::npos)
        << r.err;
    for (bool ignored : {false, true}) {
      if (!c.pipe) break;
      SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE at its default");
      r = tooltest::runProgramWithOutput(c.program, c.args, Output{"", true, ignored});
      if (ignored) {
        EXPECT_EQ(r.status, 1);
      } else {
        EXPECT_EQ(r.signal, SIGPIPE);
      }
      EXPECT_EQ(r.err, "");
    }
  }
}

// Null shapes and their records are copied where they stand: first, in the
// middle, last, and in an index list.
TEST_F(UntrustedFiles, CopyKeepsEveryEntityAndRecordInOrder) {
  const std::string src = dir.file("gaps");
  {
    SHPHandle shp = SHPCreate(src.c_str(), SHPT_ARC);
    DBFHandle dbf = DBFCreate(src.c_str());
    ASSERT_TRUE(shp && dbf);
    DBFAddField(dbf, "NAME", FTString, 8, 0);
    for (int i = 0; i < 7; ++i) {
      const bool null = i == 0 || i == 3 || i == 4 || i == 6;
      const double x[2] = {double(i), double(i + 1)}, y[2] = {0, 1};
      SHPObject* o = null ? SHPCreateSimpleObject(SHPT_NULL, 0, nullptr, nullptr, nullptr)
                          : SHPCreateSimpleObject(SHPT_ARC, 2, x, y, nullptr);
      SHPWriteObject(shp, -1, o);
      SHPDestroyObject(o);
      const std::string name = std::string(1, 'r') + std::to_string(i);
      DBFWriteStringAttribute(dbf, i, 0, name.c_str());
    }
    SHPClose(shp);
    DBFClose(dbf);
  }
  const json source = tooltest::pyshpRead(src + ".shp");
  // GDAL's view of a file, its name taken out.
  const auto ogrinfo = [](const std::string& shp, const std::string& layer) {
    const auto r = tooltest::runProgram("/usr/bin/ogrinfo", {"-ro", "-al", "-q", shp});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out;
    size_t from = 0;
    for (size_t at; (at = r.out.find(layer, from)) != std::string::npos; from = at + layer.size()) {
      out.append(r.out, from, at - from).push_back('L');
    }
    return out.append(r.out, from);
  };
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--index", "4,1,0,6"}}) {
    SCOPED_TRACE(testing::PrintToString(extra));
    const std::string dst = dir.file("copy");
    std::vector<std::string> args = {"copy", src + ".shp", dst + ".shp"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = runTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const json copy = tooltest::pyshpRead(dst + ".shp");
    const std::vector<int> order =
        extra.empty() ? std::vector<int>{0, 1, 2, 3, 4, 5, 6} : std::vector<int>{4, 1, 0, 6};
    ASSERT_EQ(copy["shapes"].size(), order.size());
    ASSERT_EQ(copy["records"].size(), order.size());
    for (size_t k = 0; k < order.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(copy["shapes"][k], source["shapes"][order[k]]);
      EXPECT_EQ(copy["records"][k], source["records"][order[k]]);
    }
    if (extra.empty()) {
      EXPECT_EQ(ogrinfo(dst + ".shp", "copy"), ogrinfo(src + ".shp", "gaps"));
    }
  }
}

// A .dbf without a .shp opens as the module opens it with DBF_ONLY: info
// shows the table, dump its records, copy makes a new table of them.
TEST_F(UntrustedFiles, LoneAttributeTableOpensAsTheModuleOpensIt) {
  const std::string base = dir.file("table");
  writePoints(base, 3);
  std::filesystem::remove(base + ".shp");
  std::filesystem::remove(base + ".shx");

  auto r = runTool({"info", base + ".dbf", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json info = json::parse(r.out);
  EXPECT_EQ(info["DBF_ONLY"], 1);
  EXPECT_EQ(info["N_RECORDS"], 3);
  EXPECT_EQ(info["ATTRIBUTE_NAMES"], json::parse(R"(["ID"])"));
  r = runTool({"info", base});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("attribute table only"), std::string::npos) << r.out;

  r = runTool({"dump", base + ".dbf", "--json", "--index", "2,0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["records"],
            json::parse(R"([{"ATTRIBUTE_0": 2}, {"ATTRIBUTE_0": 0}])"));
  r = runTool({"dump", base + ".dbf", "--geojson"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json features = json::parse(r.out)["features"];
  ASSERT_EQ(features.size(), 3u);
  EXPECT_TRUE(features[1]["geometry"].is_null());
  EXPECT_EQ(features[1]["properties"], json::parse(R"({"ID": 1})"));
  r = runTool({"dump", base + ".dbf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Record 2:\n  ID = 2\n"), std::string::npos) << r.out;

  r = runTool({"copy", base + ".dbf", dir.file("copy.dbf"), "--index", "1-2"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = runTool({"dump", dir.file("copy.dbf"), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["records"],
            json::parse(R"([{"ATTRIBUTE_0": 1}, {"ATTRIBUTE_0": 2}])"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("copy.shp")));

  // Asked for by the name of its .shp, it is a shapefile that is not there.
  r = runTool({"info", base + ".shp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open the shapefile"), std::string::npos) << r.err;

  // A lone table Shapelib cannot read is a file that does not open.
  std::filesystem::resize_file(base + ".dbf", 0);
  r = runTool({"info", base + ".dbf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open the attribute table " + base + ".dbf"), std::string::npos)
      << r.err;
}

}  // namespace
