// Files that other programs change or damage while, or before, the module
// reads them: a parallel read reads the files the object opened, whatever
// happened to the name since; header counts that the files cannot hold are
// failed reads in bounded memory; an index entry that points into the .shp
// header is a failed read of that entity.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "reading_util.h"
#include "shape_fixture.h"

using namespace shapetest;
using readingtest::EntityValue;
using readingtest::PropertyValue;

namespace {

constexpr int kPairs = 4;

// Writes `count` points (first + i, -i) with the attributes ID = first + i
// and NAME "p<first + i>": files that differ in every record for different
// `first`.
void writeNumbered(const std::string& base, int count, int first) {
  std::vector<Shape> shapes;
  Table table{{{"ID", FTInteger, 9, 0}, {"NAME", FTString, 12, 0}}, {}};
  for (int i = 0; i < count; ++i) {
    shapes.push_back(Shape{{{Vertex{double(first + i), double(-i)}}}, {}});
    table.records.push_back({static_cast<long long>(first + i), "p" + std::to_string(first + i)});
  }
  writeShapes(base, SHPT_POINT, shapes, table);
}

// Everything one object reads of its file.
struct Reading {
  std::vector<EntityValue> entities;
  std::vector<std::string> records;
  std::map<std::string, PropertyValue> bounds;
};

Reading readEverything(ShapeObject& obj) {
  Reading r;
  vyrhost::Var entities =
      obj.function("GETENTITY", {}, std::move(Kw().set("ALL", 1).set("ATTRIBUTES", 1)));
  r.entities = readingtest::entityValues(entities);
  readingtest::freeEntityHeap(entities);
  r.records = readingtest::attributeRows(
      obj.function("GETATTRIBUTES", {}, std::move(Kw().set("ALL", 1))).get());
  r.bounds = readingtest::getProperties(obj, {"BBOX", "CORNERS_2D", "N_VERTICES", "N_PARTS"});
  return r;
}

// What `obj` reads through its handle pairs and what it reads through its
// own handles alone (VYR_SHAPE_NUM_THREADS 1 for the read).
std::pair<Reading, Reading> parallelAndSequential(ShapeObject& obj) {
  Reading parallel = readEverything(obj);
  ScopedEnv one("VYR_SHAPE_NUM_THREADS", "1");
  return {std::move(parallel), readEverything(obj)};
}

// Restores the working directory at scope end.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

class UntrustedFiles : public ShapeTest {
 protected:
  ScopedEnv threads{"VYR_SHAPE_NUM_THREADS", std::to_string(kPairs)};
  ScopedEnv threshold{"VYR_SHAPE_ENTITY_THRESHOLD", "50"};
};

// Object A keeps `roads` open and has read it through its pairs; then the
// name comes to stand for other files, and object B opens it. B's parallel
// reads give what B's own handles give: the new files, never A's.
TEST_F(UntrustedFiles, ParallelReadsReadTheFilesTheObjectOpened) {
  struct Row {
    const char* what;
    // Makes `roads` (as B will open it) stand for 300 points from 5000 on,
    // after A opened `roads` (in dir/a, the working directory) on 300 from 0:
    // as many records, none the same.
    std::function<void()> change;
  };
  const std::string a = file("a"), b = file("b");
  std::filesystem::create_directory(a);
  std::filesystem::create_directory(b);
  const Row rows[] = {
      {"replaced: written aside, renamed over the name",
       [&] {
         writeNumbered(a + "/aside", 300, 5000);
         for (const char* ext : {".shp", ".shx", ".dbf"}) {
           std::filesystem::rename(a + "/aside" + ext, a + "/roads" + ext);
         }
       }},
      {"rewritten in place",
       [&] {
         writeNumbered(b + "/aside", 300, 5000);
         for (const char* ext : {".shp", ".shx", ".dbf"}) {
           std::ifstream in(b + "/aside" + ext, std::ios::binary);
           std::ofstream out(a + "/roads" + ext, std::ios::binary | std::ios::trunc);
           out << in.rdbuf();
         }
       }},
      {"the same relative name in another directory",
       [&] {
         writeNumbered(b + "/roads", 300, 5000);
         std::filesystem::current_path(b);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    writeNumbered(a + "/roads", 300, 0);
    ScopedCwd cwd(a);
    ShapeObject objectA("roads");
    ASSERT_EQ(objectA.initResult(), 1);
    const Reading firstA = readEverything(objectA);
    ASSERT_EQ(firstA.entities.size(), 300u);

    row.change();
    const int before = openFdsUnder(std::filesystem::current_path().string());
    ShapeObject objectB("roads");
    ASSERT_EQ(objectB.initResult(), 1);
    const auto [parallel, sequential] = parallelAndSequential(objectB);
    ASSERT_EQ(sequential.entities.size(), 300u);
    EXPECT_EQ(sequential.entities[299].bounds[0], 5299);
    EXPECT_EQ(parallel.entities, sequential.entities);
    EXPECT_EQ(parallel.records, sequential.records);
    EXPECT_EQ(parallel.bounds, sequential.bounds);
    // B has handle pairs of its own (its three files, and three per pair),
    // so its reads above did go parallel.
    EXPECT_EQ(openFdsUnder(std::filesystem::current_path().string()) - before, 3 + 3 * kPairs);
  }
}

// ------------------------------------------------ counts the files cannot hold

// Runs `call` in a child process whose address space may grow by no more
// than `headroom` bytes. Returns the name of the message it raised and the
// module's kept message after it, as "NAME: kept message"; "" when it
// raised nothing, "(crashed)" when the child did not end normally.
std::string raisedInBoundedMemory(size_t headroom, const std::function<void()>& call) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "(no pipe)";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit rl{};
    getrlimit(RLIMIT_AS, &rl);
    rl.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + headroom;
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    clearShapelibMessage();
    std::string what;
    try {
      call();
    } catch (const vyrhost::Raised& r) {
      what = r.name + ": " + shapelibMessage();
    } catch (...) {
      what = "(another exception)";
    }
    if (write(pipeFds[1], what.data(), what.size()) != static_cast<ssize_t>(what.size())) _exit(4);
    _exit(0);
  }
  close(pipeFds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : "(crashed)";
}

// Overwrites `bytes` at `offset` of `path`.
void patchBytes(const std::string& path, long offset, const std::string& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good());
}

std::string bigEndian(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string littleEndian(uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// A small file whose .dbf header claims 2^31 - 1 records, and one whose
// .shx header claims 1,048,575 entities (the most Shapelib takes as the
// header says), each holding 3. Every read that would size its result by
// the claim fails at once; nothing near the claim is allocated (the child
// may grow by 32 MB; the claims would take 8 GiB and over 100 MB). The
// .shx is measured too: one of 200 entries whose header claims 400, beside
// a .shp long enough for 400 records.
TEST_F(UntrustedFiles, HeaderCountsBeyondTheFilesAreFailedReadsInBoundedMemory) {
  const std::string manyRecords = file("records"), manyEntities = file("entities");
  const std::string shortIndex = file("index");
  writeNumbered(manyRecords, 3, 0);
  writeNumbered(manyEntities, 3, 0);
  writeNumbered(shortIndex, 200, 0);
  patchBytes(manyRecords + ".dbf", 4, littleEndian(0x7fffffff));
  patchBytes(manyEntities + ".shx", 24, bigEndian((100 + 8 * 1048575) / 2));
  patchBytes(shortIndex + ".shx", 24, bigEndian((100 + 8 * 400) / 2));
  ASSERT_LT(std::filesystem::file_size(manyRecords + ".dbf"), 500u);

  ShapeObject records(manyRecords);
  ShapeObject entities(manyEntities);
  ShapeObject index(shortIndex);
  ASSERT_EQ(records.initResult(), 1);
  ASSERT_EQ(entities.initResult(), 1);
  ASSERT_EQ(index.initResult(), 1);
  // The files open as their headers say ...
  auto counts = readingtest::getProperties(records, {"N_RECORDS"});
  EXPECT_EQ(counts.at("N_RECORDS").numbers, std::vector<double>{2147483647});
  counts = readingtest::getProperties(entities, {"N_ENTITIES"});
  EXPECT_EQ(counts.at("N_ENTITIES").numbers, std::vector<double>{1048575});
  // ... but a count they cannot hold asks for no handle pairs.
  EXPECT_EQ(openFdsUnder(manyEntities), 3);

  const struct {
    const char* what;
    std::function<void()> call;
    const char* raised;
    const char* why;  // how the kept message starts
  } cases[] = {
      {"GETATTRIBUTES ALL", [&] { records.function("GETATTRIBUTES", {}, Kw().set("ALL", 1)); },
       "VYR_M_SHAPE_ATTRREADERR", "The .dbf header lists 2147483647 records, but the .dbf of"},
      {"GETENTITY ALL", [&] { entities.function("GETENTITY", {}, Kw().set("ALL", 1)); },
       "VYR_M_SHAPE_ENTREADERR", "The .shx header lists 1048575 entities, but the .shp of"},
      {"GETPROPERTY's pass over every entity",
       [&] {
         Kw kw;
         for (const char* name : {"BBOX", "CORNERS_2D", "N_VERTICES", "N_PARTS"}) {
           kw.setVar(name, vyrhost::Var());
         }
         entities.procedure("GETPROPERTY", {}, kw);
       },
       "VYR_M_SHAPE_ENTREADERR", "The .shx header lists 1048575 entities"},
      {"GETENTITY ALL, an index shorter than its header",
       [&] { index.function("GETENTITY", {}, Kw().set("ALL", 1)); }, "VYR_M_SHAPE_ENTREADERR",
       "The .shx header lists 400 entities, but the .shx of 1700 bytes holds 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Raised for the claim, not for memory that ran out.
    const std::string raised = raisedInBoundedMemory(size_t{32} << 20, c.call);
    EXPECT_EQ(raised.rfind(std::string(c.raised) + ": " + c.why, 0), 0u) << raised;
  }
  // Records and entities the files hold still read one by one.
  EXPECT_EQ(readingtest::attributeRows(
                records.function("GETATTRIBUTES", Args().add(vyrhost::Var::int32s({2, 0}))).get()),
            (std::vector<std::string>{"ATTRIBUTE_0=2|ATTRIBUTE_1=\"p2\"",
                                      "ATTRIBUTE_0=0|ATTRIBUTE_1=\"p0\""}));
  vyrhost::Var third = entities.function("GETENTITY", Args().int32(2));
  EXPECT_EQ(readingtest::entityValues(third).at(0).bounds[0], 2);
}

// ------------------------------------------------ index entries that point at no record

// An index entry that points into the .shp header reads bytes of the header
// as a record (a null shape, or a shape of type 1000 from the version
// field): a failed read of that entity, on every path. One that points past
// the end of the .shp fails as Shapelib fails it.
TEST_F(UntrustedFiles, IndexEntryIntoTheHeaderOrPastTheEndIsAFailedRead) {
  const struct {
    const char* what;
    uint32_t offsetWords;  // entity 1's offset in the .shx, in 16-bit words
  } rows[] = {
      {"offset 0", 0},
      {"the version field read as the shape type", 10},
      {"the last header bytes", 49},
      {"past the end of the .shp", 100000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string base = file("index");
    writeNumbered(base, 60, 0);
    patchBytes(base + ".shx", 100 + 8 * 1, bigEndian(row.offsetWords));
    for (int threads : {1, kPairs}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      ScopedEnv t("VYR_SHAPE_NUM_THREADS", std::to_string(threads));
      ShapeObject obj(base);
      ASSERT_EQ(obj.initResult(), 1);
      const Kw all = std::move(Kw().set("ALL", 1));
      EXPECT_EQ(raisedName([&] { obj.function("GETENTITY", Args().int32(1)); }),
                "VYR_M_SHAPE_ENTREADERR");
      EXPECT_EQ(raisedName([&] { obj.function("GETENTITY", {}, all); }), "VYR_M_SHAPE_ENTREADERR");
      std::string raised;
      readingtest::getProperties(obj, {"BBOX"}, &raised);
      EXPECT_EQ(raised, "VYR_M_SHAPE_ENTREADERR");
      if (row.offsetWords < 50) {
        EXPECT_NE(shapelibMessage().find("The .shx entry of entity 1 points into the .shp header"),
                  std::string::npos)
            << shapelibMessage();
      }
      // The entities around it still read.
      vyrhost::Var around = obj.function("GETENTITY", Args().add(vyrhost::Var::int32s({0, 2})));
      EXPECT_EQ(readingtest::entityValues(around).size(), 2u);
    }
  }
}

}  // namespace
