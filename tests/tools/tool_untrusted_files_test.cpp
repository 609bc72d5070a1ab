// vyr-shape where the world does not hold still: output that cannot be
// written.
#include <gtest/gtest.h>
#include <shapefil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tool_test_support.h"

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

class UntrustedFiles : public ::testing::Test {
 protected:
  TempDir dir;
};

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
  } commands[] = {
      {tool, {"info", sample}},
      {tool, {"info", sample, "--json"}},
      {tool, {"dump", sample, "--attributes"}},
      {tool, {"dump", sample, "--geojson"}},
      {tool, {"dump", many + ".shp", "--json"}},
      {tool, {"copy", few + ".shp", dir.file("copy.shp")}},
      {bin + "/vyr-module-info", {bin + "/../lib/vyr_shape.so", "VYR_SHAPE_ENTITY"}},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = tooltest::runProgramWithOutput(c.program, c.args, Output{"/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write the output: No space left on device"), std::string::npos)
        << r.err;
    for (bool ignored : {false, true}) {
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

}  // namespace
