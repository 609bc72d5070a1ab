// vyr-gmem as a user and a script meet it, each command its own process:
// sizing and --resize, the range of each type, how names compare and come
// back from the listing, the listing's forms, files that are not segments,
// and a write that never finished.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "ShmName.h"
#include "gmem_test_support.h"

using namespace gmemtest;
using nlohmann::json;

namespace {

// Raises ASCII letters only, whatever the locale. The bytes of a UTF-8 "ü" lie outside a to z and
// stay as they are, which is how the tool treats names, so the result is the spelling expected in
// listings.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Runs the tool as a child process for each command and reads back its text or JSON. Tests look at
// the files behind the segments directly when they must know whether one exists or has changed.
class Tool : public GmemTest {
 protected:
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
  // after a failure the caller goes on with the result it got.
  RunResult Ok(const std::vector<std::string>& args) {
    RunResult r = RunTool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  json ReadJson(const std::string& name) {
    RunResult r = Ok({"read", name, "--json"});
    // With exceptions turned off, malformed output yields a discarded value instead of a parse
    // error being thrown.
    return json::parse(r.out, nullptr, false);
  }
  // The rows of `list --json` (with --detail when asked) whose name is one of ours.
  json Rows(bool detail = false) {
    std::vector<std::string> args{"list", "--json"};
    if (detail) args.push_back("--detail");
    RunResult r = Ok(args);
    json all = json::parse(r.out, nullptr, false);
    json mine = json::array();
    // The closing X keeps process ids apart: without it, the tag of process 12 would also match
    // names of process 123.
    const std::string tag = "GMT" + std::to_string(::getpid()) + "X";
    for (const auto& row : all)
      if (row["name"].get<std::string>().rfind(tag, 0) == 0) mine.push_back(row);
    return mine;
  }
  // The line of the text listing whose first column is `name`.
  static std::string LineOf(const std::string& out, const std::string& name) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(name + " ", 0) == 0) return line;
    return {};
  }
};

TEST_F(Tool, NewSegmentsHaveRoomAndTooSmallOnesAreRefusedBeforeWriting) {
  const std::string name = Track(UniqueName("size"));
  // An empty string creates the segment, so the next write shows that its room does not depend on
  // the first value.
  Ok({"write", name, ""});
  Ok({"write", name, "zürich…"});  // fits the default room of a new segment
  EXPECT_EQ(ReadJson(name)["value"], "zürich…");

  // 5000 characters and the terminator make the 5001 bytes named in the refusal, beyond the
  // default room of 4096.
  const std::string big(5000, 'y');
  RunResult refused = RunTool({"write", name, big});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("holds at most 4096 data bytes and the value needs 5001"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--resize"), std::string::npos);
  EXPECT_EQ(ReadJson(name)["value"], "zürich…") << "the old value is intact";

  RunResult resized = Ok({"write", name, "--resize", big});
  // The command succeeds and still warns on standard error: whoever has the old segment mapped
  // does not see the new value.
  EXPECT_NE(resized.err.find("keep seeing the old one"), std::string::npos) << resized.err;
  EXPECT_EQ(ReadJson(name)["value"], big);

  // --size is exact; one too small for the value is refused before a
  // segment exists, and so is a type the tool cannot write.
  const std::string exact = Track(UniqueName("exact"));
  // Two doubles take exactly 16 bytes, so the value fits with nothing to spare.
  Ok({"write", exact, "--size", "16", "--type", "double", "1", "2"});
  // Only two segments of this test exist by now. The resized one reports 5001, the exact need of
  // its value and not a rounded size.
  for (const auto& row : Rows()) EXPECT_EQ(row["bytes"], row["name"] == Upper(exact) ? 16 : 5001);
  const std::string none = Track(UniqueName("none"));
  for (auto args :
       std::vector<std::vector<std::string>>{{"--size", "8", "--type", "double", "1", "2"},
                                             {"--type", "ptr", "1"},
                                             {"--type", "struct", "1"},
                                             {"--type", "objref", "1"}}) {
    // With the two words put in front, args[3] is the value of the first option, such as "8" or
    // "ptr", and serves as the label in messages.
    args.insert(args.begin(), {"write", none});
    RunResult r = RunTool(args);
    EXPECT_EQ(r.status, 1) << args[3];
    // The file is looked up directly: a command that failed after creating the segment would also
    // exit with 1.
    EXPECT_FALSE(std::ifstream(ShmPath(none)).good()) << args[3] << " left a segment";
  }
  EXPECT_EQ(RunTool({"write", none, "--type", "ptr", "1"}).err,
            "vyr-gmem: Values of type VYR_TYP_PTR cannot be written from the command line.\n");
}

TEST_F(Tool, EachTypeTakesExactlyItsRange) {
  const std::string name = Track(UniqueName("range"));
  // Exactly one of json and err is set in each case. Refusals include values that would otherwise
  // change silently: 1e-50 would become 0 as a float and -1 would wrap as a uint. Accepted floats
  // come back with the digits of the stored float widened to double, so 3.4028235e38 reads as
  // 3.4028234663852886e+38. Infinities and NaN are strings because JSON has no numbers for them.
  struct Case {
    const char* type;
    const char* value;
    const char* json;  // the value read back, or null when refused
    const char* err;   // the refusal
  } cases[] = {
      {"float", "1e39", nullptr, "value 1e39 is out of range for float"},
      {"float", "3.4028235e38", "3.4028234663852886e+38", nullptr},
      {"float", "1.4e-45", "1.401298464324817e-45", nullptr},  // smallest subnormal
      {"float", "1e-50", nullptr, "value 1e-50 is out of range for float"},
      {"float", "-inf", "\"-inf\"", nullptr},
      {"double", "1e309", nullptr, "value 1e309 is out of range for double"},
      {"double", "4.9e-324", "5e-324", nullptr},
      {"double", "inf", "\"inf\"", nullptr},
      {"double", "nan", "\"nan\"", nullptr},
      {"double", "1x", nullptr, "'1x' is not a valid double value."},
      {"byte", "255", "255", nullptr},
      {"byte", "256", nullptr, "value 256 is out of range for byte"},
      {"uint", "-1", nullptr, "value -1 is out of range for uint"},
      {"long64", "9223372036854775808", nullptr,
       "value 9223372036854775808 is out of range for long64"},
      {"ulong64", "18446744073709551615", "18446744073709551615", nullptr},
      {"complex", "1e39,0", nullptr, "value 1e39,0 is out of range for complex"},
      {"dcomplex", "inf,nan", "[\"inf\",\"nan\"]", nullptr},
  };
  // All cases write to this one segment, so the type also changes in place from one accepted case
  // to the next.
  Ok({"write", name, "--type", "long", "7"});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    // The "--" ends the options; without it, values such as -1 and -inf would look like options.
    RunResult r = RunTool({"write", name, "--type", c.type, "--", c.value});
    if (c.json) {
      EXPECT_EQ(r.status, 0) << r.err;
      // Both sides are parsed, so numbers are compared by value and not by spelling.
      EXPECT_EQ(ReadJson(name)["value"], json::parse(c.json));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "vyr-gmem: " + std::string(c.err) + "\n");
    }
  }
  // Text output spells the non-finite numbers the same way.
  Ok({"write", name, "--type", "double", "--", "-inf", "nan", "1.5"});
  EXPECT_EQ(Ok({"read", name}).out, "-inf\nnan\n1.5\n");
}

TEST_F(Tool, NamesCompareAsDocumentedAndComeBackFromTheListing) {
  const std::string lower = Track(UniqueName("case"));
  Ok({"write", lower, "1"});
  EXPECT_EQ(ReadJson(Upper(lower))["value"], 1) << "ASCII letter case is ignored";
  const std::string accented = Track(UniqueName("zürich_東京"));
  Ok({"write", accented, "2"});
  std::string other = accented;
  // Both letters are two bytes in UTF-8, and only this letter differs from the stored name. The
  // read must fail, since case is ignored for ASCII alone.
  other.replace(other.find("ü"), std::strlen("ü"), "Ü");
  RunResult r = RunTool({"read", other});
  EXPECT_EQ(r.status, 1) << "other bytes compare exactly";
  // Upper leaves the "ü" untouched, so this spelling still finds the segment.
  EXPECT_EQ(ReadJson(Upper(accented))["value"], 2);

  const std::string newline = Track(UniqueName("two\nlines\\x"));
  Ok({"write", newline, "3"});
  // 300 characters are too many for a readable object name, so this segment is stored under a
  // hash.
  const std::string longName = Track(UniqueName(std::string(300, 'q')));
  Ok({"write", longName, "4"});
  const std::string hidden = Track(UniqueName("hidden"));
  Ok({"write", hidden, "--hidden", "--lock-protect", "5"});

  RunResult plain = Ok({"list"});
  EXPECT_TRUE(std::regex_search(plain.out, std::regex("^NAME +TYPE +DIMS +BYTES +STATUS\n")))
      << plain.out.substr(0, 200);
  // Builds the printed form in two steps. First the line break becomes a backslash and an n; then
  // the last two characters, \X, are replaced by \\X. The name thus ends in TWO\nLINES\\X on a
  // single line.
  const std::string printed = Upper(newline).replace(Upper(newline).find('\n'), 1, "\\n");
  const std::string escaped = printed.substr(0, printed.size() - 2) + "\\\\X";
  const std::string line = LineOf(plain.out, escaped);
  EXPECT_TRUE(std::regex_match(line, std::regex(".* +LONG +scalar +4096 +ok"))) << plain.out;
  EXPECT_TRUE(LineOf(plain.out, Upper(hidden)).empty()) << "hidden segments only with --detail";
  // The object name is a slash, the hashed prefix and the hash; cutting off the first two leaves
  // what the listing shows after "#".
  const auto hash = vyr::ipc::ShmObjectName(longName).substr(1 + vyr::ipc::kHashedPrefix.size());
  EXPECT_FALSE(LineOf(plain.out, "#" + hash).empty()) << "a long name is listed by its hash";

  // The printed names are accepted back.
  EXPECT_EQ(ReadJson(escaped)["value"], 3);
  EXPECT_EQ(ReadJson("#" + hash)["value"], 4);

  RunResult detail = Ok({"list", "--detail"});
  EXPECT_TRUE(std::regex_search(
      detail.out,
      std::regex("^NAME +TYPE +DIMS +BYTES +STATUS +USED +MAPPED +HIDDEN +LOCK +MARK\n")));
  EXPECT_TRUE(
      std::regex_match(LineOf(detail.out, Upper(hidden)),
                       std::regex(".* +LONG +scalar +4096 +ok +0 +4736 +yes +GMEMLOCK_[0-9]+ +1")))
      << LineOf(detail.out, Upper(hidden));

  json rows = Rows(true);
  json expected = {{"name", Upper(hidden)}, {"type", "LONG"}, {"dims", json::array()},
                   {"bytes", 4096},         {"status", "ok"}, {"used", 0},
                   {"mapped", 4736},        {"hidden", true}};
  // Without this flag the test would pass when the hidden segment is missing from the rows
  // altogether.
  bool found = false;
  for (const auto& row : rows) {
    if (row["name"] != Upper(hidden)) continue;
    found = true;
    for (const auto& [k, v] : expected.items()) EXPECT_EQ(row[k], v) << k;
    EXPECT_EQ(row["mark"], 1);
  }
  EXPECT_TRUE(found) << rows.dump();
  for (const auto& row : Rows()) EXPECT_NE(row["name"], Upper(hidden));

  // destroy takes the printed forms as well; the files are then looked up by the original names,
  // to show that the right ones went.
  Ok({"destroy", escaped});
  Ok({"destroy", "#" + hash});
  EXPECT_FALSE(std::ifstream(ShmPath(newline)).good());
  EXPECT_FALSE(std::ifstream(ShmPath(longName)).good());
}

TEST_F(Tool, FilesThatAreNotSegmentsAreShownAndLeftAlone) {
  // Garbage; a header with the magic but impossible dimensions; a zero header
  // of the size a creator gives (a segment being set up right now).
  const std::string garbage = Track(UniqueName("garbage"));
  const std::string damaged = Track(UniqueName("damaged"));
  const std::string fresh = Track(UniqueName("fresh"));
  std::string bytes(5000, '\x5a');
  std::ofstream(ShmPath(garbage), std::ios::binary) << bytes;
  // 640 + 4096 bytes, the size of a segment with default room, so the size alone does not give the
  // file away.
  std::string header(4736, '\0');
  const std::uint16_t control = 0xCAB;
  const std::int64_t type = VYR_TYP_LONG, nDims = 100;
  // The fields are placed by byte offset: the magic at 8, the type at 56 and the number of
  // dimensions at 80. The magic and type pass, while 100 dimensions exceed the limit of 64.
  std::memcpy(&header[8], &control, 2);
  std::memcpy(&header[56], &type, 8);
  std::memcpy(&header[80], &nDims, 8);
  std::ofstream(ShmPath(damaged), std::ios::binary) << header;
  // The temporary stream closes at the end of the statement, so the content is complete on disk
  // before the tool runs.
  std::ofstream(ShmPath(fresh), std::ios::binary) << std::string(4736, '\0');
  const std::string names[] = {garbage, damaged, fresh};
  std::vector<std::string> before;
  // Taken before the first command, so the comparison further down covers the listing as well as
  // read, destroy and write.
  for (const auto& n : names) before.push_back(Slurp(ShmPath(n)));

  RunResult list = Ok({"list"});
  EXPECT_TRUE(std::regex_match(LineOf(list.out, Upper(garbage)),
                               std::regex(".* +- +- +- +\\(not a global memory segment\\)")));
  EXPECT_TRUE(std::regex_match(LineOf(list.out, Upper(damaged)),
                               std::regex(".* +\\(not a global memory segment\\)")));
  EXPECT_TRUE(
      std::regex_match(LineOf(list.out, Upper(fresh)), std::regex(".* +\\(being written\\)")))
      << LineOf(list.out, Upper(fresh));

  RunResult r = RunTool({"read", fresh});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is being written"), std::string::npos) << r.err;
  for (const auto& n : names) {
    EXPECT_EQ(RunTool({"read", n}).status, 1);
    EXPECT_EQ(RunTool({"destroy", n}).status, 1);
    // Even the all-zero file is refused, since its creator may still be about to fill it in.
    RunResult w = RunTool({"write", n, "1"});
    EXPECT_EQ(w.status, 1) << n;
  }
  for (std::size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(Slurp(ShmPath(names[i])), before[i]) << names[i] << " changed";
  for (const auto& n : names) {
    Ok({"destroy", "--force", n});
    EXPECT_FALSE(std::ifstream(ShmPath(n)).good());
  }
}

TEST_F(Tool, AWriteThatNeverFinishedIsReportedAsSuch) {
  const std::string name = UniqueName("cut");
  Ok({"write", name, "--type", "long", "1"});
  ASSERT_EQ(Map(name, 4096), 0) << VYR_GMEM_GetLastError();
  // A writer that stopped inside its write leaves the status it sets first.
  const std::int64_t underWay = GMEM_FAILURE;
  // The write status is the first field of the segment. Setting it back to GMEM_FAILURE after a
  // complete write leaves the slot as a writer stopped halfway would, without having to kill a
  // process.
  std::memcpy(Raw(name), &underWay, sizeof underWay);
  RunResult r = RunTool({"read", name});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "vyr-gmem: Last global memory write did not complete (the writer stopped during the "
            "write)\n");
  // The listing names both possibilities, because the status alone does not tell a writer still at
  // work from one that died.
  EXPECT_TRUE(std::regex_match(LineOf(Ok({"list"}).out, Upper(name)),
                               std::regex(".* +write under way or interrupted")));
  // An interrupted write does not block the segment: an ordinary write replaces it, with neither
  // --force nor a destroy first.
  Ok({"write", name, "--type", "long", "2"});
  EXPECT_EQ(ReadJson(name)["value"], 2);
}

}  // namespace
