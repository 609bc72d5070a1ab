// What every program of the project answers as a Unix tool: --version (the
// project version, one line, status 0), -h and --help (the same text, on
// standard output, status 0), and an exit-status table in its help whose every
// status a case below provokes, and no other. One test per program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tool_test_support.h"

using tooltest::runProgram;
using tooltest::RunResult;
using tooltest::TempDir;

namespace {

struct Case {
  std::vector<std::string> args;
  int status;
  std::string err;       // expected in standard error
  std::string dir = {};  // where it runs, when not the test's directory
};

// The statuses the help lists under "Exit status:", one a line ("  64   ...").
std::set<int> documentedStatuses(const std::string& help) {
  std::set<int> codes;
  std::istringstream in(help);
  std::string line;
  while (std::getline(in, line) && line != "Exit status:") {
  }
  static const std::regex entry(R"(^  (\d+)\s)");
  while (std::getline(in, line) && !line.empty()) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) codes.insert(std::stoi(m[1]));
  }
  return codes;
}

// Runs `program` in `dir` (env -C), so that a program working on the current
// directory works on a fresh one.
RunResult runIn(const std::filesystem::path& dir, const std::string& program,
                const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> all{"-C", dir.string(), program};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram("/usr/bin/env", all, env);
}

void checkConventions(const std::string& program, const std::string& name,
                      const std::filesystem::path& dir, const std::vector<Case>& cases,
                      const std::map<std::string, std::string>& env = {}) {
  const RunResult version = runIn(dir, program, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, name + " " + VYR_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  const RunResult help = runIn(dir, program, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("Usage: " + name), std::string::npos) << help.out;
  const RunResult shortHelp = runIn(dir, program, {"-h"});
  EXPECT_EQ(shortHelp.status, 0);
  EXPECT_EQ(shortHelp.out, help.out);

  std::set<int> provoked;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " " + testing::PrintToString(c.args));
    const std::filesystem::path where = c.dir.empty() ? dir : std::filesystem::path(c.dir);
    const RunResult r = runIn(where, program, c.args, env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.status == 64) {
      // A usage error does nothing: no output, no file written.
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(std::filesystem::exists(where / "recoutput"));
    }
    provoked.insert(c.status);
  }
  EXPECT_EQ(documentedStatuses(help.out), provoked) << help.out;
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(ToolConventions, VyrShape) {
  TempDir dir;
  tooltest::writeSamples(dir.path());
  // The sample with its .shp cut inside the second record: the module raises.
  for (const char* ext : {".shx", ".dbf"}) {
    std::filesystem::copy_file(dir.file(std::string("sample") + ext),
                               dir.file(std::string("cut") + ext));
  }
  std::ifstream in(dir.file("sample.shp"), std::ios::binary);
  const std::string shp((std::istreambuf_iterator<char>(in)), {});
  writeFile(dir.file("cut.shp"), shp.substr(0, 300));

  checkConventions(VYR_SHAPE_TOOL, "vyr-shape", dir.path(),
                   {{{"info", "sample.shp"}, 0, ""},
                    {{"info", "missing.shp"}, 1, "vyr-shape: cannot open"},
                    {{"dump", "cut.shp", "--json"}, 2, "Error reading entity."},
                    {{"frob", "sample.shp"}, 64, "vyr-shape: unknown subcommand 'frob'"},
                    {{"dump", "sample.shp", "--frob"}, 64, "--frob"}});
}

TEST(ToolConventions, VyrModuleInfo) {
  TempDir dir;
  checkConventions(VYR_MODULE_INFO_TOOL, "vyr-module-info", dir.path(),
                   {{{VYR_SHAPE_MODULE_FILE, "VYR_SHAPE_ENTITY"}, 0, ""},
                    {{dir.file("missing.so")}, 1, "vyr-module-info: cannot load"},
                    {{VYR_SHAPE_MODULE_FILE, "NO_SUCH_STRUCT"}, 1, ""},
                    {{}, 64, "MODULE is required"},
                    {{VYR_SHAPE_MODULE_FILE, "--frob"}, 64, "--frob"}});
}

TEST(ToolConventions, VyrGmem) {
  TempDir dir;
  // A segment of this test's own, removed by the last case (and by the
  // guard when a case before it fails).
  const std::string name = "vyr_conventions_" + std::to_string(getpid());
  struct Remove {
    std::string name;
    ~Remove() { runProgram(VYR_GMEM_TOOL, {"destroy", name}); }
  } remove{name};
  checkConventions(VYR_GMEM_TOOL, "vyr-gmem", dir.path(),
                   {{{"write", name, "--type", "long", "--dims", "2", "7", "8"}, 0, ""},
                    {{"read", name}, 0, ""},
                    {{"write", name, "--type", "byte", "300"}, 1, "vyr-gmem: "},
                    {{"write", name, "--type", "nosuchtype", "1"}, 1, "nosuchtype"},
                    {{"destroy", name}, 0, ""},
                    {{"read", name}, 1, "vyr-gmem: "},
                    {{"frob"}, 64, "frob"},
                    {{"read"}, 64, "NAME"}});
}

TEST(ToolConventions, Recode) {
  // One directory per case, holding the files the case needs; the program
  // works on the current directory.
  TempDir dir;
  const auto caseDir = [&](const std::string& name, const std::string& table,
                           const std::string& size, const std::string& input) {
    const std::filesystem::path d = dir.path() / name;
    std::filesystem::create_directory(d);
    if (!table.empty()) writeFile(d / "recode.txt", table);
    if (!size.empty()) writeFile(d / "recsize.txt", size);
    if (!input.empty()) writeFile(d / "recinput", input);
    return d.string();
  };
  const std::string table = "1 10\n";
  const std::string size = "rows 2\ncolumns 3\n";
  const std::string image = "\1\2\3\4\5\6";
  const std::string ok = caseDir("ok", table, size, image);
  const std::string noOutput = caseDir("no_output", table, size, image);
  std::filesystem::create_directory(std::filesystem::path(noOutput) / "recoutput");
  // A row buffer that cannot be had must fail as calloc does, also in
  // sanitizer builds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::map<std::string, std::string> env{
      {"ASAN_OPTIONS",
       (asan != nullptr ? std::string(asan) + ":" : "") + "allocator_may_return_null=1"}};
  checkConventions(
      RECODE_PROGRAM, "recode", dir.path(),
      {{{}, 0, "", ok},
       {{}, 2, "", caseDir("huge_row", table, "rows 1\ncolumns 9000000000000000000\n", image)},
       {{}, 3, "", noOutput},
       {{}, 4, "", caseDir("no_input", table, size, "")},
       {{}, 5, "", caseDir("no_table", "", size, image)},
       {{}, 7, "", caseDir("no_size", table, "", image)},
       {{}, 8, "", caseDir("short_input", table, size, "\1\2\3\4")},
       {{}, 9, "", caseDir("negative", table, "rows -1\ncolumns 3\n", image)},
       {{"recinput"},
        64,
        "recode: unexpected argument 'recinput'",
        caseDir("args", table, size, image)},
       {{"--version", "x"}, 64, "unexpected argument 'x'", caseDir("args2", table, size, image)}},
      env);
}

}  // namespace
