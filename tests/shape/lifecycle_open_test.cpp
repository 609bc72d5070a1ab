// Shapefile objects through the module: the five ways INIT and OPEN open or
// create files, CLOSE, CLEANUP and session reset, and the handle pairs a
// large file gets for parallel reads.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "ffShapeGuards.h"
#include "ffShapeReadHooks.h"
#include "shape_fixture.h"

namespace fs = std::filesystem;
using shapetest::Kw;
using shapetest::ScopedEnv;
using shapetest::ShapeObject;

namespace {

bool exists(const std::string& path) { return fs::exists(path); }

class OpenTest : public shapetest::ShapeTest {
 protected:
  void SetUp() override {
    ShapeTest::SetUp();
    shapetest::writePoints(points, 3);
  }
  std::string points = file("points");
  // No handle pairs unless a test asks for them.
  ScopedEnv threads{"VYR_SHAPE_NUM_THREADS", "1"};
};

// ----------------------------------------------------------- open modes

struct ModeRow {
  const char* what;
  bool existing;  // on the three-point file, else on a new name
  Kw kw;
  int result;
  int isOpen, shpType;
  bool shp, dbf;          // handles held
  bool madeShp, madeDbf;  // files present afterwards (new names only)
};

std::vector<ModeRow> modeRows() {
  std::vector<ModeRow> rows;
  auto add = [&](const char* what, bool existing, Kw kw, int result, int isOpen, int shpType,
                 bool shp, bool dbf, bool madeShp, bool madeDbf) {
    rows.push_back(
        {what, existing, std::move(kw), result, isOpen, shpType, shp, dbf, madeShp, madeDbf});
  };
  // Creating: a positive entity type always creates.
  add("create polygon files", false, Kw().set("ENTITY_TYPE", SHPT_POLYGON), 1, 3, 5, true, true,
      true, true);
  add("create with UPDATE as well", false, Kw().set("ENTITY_TYPE", SHPT_ARCZ).set("UPDATE", 1), 1,
      3, 13, true, true, true, true);
  add("create an invalid type", false, Kw().set("ENTITY_TYPE", 2), 0, 0, 0, false, false, false,
      false);
  add("create .dbf with entity type", false, Kw().set("ENTITY_TYPE", 2).set("DBF_ONLY", 1), 1, 3, 2,
      false, true, false, true);
  add("create .dbf with DBF_ONLY=2", false, Kw().set("DBF_ONLY", 2), 1, 3, -1, false, true, false,
      true);
  // Opening existing files.
  add("open read-only", true, Kw(), 1, 1, SHPT_POINT, true, true, false, false);
  add("open for update", true, Kw().set("UPDATE", 1), 1, 3, SHPT_POINT, true, true, false, false);
  add("negative entity type opens", true, Kw().set("ENTITY_TYPE", -7), 1, 1, SHPT_POINT, true, true,
      false, false);
  add("ENTITY_TYPE=0 is absent", true, Kw().set("ENTITY_TYPE", 0), 1, 1, SHPT_POINT, true, true,
      false, false);
  add("open .dbf only", true, Kw().set("DBF_ONLY", 1), 1, 1, -1, false, true, false, false);
  add("open .dbf only, negative flag", true, Kw().set("DBF_ONLY", -1).set("ENTITY_TYPE", -4), 1, 1,
      -4, false, true, false, false);
  add("open .dbf only for update", true, Kw().set("DBF_ONLY", 1).set("UPDATE", 1), 1, 3, -1, false,
      true, false, false);
  add("open a missing file", false, Kw(), 0, 0, 0, false, false, false, false);
  add("open a missing .dbf only", false, Kw().set("DBF_ONLY", 1), 1, 1, -1, false, false, false,
      false);
  return rows;
}

TEST_F(OpenTest, FiveModesThroughInitAndOpen) {
  int n = 0;
  for (const ModeRow& row : modeRows()) {
    for (const bool viaOpen : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (viaOpen ? " (OPEN)" : " (INIT)"));
      const std::string name = row.existing ? points : file("new" + std::to_string(n++));
      shapetest::NoLeaks leaks;
      {
        ShapeObject obj = viaOpen ? ShapeObject() : ShapeObject(name, row.kw);
        const int result = viaOpen ? obj.open(name, row.kw) : obj.initResult();
        EXPECT_EQ(result, row.result);
        const VYR_FFShape_t* d = obj.data();
        EXPECT_EQ(d->ISOPEN, row.isOpen);
        EXPECT_EQ(d->SHPTYPE, row.shpType);
        EXPECT_EQ(d->SHAPEHANDLE != nullptr, row.shp);
        EXPECT_EQ(d->DBFHANDLE != nullptr, row.dbf);
        EXPECT_EQ(d->PATTRIBUTE, 0u);
        EXPECT_EQ(obj.fileName(), row.result == 1 ? name : "");
        if (!row.existing) {
          EXPECT_EQ(exists(name + ".shp"), row.madeShp);
          EXPECT_EQ(exists(name + ".shx"), row.madeShp);
          EXPECT_EQ(exists(name + ".dbf"), row.madeDbf);
        }
      }
      EXPECT_EQ(shapetest::openFdsUnder(dir.path().string()), 0);
      leaks.check();
    }
  }
}

TEST_F(OpenTest, EmptyNameOpensNothingAndCreatesNothing) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  struct Restore {
    fs::path to;
    ~Restore() { fs::current_path(to); }
  } restore{cwd};

  EXPECT_EQ(ShapeObject("").initResult(), 0);
  EXPECT_EQ(ShapeObject("", Kw().set("ENTITY_TYPE", 1)).initResult(), 0);
  EXPECT_EQ(ShapeObject("", Kw().set("DBF_ONLY", 2)).initResult(), 0);
  {
    ShapeObject dbfOnly("", Kw().set("DBF_ONLY", 1));
    EXPECT_EQ(dbfOnly.initResult(), 1);
    EXPECT_EQ(dbfOnly.data()->ISOPEN, 1);
    EXPECT_EQ(dbfOnly.data()->SHAPEHANDLE, nullptr);
    EXPECT_EQ(dbfOnly.data()->DBFHANDLE, nullptr);
    EXPECT_EQ(dbfOnly.fileName(), "");
  }
  for (const char* made : {".shp", ".shx", ".dbf"}) EXPECT_FALSE(exists(file(made))) << made;
}

TEST_F(OpenTest, InitWithoutNameIgnoresItsKeywords) {
  shapetest::Args none;
  auto [obj, result] = shapetest::module().createObject(
      "VYRFFSHAPE", none.list(), Kw().set("ENTITY_TYPE", 1).set("DBF_ONLY", 2).list());
  EXPECT_EQ(result.asInt(), 1);
  const auto* d = static_cast<VYR_FFShape_t*>(shapetest::module().instanceData(obj));
  EXPECT_EQ(d->ISOPEN, 0);
  EXPECT_EQ(d->SHPTYPE, 0);
  EXPECT_EQ(d->FILENAME.length, 0);
  shapetest::module().destroyObject(obj);
}

// A file name that is not one string: the host raises, and neither INIT's
// result nor anything else the routine made is left behind.
TEST_F(OpenTest, NameThatIsNotAStringRaisesAndLeavesNothing) {
  const vyrhost::Var notNames[] = {vyrhost::Var::int32(7), vyrhost::Var::strings({"a", "b"})};
  for (const vyrhost::Var& name : notNames) {
    shapetest::NoLeaks leaks;
    {
      vyrhost::Args list = {name.get()};
      EXPECT_THROW(
          shapetest::module().createObject("VYRFFSHAPE", list, Kw().set("UPDATE", 1).list()),
          vyrhost::Raised);
      ShapeObject obj;
      EXPECT_THROW(shapetest::module().callFunction(obj.object(), "OPEN", list), vyrhost::Raised);
      EXPECT_EQ(obj.data()->ISOPEN, 0);
    }
    leaks.check();
  }
}

TEST_F(OpenTest, OpenOnAnOpenObjectRaisesAndChangesNothing) {
  ShapeObject obj(points);
  ASSERT_EQ(obj.initResult(), 1);
  const VYR_FFShape_t before = *obj.data();
  const std::string other = file("other");
  shapetest::writePoints(other, 2);
  shapetest::NoLeaks leaks;
  EXPECT_EQ(shapetest::raisedName([&] { obj.open(other); }), "VYR_M_SHAPE_FILEOPEN");
  EXPECT_EQ(shapetest::raisedName([&] { obj.open(other, Kw().set("ENTITY_TYPE", 1)); }),
            "VYR_M_SHAPE_FILEOPEN");
  leaks.check();
  EXPECT_EQ(obj.fileName(), points);
  EXPECT_EQ(obj.data()->SHAPEHANDLE, before.SHAPEHANDLE);
  EXPECT_EQ(obj.data()->DBFHANDLE, before.DBFHANDLE);
  EXPECT_EQ(obj.data()->ISOPEN, 1);
}

// ------------------------------------------------- not regular files

// What INIT (or OPEN) of `base` with `kw` gives, run in a child process so
// that an open that blocks fails the test instead of hanging it: the result
// times 10 plus 1 when the object holds a .dbf handle, or -1 when the child
// did not finish within 5 seconds (it is then killed). `seconds` is how long
// the open took.
int openInChild(const std::string& base, const Kw& kw, bool viaOpen, double* seconds) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    int result;
    VYR_FFShape_t* data;
    if (viaOpen) {
      static ShapeObject obj;  // never destroyed: the child ends with _exit
      result = obj.open(base, kw);
      data = obj.data();
    } else {
      static ShapeObject obj(base, kw);
      result = obj.initResult();
      data = obj.data();
    }
    _exit(result * 10 + (data->DBFHANDLE != nullptr ? 1 : 0));
  }
  int status = 0;
  for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    if (waited == 500) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST_F(OpenTest, PartsThatAreNotRegularFilesAreRefusedAtOnce) {
  enum Kind { Fifo, Directory, Device };
  const char* kindNames[] = {"FIFO", "directory", "device"};
  for (const char* part : {"shp", "shx", "dbf"}) {
    for (Kind kind : {Fifo, Directory, Device}) {
      for (int mode = 0; mode < 4; ++mode) {
        // 0: INIT read-only, 1: INIT with UPDATE, 2: OPEN read-only,
        // 3: INIT creating a point file over the same names.
        const bool creates = mode == 3;
        SCOPED_TRACE(std::string(part) + " is a " + kindNames[kind] + ", mode " +
                     std::to_string(mode));
        const std::string base =
            file(std::string("odd_") + part + std::to_string(kind) + std::to_string(mode));
        for (const char* ext : {".shp", ".shx", ".dbf"}) fs::copy_file(points + ext, base + ext);
        const std::string odd = base + "." + part;
        fs::remove(odd);
        if (kind == Fifo) {
          ASSERT_EQ(mkfifo(odd.c_str(), 0600), 0);
        }
        if (kind == Directory) fs::create_directory(odd);
        if (kind == Device) fs::create_symlink("/dev/zero", odd);

        Kw kw;
        if (mode == 1) kw.set("UPDATE", 1);
        if (creates) kw.set("ENTITY_TYPE", SHPT_POINT);
        double seconds = 0;
        const int got = openInChild(base, kw, mode == 2, &seconds);
        ASSERT_NE(got, -1) << "the open blocked";
        EXPECT_LT(seconds, 1.0);
        // A geometry part (.shp or .shx) fails the open or create; an
        // attribute part leaves the object open without a .dbf handle.
        const bool dbfPart = std::string(part) == "dbf";
        EXPECT_EQ(got, dbfPart ? 10 : 0);
        // Whatever it was is still there, untouched.
        EXPECT_EQ(fs::symlink_status(odd).type(), kind == Fifo        ? fs::file_type::fifo
                                                  : kind == Directory ? fs::file_type::directory
                                                                      : fs::file_type::symlink);
      }
    }
  }
}

TEST_F(OpenTest, ShapelibMessagesAreKeptForTheCallerNotPrinted) {
  const std::string base = file("noindex");
  for (const char* ext : {".shp", ".dbf"}) fs::copy_file(points + ext, base + ext);
  shapetest::StderrCapture err;
  for (const Kw& kw : {Kw(), std::move(Kw().set("UPDATE", 1))}) {
    shapetest::clearShapelibMessage();
    ShapeObject obj(base, kw);
    EXPECT_EQ(obj.initResult(), 0);
    EXPECT_NE(shapetest::shapelibMessage().find("noindex.shx"), std::string::npos)
        << shapetest::shapelibMessage();
  }
  EXPECT_EQ(err.text(), "");
}

TEST_F(OpenTest, OpenWithOnlyTheObjectAnswersZeroAndChangesNothing) {
  ShapeObject obj;
  shapetest::NoLeaks leaks;
  EXPECT_EQ(obj.function("OPEN", shapetest::Args(), Kw().set("ENTITY_TYPE", 1)).asInt(), 0);
  leaks.check();
  EXPECT_EQ(obj.data()->ISOPEN, 0);
  EXPECT_EQ(obj.data()->SHPTYPE, 0);
  EXPECT_EQ(obj.fileName(), "");
  // The object still opens normally afterwards.
  EXPECT_EQ(obj.open(points), 1);
}

TEST_F(OpenTest, CloseReleasesEverythingAndTheObjectOpensAgain) {
  ShapeObject obj(points, Kw().set("UPDATE", 1));
  ASSERT_EQ(obj.initResult(), 1);
  EXPECT_GT(shapetest::openFdsUnder(points), 0);
  shapetest::NoLeaks leaks;
  obj.close();
  leaks.check({0, 0, -1});  // the file name's string is freed
  EXPECT_EQ(shapetest::openFdsUnder(dir.path().string()), 0);
  const VYR_FFShape_t* d = obj.data();
  EXPECT_EQ(d->ISOPEN, 0);
  EXPECT_EQ(d->SHPTYPE, 0);
  EXPECT_EQ(d->PATTRIBUTE, 0u);
  EXPECT_EQ(d->SHAPEHANDLE, nullptr);
  EXPECT_EQ(d->DBFHANDLE, nullptr);
  EXPECT_EQ(obj.fileName(), "");

  // CLOSE twice: nothing changes, nothing is reported.
  shapetest::NoLeaks again;
  EXPECT_NO_THROW(obj.close());
  again.check();
  EXPECT_EQ(d->ISOPEN, 0);

  // Open again, on another file.
  const std::string other = file("other");
  shapetest::writePoints(other, 4);
  EXPECT_EQ(obj.open(other), 1);
  EXPECT_EQ(obj.data()->ISOPEN, 1);
  EXPECT_EQ(obj.fileName(), other);
}

TEST_F(OpenTest, DestroyAndSessionResetRunCleanup) {
  shapetest::NoLeaks leaks;
  {
    ShapeObject obj(points);
    obj.destroy();
    EXPECT_EQ(shapetest::openFdsUnder(dir.path().string()), 0);
  }
  leaks.check();
  // A reset cleans up every object, one that never opened a file included,
  // and frees them.
  ShapeObject never;
  ShapeObject open(points);
  ASSERT_EQ(open.initResult(), 1);
  EXPECT_NO_THROW(shapetest::module().resetSession());
  EXPECT_EQ(shapetest::openFdsUnder(dir.path().string()), 0);
  EXPECT_EQ(never.data(), nullptr);
  EXPECT_EQ(open.data(), nullptr);
  leaks.check();
}

// ------------------------------------------------------ handle pairs

// Descriptors an object's own handles keep open on a file.
int ownFds(const std::string& name, const Kw& kw = Kw()) {
  ScopedEnv single("VYR_SHAPE_NUM_THREADS", "1");
  ShapeObject obj(name, kw);
  return shapetest::openFdsUnder(name);
}

// Descriptors one read-only handle pair of the cache keeps open on a file:
// its handles are opened through the module's read hooks, which may keep the
// index file open to read it entry by entry.
int pairFds(const std::string& name) {
  ffShapeGuards::SHPPtr shp(ffShapeReadHooks::openGeometry(name.c_str()));
  ffShapeGuards::DBFPtr dbf(ffShapeReadHooks::openAttributes(name.c_str()));
  return shapetest::openFdsUnder(name);
}

TEST_F(OpenTest, LargeFilesGetOnePairPerThreadAtOpen) {
  struct Row {
    const char* what;
    const char* threads;
    const char* threshold;
    int entities;
    bool dbfOnly;
    int pairs;
  };
  const Row rows[] = {
      {"exactly the threshold", "3", "5", 5, false, 0},
      {"one more than the threshold", "3", "5", 6, false, 3},
      {"single thread", "1", "5", 6, false, 0},
      {"no threads", "0", "5", 6, false, 0},
      {"threshold without digits counts as unset (10000)", "3", "many", 6, false, 0},
      {"threshold -1: every file", "2", "-1", 1, false, 2},
      {"threshold -1: even a .dbf opened alone", "2", "-1", 1, true, 2},
      {".dbf alone has no entities", "2", "0", 6, true, 0},
      {"threads from text with trailing words", "2 please", "1", 3, false, 2},
      {"a negative thread count is capped", "-1", "1", 3, false, 64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = file(std::string("big") + std::to_string(row.entities));
    shapetest::writePoints(name, row.entities);
    Kw kw;
    if (row.dbfOnly) kw.set("DBF_ONLY", 1);
    const int own = ownFds(name, kw);
    // A pair: a .shp (with .shx) and a .dbf handle, or a .dbf handle alone.
    const int perPair = row.dbfOnly ? 1 : pairFds(name);

    ScopedEnv threads("VYR_SHAPE_NUM_THREADS", row.threads);
    ScopedEnv threshold("VYR_SHAPE_ENTITY_THRESHOLD", row.threshold);
    ShapeObject obj(name, kw);
    ASSERT_EQ(obj.initResult(), 1);
    EXPECT_EQ(shapetest::openFdsUnder(name), own + row.pairs * perPair);
    obj.close();
    EXPECT_EQ(shapetest::openFdsUnder(name), 0);
  }
}

class PairsTest : public OpenTest {
 protected:
  void SetUp() override {
    OpenTest::SetUp();
    shapetest::writePoints(big, 8);
    own = ownFds(big);
    pair = pairFds(big);
  }
  std::string big = file("big");
  int own = 0;
  int pair = 0;
  ScopedEnv threads{"VYR_SHAPE_NUM_THREADS", "3"};
  ScopedEnv threshold{"VYR_SHAPE_ENTITY_THRESHOLD", "4"};
};

TEST_F(PairsTest, TwoObjectsOnOneNameShareOneEntryUntilEitherCloses) {
  ShapeObject first(big);
  ShapeObject second(big);
  EXPECT_EQ(shapetest::openFdsUnder(big), 2 * own + 3 * pair) << "one list of three pairs";
  first.close();
  EXPECT_EQ(shapetest::openFdsUnder(big), own) << "closing either drops the list";
  second.close();
  EXPECT_EQ(shapetest::openFdsUnder(big), 0);
}

TEST_F(PairsTest, NameWithAndWithoutExtensionMakeTwoEntries) {
  ShapeObject plain(big);
  ShapeObject withExt(big + ".shp");
  ASSERT_EQ(withExt.initResult(), 1);
  EXPECT_EQ(shapetest::openFdsUnder(big), 2 * own + 6 * pair);
  withExt.close();
  EXPECT_EQ(shapetest::openFdsUnder(big), own + 3 * pair);
}

TEST_F(PairsTest, CreatingNeverAsksForPairs) {
  const Kw create = Kw().set("ENTITY_TYPE", SHPT_POINT);
  const int single = ownFds(file("made1"), create);
  ShapeObject made(file("made2"), create);
  ASSERT_EQ(made.initResult(), 1);
  EXPECT_EQ(shapetest::openFdsUnder(file("made2")), single);
}

// The fourth pair cannot be opened (the process is out of descriptors): the
// open still succeeds, the three pairs opened are closed again and the file
// is read in the interpreter's thread. Runs in a child with a lowered limit.
TEST_F(PairsTest, OpenSucceedsWithoutPairsWhenTheFourthCannotBeOpened) {
  ScopedEnv four("VYR_SHAPE_NUM_THREADS", "4");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit limit{256, 256};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) _exit(9);
    std::vector<int> filler;
    for (int fd; (fd = dup(null)) >= 0;) filler.push_back(fd);
    // Room for the object's own handles, three pairs and one more file.
    for (int i = 0; i < own + 3 * own + 1; ++i) {
      close(filler.back());
      filler.pop_back();
    }
    ShapeObject obj(big);
    if (obj.initResult() != 1) _exit(11);
    if (obj.data()->ISOPEN != 1) _exit(12);
    if (shapetest::openFdsUnder(big) != own) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ------------------------------------------------------ real files

TEST(OpenRealFiles, DebianSampleShapefilesOpenWithTheirHeaderType) {
  shapetest::module();
  const auto& files = shapetest::debianShapefiles();
  ASSERT_FALSE(files.empty()) << "the Debian packages could not be fetched";
  ScopedEnv threads("VYR_SHAPE_NUM_THREADS", "1");
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    int entities = 0, type = 0;
    {
      ffShapeGuards::SHPPtr shp(SHPOpen(f.path.c_str(), "rb"));
      if (!shp) continue;  // a sample Shapelib itself cannot read
      SHPGetInfo(shp.get(), &entities, &type, nullptr, nullptr);
    }
    shapetest::NoLeaks leaks;
    {
      ShapeObject obj(f.path);
      EXPECT_EQ(obj.initResult(), 1);
      EXPECT_EQ(obj.data()->ISOPEN, 1);
      EXPECT_EQ(obj.data()->SHPTYPE, type);
    }
    leaks.check();
    EXPECT_EQ(shapetest::openFdsUnder(f.path), 0);
  }
}

}  // namespace
