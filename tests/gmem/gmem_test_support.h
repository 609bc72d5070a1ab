// gmem_test_support.h -- helpers shared by the global memory test suites.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gmem.h"
#include "vyr_gmem.h"

namespace gmemtest {

// Directory of the real client library (build*/lib) and of the tool.
std::string ClientDir();
std::string ToolPath();
// Directory holding the test clients: <dir>/<variant>/libvyr_ipcclient.so.
std::string TestClientDir(const std::string& variant);

// A segment name no other test or process uses: tag, pid and a counter.
std::string UniqueName(const std::string& tag);

// Shared-memory objects of this process's unique names still in /dev/shm.
std::vector<std::string> LeftoverObjects();

// Initialises the library with the real client before each test; after it,
// releases the library, removes every object of the names the test used and
// checks that no object of this process is left in /dev/shm.
class GmemTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Maps name (recorded for destruction at the end).
  int Map(const std::string& name, std::uint64_t size, int lockProtect = 0, int hidden = 0);
  // Records a name for removal at the end (segments made by other processes).
  const std::string& Track(const std::string& name);
  // The raw slot of a mapped segment.
  unsigned char* Raw(const std::string& name);

  std::vector<std::string> mapped_;
};

// Builds variables the way the interpreter lays them out.
struct TestArray {
  VYR_VARIABLE var{};
  GMemArrayDesc desc{};
  std::vector<unsigned char> data;
  std::vector<std::string> texts;
  std::vector<VYR_STRING_DESC> strings;
};
VYR_VARIABLE Scalar(int type, const void* value, std::size_t bytes);
VYR_VARIABLE LongScalar(std::int32_t value);
VYR_VARIABLE StringScalar(const char* text);
void MakeNumericArray(TestArray& a, int type, std::vector<std::int64_t> dims, const void* data,
                      std::size_t bytes);
void MakeStringArray(TestArray& a, std::vector<std::string> texts,
                     std::vector<std::int64_t> dims = {});
std::int64_t Dim(const VYR_ARRAY_DESC* d, int i);

// Runs a program, waits for it, and returns exit status and output.
struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  int pid = 0;
  std::string out;
  std::string err;
};
RunResult Run(const std::vector<std::string>& argv);
RunResult RunTool(const std::vector<std::string>& args);
// In a child process: becomes the program argv[0] with argv (or exits 127).
[[noreturn]] void ExecInChild(const std::vector<std::string>& argv);
// The same for the tool with `args`.
[[noreturn]] void ExecTool(const std::vector<std::string>& args);

// The /dev/shm path of a segment name's object.
std::string ShmPath(const std::string& name);
// A file's whole content ("" when it cannot be read).
std::string Slurp(const std::string& path);

}  // namespace gmemtest
