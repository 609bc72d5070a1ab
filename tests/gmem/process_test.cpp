// Separate processes share segments: vyr-gmem, run as a child process, writes
// and reads on one side, this process through the library on the other.
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "gmem_test_support.h"

using namespace gmemtest;
using nlohmann::json;

namespace {

// Runs the vyr-gmem tool as a child process and the library in this process against the same named
// segments, and checks that what one side stores the other side gets back. A test writes through
// the tool or VYR_GMEM_WriteVar and reads through VYR_GMEM_ReadVar or ToolJson, which parses the
// tool's JSON output. Before the library calls here can use a segment, Map must register it in
// this process, even if the tool has already created it. The last tests check the tool's messages,
// exit statuses, listing and help.
class CrossProcess : public GmemTest {
 protected:
  void ToolOk(const std::vector<std::string>& args) {
    RunResult r = RunTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failed
  // run the parse still happens, and json::parse throws if the output is not JSON.
  json ToolJson(const std::string& name, bool noCopy = false) {
    std::vector<std::string> args{"read", name, "--json"};
    if (noCopy) args.push_back("--no-copy");
    RunResult r = RunTool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
  }
};

TEST_F(CrossProcess, WrittenByOneReadByAnotherCopiedAndInPlace) {
  const std::string name = Track(UniqueName("t2l"));
  ToolOk({"write", name, "--type", "double", "--dims", "2,3", "1", "2", "3", "4", "5", "6.5"});
  // Six doubles of 8 bytes make 48, so the size asked for here is exactly the data the tool wrote.
  ASSERT_EQ(Map(name, 48), 0) << VYR_GMEM_GetLastError();
  for (int noCopy : {0, 1}) {
    VYR_GMEM_ERROR_STATE st{};
    VYR_VARIABLE* r = VYR_GMEM_ReadVar(name.c_str(), noCopy, &st);
    ASSERT_NE(r, nullptr) << VYR_GMEM_GetLastError();
    ASSERT_EQ(r->type, VYR_TYP_DOUBLE);
    EXPECT_EQ(Dim(r->value.arr, 0), 2);
    EXPECT_EQ(Dim(r->value.arr, 1), 3);
    const auto* d = reinterpret_cast<const double*>(r->value.arr->data);
    EXPECT_EQ(std::vector<double>(d, d + 6), (std::vector<double>{1, 2, 3, 4, 5, 6.5}));
  }

  // And the other way: this process writes, the tool reads.
  const std::string back = UniqueName("l2t");
  ASSERT_EQ(Map(back, 64), 0);
  TestArray a;
  MakeStringArray(a, {"alpha", "", "gamma"});
  ASSERT_EQ(VYR_GMEM_WriteVar(back.c_str(), &a.var, 0, 0, nullptr), 0);
  for (bool noCopy : {false, true}) {
    json j = ToolJson(back, noCopy);
    EXPECT_EQ(j, json::parse(R"({"status":0,"type":7,"type_name":"VYR_TYP_STRING","dims":[3],)"
                             R"("value":["alpha","","gamma"]})"));
  }
  const std::int16_t values[] = {-3, 7};
  // Two 2-byte integers replace the string array in the same segment. The tool gives the values as
  // one flat list, [-3, 7], and leaves the 1 by 2 shape to dims.
  MakeNumericArray(a, VYR_TYP_INT, {1, 2}, values, sizeof values);
  ASSERT_EQ(VYR_GMEM_WriteVar(back.c_str(), &a.var, 0, 0, nullptr), 0);
  EXPECT_EQ(ToolJson(back)["value"], json::parse("[-3, 7]"));
  EXPECT_EQ(ToolJson(back)["dims"], json::parse("[1, 2]"));
  VYR_DCOMPLEX z{1.5, -2.0};
  VYR_VARIABLE zv = Scalar(VYR_TYP_DCOMPLEX, &z, sizeof z);
  ASSERT_EQ(VYR_GMEM_WriteVar(back.c_str(), &zv, 0, 0, nullptr), 0);
  EXPECT_EQ(ToolJson(back), json::parse(R"({"status":0,"type":9,"type_name":"VYR_TYP_DCOMPLEX",)"
                                        R"("dims":[],"value":[1.5,-2.0]})"));
}

TEST_F(CrossProcess, SecondProcessFindsTheCreatorsSettings) {
  const std::string name = Track(UniqueName("creator"));
  RunResult w = RunTool({"write", name, "--hidden", "--lock-protect", "--type", "long", "5"});
  ASSERT_EQ(w.status, 0) << w.err;
  // Maps with size 1 and both settings off. The checks below expect the settings the tool stored
  // in the header, so the arguments given here must not override them.
  ASSERT_EQ(Map(name, 1, 0, 0), 0) << VYR_GMEM_GetLastError();
  unsigned char* raw = Raw(name);
  // The 16-bit word at byte 8 carries 0xCAB in its low twelve bits; the mask leaves the top four
  // out of the comparison. In byte 10, the value 3 means that both hidden and lock protection are
  // set.
  std::uint16_t control;
  std::memcpy(&control, raw + 8, 2);
  EXPECT_EQ(control & 0x0FFF, 0xCAB);
  EXPECT_EQ(raw[10], 3);
  CMemSegment* seg = gmem.GetSegment(name.c_str(), 0, 0, 0, 0);
  EXPECT_EQ(seg->IsHidden(), 1);
  EXPECT_EQ(seg->IsLockProtect(), 1);
  // The lock name carries the process id of the creator, here the tool's process and not this one,
  // and is stored as text from byte 16 on.
  const std::string lock = "GMEMLOCK_" + std::to_string(w.pid);
  EXPECT_STREQ(seg->GetLockName(), lock.c_str());
  EXPECT_STREQ(reinterpret_cast<char*>(raw + 16), lock.c_str());
  VYR_VARIABLE* r = VYR_GMEM_ReadVar(name.c_str(), 0, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->value.l, 5);
}

TEST_F(CrossProcess, TemporaryKeepsItsSnapshotAndInPlaceReadsFollowWrites) {
  const std::string name = UniqueName("follow");
  ASSERT_EQ(Map(name, 24), 0);
  const double first[] = {1, 2, 3};
  TestArray a;
  MakeNumericArray(a, VYR_TYP_DOUBLE, {3}, first, sizeof first);
  ASSERT_EQ(VYR_GMEM_WriteVar(name.c_str(), &a.var, 0, 0, nullptr), 0);
  VYR_GMEM_ERROR_STATE st{};
  VYR_VARIABLE* temp = VYR_GMEM_GetTempVar(name.c_str(), &st);
  VYR_VARIABLE* inPlace = VYR_GMEM_ReadVar(name.c_str(), 1, &st);
  ASSERT_TRUE(temp && inPlace);
  // Both data pointers are taken before the tool writes and are not fetched again, so a new value
  // can reach live only through the mapping itself.
  const auto* live = reinterpret_cast<const double*>(inPlace->value.arr->data);
  const auto* snap = reinterpret_cast<const double*>(temp->value.arr->data);

  // Three doubles again, so type, count and the 24 data bytes stay the same and live still points
  // at three elements.
  ToolOk({"write", name, "--type", "double", "7", "8", "9"});
  EXPECT_EQ(std::vector<double>(live, live + 3), (std::vector<double>{7, 8, 9}))
      << "the in-place record sees the other process's write";
  EXPECT_EQ(std::vector<double>(snap, snap + 3), (std::vector<double>{1, 2, 3}))
      << "the temporary keeps its snapshot";
  VYR_VARIABLE* copy = VYR_GMEM_ReadVar(name.c_str(), 0, &st);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(reinterpret_cast<const double*>(copy->value.arr->data)[2], 9);
}

TEST_F(CrossProcess, ToolFailuresAndListing) {
  const std::string name = Track(UniqueName("tool"));
  const std::string hidden = Track(UniqueName("toolhidden"));
  // The order of the rows matters: the first two need names that no segment has yet, and the last
  // two create the segments used after the loop. A type may be given by name in either letter case
  // or by number, 5 being double.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // expected start of standard error
  } cases[] = {
      {{"read", name}, 1, "vyr-gmem: Unknown global memory segment '" + name + "'."},
      {{"destroy", name}, 1, "vyr-gmem: Unknown global memory segment '" + name + "'."},
      {{"write", name, "--dims", "2,2", "1", "2", "3"},
       1,
       "vyr-gmem: --dims describe 4 elements but 3 values were given."},
      {{"write", name, "--type", "byte", "300"}, 1, "vyr-gmem: value 300 is out of range for byte"},
      {{"write", name, "--type", "nosuch", "1"}, 1, "vyr-gmem: Unknown type 'nosuch'."},
      {{"write", name}, 1, "vyr-gmem: write needs at least one VALUE."},
      {{"write", name, "--size", "8", "--type", "double", "1", "2"},
       1,
       "vyr-gmem: --size 8 is too small: the value needs 16 data bytes."},
      {{"write", hidden, "--hidden", "--type", "LONG64", "-12"}, 0, ""},
      {{"write", name, "--type", "5", "2.5"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    RunResult r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Only the start is compared, so the empty expectation of the two successful rows matches any
    // output.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  EXPECT_EQ(ToolJson(name), json::parse(R"({"status":0,"type":5,"type_name":"VYR_TYP_DOUBLE",)"
                                        R"("dims":[],"value":2.5})"));
  EXPECT_EQ(ToolJson(hidden)["value"], -12);

  auto key = [](std::string n) {
    for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n;
  };
  // Columns are padded to their widest cell, two blanks apart.
  auto cellsOf = [](const std::string& out, const std::string& k) {
    std::vector<std::string> cells;
    // The leading newline ties the key to the start of a line, and the trailing blank stops it
    // from matching a longer key that begins with it. No match gives an empty list, which is how
    // the test sees that the hidden segment is left out.
    std::size_t at = out.find("\n" + k + " ");
    if (at == std::string::npos) return cells;
    std::istringstream line(out.substr(at + 1, out.find('\n', at + 1) - at - 1));
    for (std::string cell; line >> cell;) cells.push_back(cell);
    return cells;
  };
  RunResult plain = RunTool({"list"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(cellsOf(plain.out, key(name)),
            (std::vector<std::string>{key(name), "DOUBLE", "scalar", "4096", "ok"}));
  EXPECT_TRUE(cellsOf(plain.out, key(hidden)).empty());
  RunResult detail = RunTool({"list", "--detail"});
  ASSERT_EQ(detail.status, 0) << detail.err;
  // Without --size the tool made room for 4096 data bytes; 4736 is that plus 640 bytes of
  // overhead.
  EXPECT_EQ(cellsOf(detail.out, key(hidden)),
            (std::vector<std::string>{key(hidden), "LONG64", "scalar", "4096", "ok", "0", "4736",
                                      "yes", "-", "1"}));

  // A value too big for the segment is refused before anything is written.
  RunResult bad = RunTool({"write", name, "--type", "string", std::string(5000, 'x')});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("--resize"), std::string::npos) << bad.err;
  EXPECT_EQ(ToolJson(name)["value"], 2.5);

  for (const auto& n : {name, hidden}) {
    RunResult d = RunTool({"destroy", n});
    EXPECT_EQ(d.status, 0) << d.err;
  }
  EXPECT_TRUE(LeftoverObjects().empty());
}

TEST(ToolHelp, EveryCommandHasHelp) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"write", "--help"},
                                        {"read", "--help"},
                                        {"list", "--help"},
                                        {"destroy", "--help"}}) {
    RunResult r = RunTool(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
  }
  EXPECT_NE(RunTool({}).status, 0) << "a command is required";
}

}  // namespace
