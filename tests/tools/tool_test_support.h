// tool_test_support.h -- what the vyr-shape tests share: running the tool,
// reading a file with the independent reader (pyshp), the third-party
// shapefiles from Debian packages, and small fixture writers.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tooltest {

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  int signal = 0;   // the signal that ended the program, 0 when it exited
  std::string out;
  std::string err;
  long maxRssKb = 0;  // peak resident memory of the program
};

// Runs build*/bin/vyr-shape with `args`, extra environment settings `env`.
RunResult runTool(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {});

// Runs any program the same way.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {});

// Where a program's standard output goes when it is not captured.
struct Output {
  std::string path;            // a file to write to (e.g. /dev/full), or
  bool closedPipe = false;     // a pipe whose reader has gone
  bool ignoreSigpipe = false;  // with SIGPIPE ignored, as some callers leave it
};
// Runs `program` with its standard output there; `out` of the result stays
// empty.
RunResult runProgramWithOutput(const std::string& program, const std::vector<std::string>& args,
                               const Output& output);

// What pyshp reads from `path` (see pyshp_read.py).
nlohmann::json pyshpRead(const std::string& path);

struct ThirdPartyFile {
  std::string name;  // "go-shp/polygon", "sf/nc"
  std::string path;  // the .shp
};

// Every shapefile of the Debian packages golang-github-jonas-p-go-shp-dev and
// r-cran-sf, fetched into the build tree on first use by
// tests/fetch-debian-packages.sh. Empty when the fetch failed (the reason is
// on standard error); callers fail the test then.
const std::vector<ThirdPartyFile>& thirdPartyFiles();

// Every shapefile of the given Debian packages, fetched into the build tree
// on first use, keyed by file name without extension ("scot_BNG"). Empty when
// the fetch failed; callers fail the test then.
std::map<std::string, std::string> packageShapefiles(const std::vector<std::string>& packages);

// Writes the demo's sample files into `dir` with vyr-shape-sample.
void writeSamples(const std::filesystem::path& dir);

class TempDir;

// Writes DIR/polygons_N.shp with `vyr-shape-sample --polygons N` (one or two
// rings of 5-40 vertices, six fields, every 64th record NULL); returns its path.
std::string writePolygons(const TempDir& dir, int n);

// A fresh temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tooltest
