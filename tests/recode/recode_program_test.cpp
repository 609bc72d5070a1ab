// Runs the built recode program in a fresh directory per case and checks the
// bytes of recoutput, the text on standard output and the exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// Owns one fresh directory for as long as the object lives. Each test makes one inside its loop,
// so every program run starts with only the files that case wrote and the directory goes when the
// iteration ends, even when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and path_ is taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "recode-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failure here instead of throwing, which in a
    // destructor would end the test program. It removes symbolic links themselves, so the links to
    // /dev/full and /dev/zero go without touching the devices.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time, perhaps while the other object still
  // uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the program under test is started.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

void writeBytes(const fs::path& p, const Bytes& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty vector, the same as an empty file. Callers that
// must tell the two apart check is_regular_file first.
Bytes readBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct RunResult {
  // A program killed by signal 6 gives -6, so a crash can never equal one of the expected
  // statuses, which are all zero or more.
  int status = -1;  // exit status, or -signal number
  std::string out;
};

// Runs recode in dir.
RunResult runRecode(const fs::path& dir) {
  // The child writes its standard output into fds[1] and the parent collects it from fds[0].
  // Standard error is not redirected and shows up in the test's own output.
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    // The program takes no arguments and finds its files by fixed names, so the working directory
    // selects the case. As the change comes before execl, a relative RECODE_PROGRAM would be
    // looked up inside dir. Status 127 marks a child that never became the program.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    // In sanitizer builds a huge row buffer must fail like calloc does,
    // not abort the program.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept in front, joined by a colon: "a=1" becomes
    // "a=1:allocator_may_return_null=1". ColumnCountBeyondMemoryFailsAllocation depends on this to
    // see the program's own message and status 2 in such a build.
    std::string opts = asan ? std::string(asan) + ":" : std::string();
    ::setenv("ASAN_OPTIONS", (opts + "allocator_may_return_null=1").c_str(), 1);
    ::execl(RECODE_PROGRAM, "recode", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  RunResult r;
  char buf[4096];
  // The pipe is read to its end before waitpid. Waiting first could hang, since a child that fills
  // the pipe blocks until someone reads. The end is only seen because the parent has closed its
  // own copy of the write end.
  for (;;) {
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got > 0) {
      // The length is passed explicitly because buf is not null-terminated and read may return
      // fewer bytes than asked for.
      r.out.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // An exit status of 8 stays 8, while death by signal 11 becomes -11.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  return r;
}

// The expected text of standard output, piece by piece.
std::string tableHeader() {
  return "Pixels are being recoded using recode file recode.txt.\n"
         "   Old code ---> New code\n";
}
// Columns come first in this message, whereas recsize.txt gives the rows first. With kTwoByThree
// the call is therefore reading(3, 2).
std::string reading(long cols, long rows) {
  return "Reading " + std::to_string(cols) + " columns and " + std::to_string(rows) +
         " rows from file recinput.\n";
}
const std::string kFinish = "File written OK.\nRecode:Normal Finish.\n";

// Test pixels that differ from their neighbours. As 37 is odd, any 256 consecutive values are all
// different, so iota(256) holds each code exactly once. The sequence starts 11, 48, 85 and repeats
// after 256 bytes, which means a copy shifted by a multiple of 256 would look the same.
Bytes iota(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 37 + 11);
  return b;
}

// What stands at the name recoutput before the run: nothing, a directory that makes opening fail,
// or a link to /dev/full, which opens but refuses data with a no-space error.
enum class OutputSlot { Free, Directory, FullDevice };

// One program run. An absent optional means the file is not created, which differs from an empty
// string or an empty Bytes, where the file exists with no content.
struct Case {
  const char* name;
  std::optional<std::string> table;  // recode.txt; absent when empty optional
  std::optional<std::string> size;   // recsize.txt
  std::optional<Bytes> input;        // recinput
  OutputSlot output;
  std::string expectedOut;
  int expectedStatus;
  std::optional<Bytes> expectedOutput;  // recoutput; must not exist when empty
};

const Bytes kSixPixels = {0, 1, 2, 3, 4, 5};
const std::string kTwoByThree = "rows 2\ncolumns 3\n";

// The expected results also fix the order in which the program works. The table is read and listed
// first, then recinput is opened, then recoutput, then recsize.txt. So a missing recinput leaves
// no recoutput behind, while a missing recsize.txt leaves an empty one.
std::vector<Case> cases() {
  // 3u << 20 is 3145728 bytes, exactly the column count of FailedWriteOfAWideRowIsAnError, so that
  // case fails on writing and not on a short input.
  const Bytes bigRow = iota(3u << 20);
  std::string plusOne;
  // The last pair is "255 256", whose new code does not fit a byte: it is listed as 256 but
  // written as 0.
  for (int v = 0; v < 256; ++v) plusOne += std::to_string(v) + " " + std::to_string(v + 1) + "\n";
  std::string plusOneLines;
  for (int v = 0; v < 256; ++v) {
    char line[64];
    // Old codes are padded to eleven places in all and new codes to three, the layout spelled out
    // by hand in the cases below. The widths are minimums, so longer numbers push the line out
    // instead of being cut.
    std::snprintf(line, sizeof line, "   %8d ---> %3d\n", v, v + 1);
    plusOneLines += line;
  }
  const std::string longLabel(200, 'L');

  // New codes are listed as given, but only their low eight bits are written: 256 gives 0, 300
  // gives 300 - 256 = 44, -1 gives 255 and -300 gives 512 - 300 = 212. Old codes are not reduced
  // that way, so 256 as an old code must not change pixel 0.
  return {
      {"EmptyTableLeavesImageUnchanged", "", kTwoByThree, kSixPixels, OutputSlot::Free,
       tableHeader() + reading(3, 2) + kFinish, 0, kSixPixels},
      {"MalformedThirdLineStopsTheTable", "1 9\n2 8\nx 7\n4 6\n", kTwoByThree, kSixPixels,
       OutputSlot::Free,
       tableHeader() + "          1 --->   9\n          2 --->   8\n" + reading(3, 2) + kFinish, 0,
       Bytes{0, 9, 8, 3, 4, 5}},
      {"NewCodesOutsideByteWriteLowEightBits", "1 256\n2 300\n3 -1\n4 -300\n", kTwoByThree,
       kSixPixels, OutputSlot::Free,
       tableHeader() +
           "          1 ---> 256\n          2 ---> 300\n          3 --->  -1\n"
           "          4 ---> -300\n" +
           reading(3, 2) + kFinish,
       0, Bytes{0, 0, 44, 255, 212, 5}},
      {"RepeatedOldCodeTakesLastAndPrintsBoth", "5 1\n5 2\n", kTwoByThree, kSixPixels,
       OutputSlot::Free,
       tableHeader() + "          5 --->   1\n          5 --->   2\n" + reading(3, 2) + kFinish, 0,
       Bytes{0, 1, 2, 3, 4, 2}},
      {"PairsOnOneLineAndAnyWhiteSpace", "1\t7   2\n\n 8\n", kTwoByThree, kSixPixels,
       OutputSlot::Free,
       tableHeader() + "          1 --->   7\n          2 --->   8\n" + reading(3, 2) + kFinish, 0,
       Bytes{0, 7, 8, 3, 4, 5}},
      {"EveryCodeRecoded", plusOne, "r 1\nc 256\n", iota(256), OutputSlot::Free,
       tableHeader() + plusOneLines + reading(256, 1) + kFinish, 0,
       [] {
         Bytes b = iota(256);
         // Worked out separately from the table text. The cast wraps 255 + 1 to 0, which matches
         // the low eight bits of the new code 256.
         for (auto& v : b) v = static_cast<unsigned char>(v + 1);
         return b;
       }()},
      {"ZeroRowsWritesEmptyOutput", "1 9\n", "rows 0\ncolumns 3\n", kSixPixels, OutputSlot::Free,
       tableHeader() + "          1 --->   9\n" + reading(3, 0) + kFinish, 0, Bytes{}},
      {"UnreadableRowCountCountsAsZero", "", "rows many\ncolumns 3\n", kSixPixels, OutputSlot::Free,
       tableHeader() + reading(0, 0) + kFinish, 0, Bytes{}},
      {"ShortInputStopsAfterCompleteRows", "11 7\n", "rows 3\ncolumns 4\n", iota(10),
       OutputSlot::Free,
       tableHeader() + "         11 --->   7\n" + reading(4, 3) +
           "\nRecode: error reading input bsq.\n",
       8,
       [] {
         // Ten input bytes make two whole rows of four. The two bytes left over belong to an
         // incomplete third row and must not appear in recoutput. Only the first of the eight
         // bytes is 11, the one code the table changes.
         Bytes b = iota(8);
         b[0] = 7;  // iota starts at 11
         return b;
       }()},
      {"LongerInputCopiedOnlyUpToRowsTimesColumns", "", kTwoByThree, iota(100), OutputSlot::Free,
       tableHeader() + reading(3, 2) + kFinish, 0, iota(6)},
      {"MissingTableFile", std::nullopt, kTwoByThree, kSixPixels, OutputSlot::Free,
       "\nRecode:Error opening recode.txt\n", 5, std::nullopt},
      {"MissingInputFile", "1 2\n", kTwoByThree, std::nullopt, OutputSlot::Free,
       tableHeader() + "          1 --->   2\n" + "\nRecode:Error opening recinput\n", 4,
       std::nullopt},
      {"OutputCannotBeOpened", "", kTwoByThree, kSixPixels, OutputSlot::Directory,
       tableHeader() + "\nRecode:Error opening recoutput\n", 3, std::nullopt},
      {"MissingSizeFileLeavesEmptyOutput", "", std::nullopt, kSixPixels, OutputSlot::Free,
       tableHeader() + "\nRecode:Error opening recsize.txt\n", 7, Bytes{}},

      // Old codes the table has no entry for are reported and left out.
      {"OldCodeOutsideByteIsSkipped", "-1 9\n256 9\n9223372036854775807 9\n2 6\n", kTwoByThree,
       kSixPixels, OutputSlot::Free,
       tableHeader() + "         -1 --->   9   skipped: old code not in 0 to 255\n" +
           "        256 --->   9   skipped: old code not in 0 to 255\n" +
           "   9223372036854775807 --->   9   skipped: old code not in 0 to 255\n" +
           "          2 --->   6\n" + reading(3, 2) + kFinish,
       0, Bytes{0, 1, 6, 3, 4, 5}},
      // Labels of any length are read to their end; the counts still read.
      {"LongLabelsStillGiveTheCounts", "", longLabel + " 2\n" + longLabel + " 3\n", kSixPixels,
       OutputSlot::Free, tableHeader() + reading(3, 2) + kFinish, 0, kSixPixels},
      {"LabelOfExactlyTwentyNineCharacters", "",
       std::string(29, 'x') + " 2\n" + std::string(30, 'y') + " 3\n", kSixPixels, OutputSlot::Free,
       tableHeader() + reading(3, 2) + kFinish, 0, kSixPixels},
      {"NegativeRowCountRefused", "", "rows -2\ncolumns 3\n", kSixPixels, OutputSlot::Free,
       tableHeader() + reading(3, -2) + "\nRecode: negative row or column count in recsize.txt.\n",
       9, Bytes{}},
      {"NegativeColumnCountRefused", "", "rows 2\ncolumns -3\n", kSixPixels, OutputSlot::Free,
       tableHeader() + reading(-3, 2) + "\nRecode: negative row or column count in recsize.txt.\n",
       9, Bytes{}},
      {"ColumnCountBeyondMemoryFailsAllocation", "", "rows 1\ncolumns 4611686018427387904\n",
       kSixPixels, OutputSlot::Free,
       tableHeader() + reading(4611686018427387904L, 1) + "\nRecode:malloc failed, matrix_in.\n", 2,
       Bytes{}},
      {"HugeRowCountWithNoColumnsEndsAtOnce", "", "rows 9223372036854775807\ncolumns 0\n",
       kSixPixels, OutputSlot::Free, tableHeader() + reading(0, 9223372036854775807L) + kFinish, 0,
       Bytes{}},
      // A full device refuses the first block, of grouped narrow rows or of
      // a piece of a wide row alike.
      {"FailedWriteOfNarrowRowsIsAnError", "", kTwoByThree, kSixPixels, OutputSlot::FullDevice,
       tableHeader() + reading(3, 2) + "\nRecode: error writing output file.\n", 8, std::nullopt},
      {"FailedWriteOfAWideRowIsAnError", "", "rows 1\ncolumns 3145728\n", bigRow,
       OutputSlot::FullDevice,
       tableHeader() + reading(3145728, 1) + "\nRecode: error writing output file.\n", 8,
       std::nullopt},
  };
}

TEST(RecodeProgram, CasesGiveBytesMessagesAndStatus) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so files of one case cannot reach the next.
    TempDir dir;
    const fs::path d = dir.path();
    if (c.table) writeFile(d / "recode.txt", *c.table);
    if (c.size) writeFile(d / "recsize.txt", *c.size);
    if (c.input) writeBytes(d / "recinput", *c.input);
    if (c.output == OutputSlot::Directory) fs::create_directory(d / "recoutput");
    if (c.output == OutputSlot::FullDevice) fs::create_symlink("/dev/full", d / "recoutput");

    const RunResult r = runRecode(d);
    // EXPECT lets the remaining checks and cases run after a mismatch, and the trace above names
    // the case it belongs to.
    EXPECT_EQ(r.status, c.expectedStatus);
    EXPECT_EQ(r.out, c.expectedOut);
    if (c.expectedOutput) {
      // Without this check a missing recoutput would pass as the empty output some cases expect.
      // As an ASSERT it leaves the whole test, so later cases do not run after it fails.
      ASSERT_TRUE(fs::is_regular_file(d / "recoutput"));
      EXPECT_EQ(readBytes(d / "recoutput"), *c.expectedOutput);
    } else if (c.output == OutputSlot::Free) {
      EXPECT_FALSE(fs::exists(d / "recoutput"));
    }
  }
}

// An input file that is there but is no regular file (a directory, a pipe, a
// device) is refused like a missing one: its opening message and status, and
// nothing read from it. A link to a regular file is still read.
TEST(RecodeProgram, InputThatIsNotARegularFileFailsLikeAMissingOne) {
  enum class Kind { Directory, Fifo, DeviceLink, LinkToRegularFile };
  struct Row {
    const char* name;
    const char* file;
    Kind kind;
    std::string expectedOut;
    int expectedStatus;
    std::optional<Bytes> expectedOutput;  // recoutput; must not exist when empty
  };
  const std::string table = tableHeader() + "          1 --->   7\n";
  // Status and message name the file that was replaced: 5 for recode.txt, 4 for recinput and 7 for
  // recsize.txt. Only the recsize.txt rows expect an empty recoutput, because it is already open
  // by the time the sizes are read.
  const Row rows[] = {
      {"TableIsDirectory", "recode.txt", Kind::Directory, "\nRecode:Error opening recode.txt\n", 5,
       std::nullopt},
      {"TableIsFifo", "recode.txt", Kind::Fifo, "\nRecode:Error opening recode.txt\n", 5,
       std::nullopt},
      {"InputIsDirectory", "recinput", Kind::Directory, table + "\nRecode:Error opening recinput\n",
       4, std::nullopt},
      {"InputIsFifo", "recinput", Kind::Fifo, table + "\nRecode:Error opening recinput\n", 4,
       std::nullopt},
      {"InputIsDevice", "recinput", Kind::DeviceLink, table + "\nRecode:Error opening recinput\n",
       4, std::nullopt},
      {"SizeIsDirectory", "recsize.txt", Kind::Directory,
       table + "\nRecode:Error opening recsize.txt\n", 7, Bytes{}},
      {"SizeIsDevice", "recsize.txt", Kind::DeviceLink,
       table + "\nRecode:Error opening recsize.txt\n", 7, Bytes{}},
      {"InputIsLinkToRegularFile", "recinput", Kind::LinkToRegularFile,
       table + reading(3, 2) + kFinish, 0, Bytes{0, 7, 2, 3, 4, 5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path d = dir.path();
    // All three inputs start out valid, so the one replaced below is the only cause of a failure.
    writeFile(d / "recode.txt", "1 7\n");
    writeFile(d / "recsize.txt", kTwoByThree);
    writeBytes(d / "recinput", kSixPixels);
    const fs::path special = d / row.file;
    const fs::path moved = d / "elsewhere";
    // The good file is moved rather than deleted, which frees its name for the special file and
    // keeps a target for LinkToRegularFile.
    fs::rename(special, moved);
    switch (row.kind) {
      case Kind::Directory:
        fs::create_directory(special);
        break;
      case Kind::Fifo:
        // Nothing ever writes to this pipe. A program that opened it with a plain blocking open
        // would wait forever, and runRecode with it.
        ASSERT_EQ(::mkfifo(special.c_str(), 0600), 0);
        break;
      case Kind::DeviceLink:
        // /dev/zero opens and reads without error and never ends, so only a check of the file's
        // type can refuse it.
        fs::create_symlink("/dev/zero", special);
        break;
      case Kind::LinkToRegularFile:
        fs::create_symlink(moved, special);
        break;
    }

    const RunResult r = runRecode(d);
    EXPECT_EQ(r.status, row.expectedStatus);
    EXPECT_EQ(r.out, row.expectedOut);
    if (row.expectedOutput) {
      ASSERT_TRUE(fs::is_regular_file(d / "recoutput"));
      EXPECT_EQ(readBytes(d / "recoutput"), *row.expectedOutput);
    } else {
      EXPECT_FALSE(fs::exists(d / "recoutput"));
    }
  }
}

// Every way through the copy: narrow rows grouped into blocks (a group that
// divides the block or not, a row of exactly one block), rows cut into pieces
// (a little and much wider than a block), and inputs that end inside a group,
// at a group's end, inside a wide row's first or a later piece, at a wide
// row's end, or go on past the image. recoutput holds exactly the whole rows
// that arrived, recoded; the table adds one to every code, so a pixel recoded
// twice or not at all shows.
TEST(RecodeProgram, WholeRowsCopiedForEveryWidthAndInputLength) {
  // Has to equal the block size in the program. With another value the tests could still pass, but
  // the shapes would no longer fall on the edges they are named after.
  constexpr long kBlock = 128 * 1024;  // the program's block
  // 655367 bytes: five full blocks and a last piece of seven.
  constexpr long kVeryWide = 5 * kBlock + 7;
  struct Shape {
    const char* name;
    long rows, cols, inputBytes;
  };
  // Of rows 100 wide, 1310 fit in a block of 131072 bytes, which is 131000 bytes, the input length
  // of InputEndsAtAGroupsEnd. An input of 150050 ends 50 bytes into row 1501, past that first
  // group. Rows of 1001 fit 130 times, so 300 rows leave a smaller last group.
  const Shape shapes[] = {
      {"OnePixelRows", 5, 1, 5},
      {"NarrowRowsInSeveralGroups", 3000, 100, 300000},
      {"NarrowRowsNotDividingTheBlock", 300, 1001, 300300},
      {"RowJustUnderABlock", 3, kBlock - 1, 3 * (kBlock - 1)},
      {"RowOfExactlyABlock", 3, kBlock, 3 * kBlock},
      {"RowJustOverABlock", 3, kBlock + 1, 3 * (kBlock + 1)},
      {"VeryWideRowsOfManyPieces", 2, kVeryWide, 2 * kVeryWide},
      {"InputLongerThanTheImage", 4, 1000, 4999},
      {"EmptyInput", 2, 100, 0},
      {"InputEndsInsideALaterGroup", 3000, 100, 150050},
      {"InputEndsAtAGroupsEnd", 3000, 100, 131000},
      {"InputEndsInsideTheFirstRow", 3000, 100, 99},
      {"InputEndsInsideAWideRowsFirstPiece", 3, kBlock + 1, kBlock + 1 + 10},
      {"InputEndsInsideAWideRowsLaterPiece", 3, kVeryWide, kVeryWide + 3 * kBlock},
      {"InputEndsAtAWideRowsEnd", 3, kVeryWide, 2 * kVeryWide},
      {"InputEndsInsideTheFirstWideRow", 2, kVeryWide, 100},
  };
  std::string plusOne;
  std::string plusOneLines;
  for (int v = 0; v < 256; ++v) {
    plusOne += std::to_string(v) + " " + std::to_string(v + 1) + "\n";
    char line[64];
    std::snprintf(line, sizeof line, "   %8d ---> %3d\n", v, v + 1);
    plusOneLines += line;
  }
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::string(s.name) + ": " + std::to_string(s.rows) + " x " +
                 std::to_string(s.cols) + ", input of " + std::to_string(s.inputBytes));
    TempDir dir;
    const fs::path d = dir.path();
    writeFile(d / "recode.txt", plusOne);
    writeFile(d / "recsize.txt",
              "rows " + std::to_string(s.rows) + "\ncolumns " + std::to_string(s.cols) + "\n");
    const Bytes in = iota(static_cast<std::size_t>(s.inputBytes));
    writeBytes(d / "recinput", in);
    // Integer division drops a row that arrived in part, and min drops input past the image: 4999
    // / 1000 gives 4 of 4 rows, 150050 / 100 gives 1500 of 3000. The column count must not be zero
    // here.
    const long wholeRows = std::min(s.rows, s.inputBytes / s.cols);
    Bytes want(in.begin(), in.begin() + wholeRows * s.cols);
    for (auto& b : want) b = static_cast<unsigned char>(b + 1);
    // Surplus input still counts as complete. Only missing rows lead to status 8, and the rows
    // before the gap are expected in the file all the same.
    const bool complete = wholeRows == s.rows;

    const RunResult r = runRecode(d);
    EXPECT_EQ(r.status, complete ? 0 : 8);
    EXPECT_EQ(r.out, tableHeader() + plusOneLines + reading(s.cols, s.rows) +
                         (complete ? kFinish : "\nRecode: error reading input bsq.\n"));
    const Bytes got = readBytes(d / "recoutput");
    // Comparing the sizes separately shows how many bytes are missing or extra, which the plain
    // true or false of the next check cannot tell.
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

// What reaches a pipe cannot be taken back: rows go out whole or not at
// all, also when the input ends inside a row that spans several blocks.
TEST(RecodeProgram, OutputPipeReceivesWholeRowsOnly) {
  constexpr long kBlock = 128 * 1024;  // the program's block
  struct Shape {
    const char* name;
    long rows, cols, inputBytes;
  };
  // The wide row is 393221 bytes. The input holds one such row and 262144 bytes of the second, two
  // full blocks that must be held back because the row never completes.
  const Shape shapes[] = {
      {"NarrowRowsEndingInsideAGroup", 3000, 100, 150050},
      {"WideRowsEndingInsideALaterPiece", 3, 3 * kBlock + 5, 3 * kBlock + 5 + 2 * kBlock},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    const fs::path d = dir.path();
    // An empty table changes no pixel, so the expected bytes are simply the start of the input.
    writeFile(d / "recode.txt", "");
    writeFile(d / "recsize.txt",
              "rows " + std::to_string(s.rows) + "\ncolumns " + std::to_string(s.cols) + "\n");
    const Bytes in = iota(static_cast<std::size_t>(s.inputBytes));
    writeBytes(d / "recinput", in);
    const fs::path fifo = d / "recoutput";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    Bytes received;
    std::atomic<bool> readerDone{false};
    // Reading needs its own thread: opening a pipe waits for the other end, and the program blocks
    // once the pipe is full. Only this thread touches received until the join, while readerDone is
    // atomic because both threads use it.
    std::thread reader([&] {
      const int fd = ::open(fifo.c_str(), O_RDONLY);
      if (fd < 0) {
        // Must be set on this path too, or the loop after the run would never finish.
        readerDone = true;
        return;
      }
      char buf[65536];
      for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // Zero means every writer has closed the pipe, which is the normal end of the output.
        if (got <= 0) break;
        received.insert(received.end(), buf, buf + got);
      }
      ::close(fd);
      readerDone = true;
    });
    const RunResult r = runRecode(d);
    // Should the program not have opened the pipe, the reader is let go.
    while (!readerDone) {
      // A non-blocking open for writing fails while no reader is there, and succeeds once the
      // reader waits in its own open. Closing it again then gives the reader an end of file. It is
      // repeated because the thread may not have reached its open yet.
      const int release = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (release >= 0) ::close(release);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // After the join received no longer changes and can be read here without a lock.
    reader.join();

    EXPECT_EQ(r.status, 8) << r.out;
    // Dividing and multiplying back rounds down to whole rows: 150050 becomes 150000.
    const Bytes want(in.begin(), in.begin() + s.inputBytes / s.cols * s.cols);
    EXPECT_EQ(received.size(), want.size());
    EXPECT_TRUE(received == want);
  }
}

}  // namespace
