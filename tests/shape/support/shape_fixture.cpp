// Shared fixture of the shapefile module's tests (see shape_fixture.h).
#include "shape_fixture.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace shapetest {

// Loads the module into the process-wide runtime on the first call and then hands back that same
// runtime. The initialiser of a local static runs once, and again on the next call if it threw, so
// a failed load is reported by each test that needs the module. The other helpers reach the
// runtime through here, which puts the load before any count, symbol lookup or object.
vyrhost::Runtime& module() {
  static const bool loaded = [] {
    // What a raising call made stays, as in an interpreter that frees
    // nothing: the tests count it (raisedName).
    vyrhost::Runtime::instance().setTempsOnRaise(vyrhost::TempsOnRaise::Keep);
    // Comes after setTempsOnRaise so that the policy already holds while the module's own load
    // code runs.
    vyrhost::Runtime::instance().loadModule(VYR_SHAPE_MODULE_PATH);
    return true;
  }();
  (void)loaded;
  return vyrhost::Runtime::instance();
}

// --------------------------------------------------- Shapelib messages

namespace {

// Finds an exported function of the loaded module by name, loading the module first if need be.
// The result is untyped: the caller casts it to the exact signature.
void* moduleSymbol(const char* name) {
  module();
  // The runtime loaded the module privately; RTLD_NOLOAD finds that copy.
  void* handle = dlopen(VYR_SHAPE_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) throw std::runtime_error("the module is not loaded");
  // RTLD_NOLOAD still takes a reference, which dlclose gives back. The symbol stays valid
  // afterwards because the runtime holds the module loaded by its own reference.
  void* symbol = dlsym(handle, name);
  dlclose(handle);
  if (symbol == nullptr) throw std::runtime_error(std::string("the module lacks ") + name);
  return symbol;
}

}  // namespace

std::string shapelibMessage() {
  // The address is looked up once and kept; the function behind it is called every time, so each
  // call sees the current message.
  static auto last =
      reinterpret_cast<const char* (*)()>(moduleSymbol("VYR_ffShapeLastShapelibMessage"));
  return last();
}

void clearShapelibMessage() {
  static auto clear = reinterpret_cast<void (*)()>(moduleSymbol("VYR_ffShapeClearShapelibMessage"));
  clear();
}

StderrCapture::StderrCapture() {
  // Text buffered before the capture must go to the old target, hence the flush before descriptor
  // 2 changes.
  std::fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  const int fd =
      ::open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved_ < 0 || fd < 0) throw std::runtime_error("cannot capture standard error");
  // Replacing descriptor 2 itself, not the stderr stream, also catches what the module and
  // Shapelib write. Descriptor 2 then keeps the file open, so fd can be closed.
  dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  // Flushes into the capture file while descriptor 2 still points there; dup2 then closes that end
  // and restores the saved one. The directory with the file goes afterwards, when the member dir_
  // is destroyed.
  std::fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

// Reads the file through a stream of its own, so the capture goes on: a second call returns the
// earlier text again plus whatever was added.
std::string StderrCapture::text() const {
  std::fflush(stderr);
  std::ifstream in(dir_.file("stderr"));
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// ------------------------------------------------------------- TempDir

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vyr-shape-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's, so it needs the writable buffer, and path_
  // may be set only after it.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code does not report a failed removal by throwing, which would end
  // the program from a destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const { return (path_ / name).string(); }

// ------------------------------------------------------------- writers

namespace {

struct ShpCloser {
  void operator()(SHPInfo* h) const { SHPClose(h); }
};
// DBFClose also writes out the last record and the header, so a table is complete on disk only
// once its handle has gone.
struct DbfCloser {
  void operator()(DBFInfo* h) const { DBFClose(h); }
};
struct ObjDestroyer {
  void operator()(SHPObject* o) const { SHPDestroyObject(o); }
};

// Records the failure before throwing, so the test fails even if something further up catches the
// exception.
[[noreturn]] void writerFailed(const std::string& what) {
  ADD_FAILURE() << what;
  throw std::runtime_error(what);
}

// Fills a newly created table: all fields first, then the records. As the table starts without
// fields, the position in table.fields is also Shapelib's field index, on which the value writes
// rely.
void writeRecords(DBFInfo* dbf, const Table& table) {
  for (const Field& f : table.fields) {
    // A native type replaces f.type only for adding the field; f.type still chooses below how the
    // values are written.
    const int added =
        f.nativeType != 0
            ? DBFAddNativeFieldType(dbf, f.name.c_str(), f.nativeType, f.width, f.decimals)
            : DBFAddField(dbf, f.name.c_str(), f.type, f.width, f.decimals);
    if (added < 0) writerFailed("DBFAddField refused " + f.name);
  }
  for (size_t r = 0; r < table.records.size(); ++r) {
    const auto& record = table.records[r];
    const int rec = static_cast<int>(r);
    if (record.empty()) {
      // A record must exist even when it holds no values.
      for (size_t i = 0; i < table.fields.size(); ++i)
        DBFWriteNULLAttribute(dbf, rec, static_cast<int>(i));
      // Without fields the loop above wrote nothing, so the record would be missing from the file
      // without notice.
      if (table.fields.empty()) writerFailed("a record needs at least one field");
    }
    // Values beyond the last field are ignored. A record shorter than the field list leaves its
    // remaining fields unwritten.
    for (size_t i = 0; i < record.size() && i < table.fields.size(); ++i) {
      const int field = static_cast<int>(i);
      const Value& v = record[i];
      int ok = 1;
      if (std::holds_alternative<std::monostate>(v)) {
        ok = DBFWriteNULLAttribute(dbf, rec, field);
      } else if (const auto* n = std::get_if<long long>(&v)) {
        const Field& f = table.fields[i];
        if (f.type == FTString) {
          ok = DBFWriteStringAttribute(dbf, rec, field, std::to_string(*n).c_str());
        } else if (f.type == FTInteger && f.width <= 9) {
          // Nine digits reach at most 999999999, below the 32-bit limit of 2147483647, so a value
          // that fits the field also fits int.
          ok = DBFWriteIntegerAttribute(dbf, rec, field, static_cast<int>(*n));
        } else {
          // Wide integers and dates: the digits as they stand in the file,
          // right-aligned (Shapelib's integer writer stops at 32 bits).
          std::string text = std::to_string(*n);
          // For example, 1234567890 in a field of width 12 gets two leading blanks, while the date
          // 20240131 in width 8 gets none. Integers given for a double field take this path too.
          if (static_cast<int>(text.size()) < f.width)
            text.insert(0, static_cast<size_t>(f.width) - text.size(), ' ');
          ok = DBFWriteAttributeDirectly(dbf, rec, field, text.data());
        }
      } else if (const auto* d = std::get_if<double>(&v)) {
        ok = DBFWriteDoubleAttribute(dbf, rec, field, *d);
      } else {
        const std::string& s = std::get<std::string>(v);
        // A logical field takes just the first character of the text, and '?' stands in for an
        // empty one. Dates given as text go through the string writer.
        ok = table.fields[i].type == FTLogical
                 ? DBFWriteLogicalAttribute(dbf, rec, field, s.empty() ? '?' : s[0])
                 : DBFWriteStringAttribute(dbf, rec, field, s.c_str());
      }
      // Shapelib also returns false for a string it had to cut to the field's width, so such test
      // data fails here and not in a later comparison.
      if (!ok) writerFailed("Shapelib refused a value in record " + std::to_string(r));
    }
  }
}

}  // namespace

void writeDbf(const std::string& base, const Table& table) {
  std::unique_ptr<DBFInfo, DbfCloser> dbf(DBFCreate(base.c_str()));
  if (!dbf) writerFailed("DBFCreate failed for " + base);
  writeRecords(dbf.get(), table);
}

void writeShapes(const std::string& base, int shapeType, const std::vector<Shape>& shapes,
                 const std::optional<Table>& table) {
  {
    // The enclosing block closes the handle, which writes the headers of .shp and .shx, before the
    // table is written.
    std::unique_ptr<SHPInfo, ShpCloser> shp(SHPCreate(base.c_str(), shapeType));
    if (!shp) writerFailed("SHPCreate failed for " + base);
    for (const Shape& s : shapes) {
      std::vector<int> starts;
      std::vector<double> x, y, z, m;
      for (const auto& part : s.parts) {
        // A part starts at the number of vertices gathered so far: parts of 5 and 4 vertices give
        // the starts 0 and 5 and 9 vertices in total.
        starts.push_back(static_cast<int>(x.size()));
        for (const Vertex& v : part) {
          x.push_back(v.x);
          y.push_back(v.y);
          z.push_back(v.z);
          m.push_back(v.m);
        }
      }
      // A null shape may stand among shapes of any file type, so a shape without parts changes its
      // own type only.
      const int type = s.parts.empty() ? SHPT_NULL : shapeType;
      // When partTypes is not empty it must hold one entry per part, because Shapelib reads as
      // many as there are starts.
      std::unique_ptr<SHPObject, ObjDestroyer> obj(SHPCreateObject(
          type, -1, static_cast<int>(starts.size()), starts.empty() ? nullptr : starts.data(),
          s.partTypes.empty() ? nullptr : s.partTypes.data(), static_cast<int>(x.size()), x.data(),
          y.data(), z.data(), m.data()));
      // The index -1 appends, so a shape's position in the vector becomes its entity number in the
      // file.
      if (!obj || SHPWriteObject(shp.get(), -1, obj.get()) < 0)
        writerFailed("SHPWriteObject failed for " + base);
    }
  }
  if (table) writeDbf(base, *table);
}

void writePoints(const std::string& base, int count) {
  std::vector<Shape> shapes;
  // Width 9 sends the IDs through Shapelib's own integer writer in writeRecords. A count of 0
  // still gives a valid empty shapefile and a table with its field.
  Table table{{{"ID", FTInteger, 9, 0}}, {}};
  for (int i = 0; i < count; ++i) {
    shapes.push_back(Shape{{{Vertex{double(i), 2.0 * i}}}, {}});
    table.records.push_back({Value{static_cast<long long>(i)}});
  }
  writeShapes(base, SHPT_POINT, shapes, table);
}

// ------------------------------------------------------------- keywords

Kw& Kw::set(const std::string& name, long value) {
  // The value is narrowed to the 32 bits of the variable, so it has to lie within the int32 range.
  return setVar(name, vyrhost::Var::int32(static_cast<int32_t>(value)));
}

Kw& Kw::setVar(const std::string& name, vyrhost::Var var) {
  // list_ keeps the address of the variable. Each Var sits in its own allocation, so growth of
  // vars_ moves only the shared pointers and earlier addresses stay valid. The address is taken
  // after the move into that allocation.
  vars_.push_back(std::make_shared<vyrhost::Var>(std::move(var)));
  list_.push_back({name, vars_.back()->get()});
  return *this;
}

Args& Args::add(vyrhost::Var var) {
  // Ownership works as in Kw::setVar; the order of the calls is the order of the positional
  // arguments.
  vars_.push_back(std::make_shared<vyrhost::Var>(std::move(var)));
  list_.push_back(vars_.back()->get());
  return *this;
}

// ------------------------------------------------------------- objects

ShapeObject::ShapeObject() {
  auto [obj, result] = module().createObject("VYRFFSHAPE");
  obj_ = std::move(obj);
  initResult_ = static_cast<int>(result.asInt());
  // Set whatever INIT returned, so an object whose INIT reported failure is destroyed too.
  live_ = true;
}

ShapeObject::ShapeObject(const std::string& fileName, const Kw& kw) {
  Args args;
  args.str(fileName);
  auto [obj, result] = module().createObject("VYRFFSHAPE", args.list(), kw.list());
  obj_ = std::move(obj);
  initResult_ = static_cast<int>(result.asInt());
  live_ = true;
}

ShapeObject::ShapeObject(ShapeObject&& o) noexcept
    : obj_(std::move(o.obj_)), initResult_(o.initResult_), live_(o.live_) {
  // Only one handle may destroy the object. The source keeps its initResult() but its data() is
  // null from now on.
  o.live_ = false;
}

// An exception leaving a destructor would end the whole test program, so it becomes a failure of
// the current test.
ShapeObject::~ShapeObject() {
  try {
    destroy();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "destroying the object raised: " << e.what();
  }
}

void ShapeObject::destroy() {
  if (!live_) return;
  // Cleared before the call: if the destruction raises, the destructor does not try it a second
  // time.
  live_ = false;
  // A session reset frees every object; nothing is left to destroy then.
  if (module().instanceData(obj_) == nullptr) return;
  module().destroyObject(obj_);
}

VYR_FFShape_t* ShapeObject::data() const {
  // obj_ keeps its old value after destroy(), so live_ decides whether the runtime may be asked
  // about it.
  if (!live_) return nullptr;
  return static_cast<VYR_FFShape_t*>(module().instanceData(obj_));
}

std::string ShapeObject::fileName() const {
  const VYR_FFShape_t* d = data();
  if (d == nullptr || d->FILENAME.length <= 0 || d->FILENAME.text == nullptr) return {};
  // Copied by the descriptor's length, so the result stays valid when the object later changes or
  // drops its FILENAME.
  return std::string(d->FILENAME.text, static_cast<size_t>(d->FILENAME.length));
}

int ShapeObject::open(const std::string& fileName, const Kw& kw) {
  Args args;
  args.str(fileName);
  return static_cast<int>(function("OPEN", args, kw).asInt());
}

void ShapeObject::close() { procedure("CLOSE"); }

vyrhost::Var ShapeObject::function(const std::string& method, const Args& args, const Kw& kw) {
  return module().callFunction(obj_, method, args.list(), kw.list());
}

void ShapeObject::procedure(const std::string& method, const Args& args, const Kw& kw) {
  module().callProcedure(obj_, method, args.list(), kw.list());
}

// Takes the counts, the temporaries mark and the descriptor count before the call and compares
// them only if the body raises. A body that returns normally is not checked for leaks; NoLeaks
// serves that case.
std::string raisedName(const std::function<void()>& body, AfterRaise after) {
  const vyrhost::Counts before = module().counts();
  const uint64_t mark = module().temporaryMark();
  const int fds = openFdCount();
  try {
    body();
  } catch (const vyrhost::Raised& r) {
    // Taken before the cleanup below, so the later checks still compare the state the raise left
    // and not the repaired one.
    const vyrhost::Counts now = module().counts();
    EXPECT_EQ(now.temporaries, before.temporaries) << "temporaries left by " << r.name;
    // Whatever a faulty call left goes now, so that one fault shows once.
    module().freeTemporariesSince(mark);
    // No more than before: a failing read may drop a template that no
    // longer holds a structure.
    EXPECT_LE(now.heapVariables, before.heapVariables) << "heap variables left by " << r.name;
    if (after == AfterRaise::LeavesNothing) {
      EXPECT_LE(now.strings, before.strings) << "strings left by " << r.name;
    }
    EXPECT_EQ(now.definitions, before.definitions) << "definitions left by " << r.name;
    // A call that raised with one file still open would show fds + 1 here.
    EXPECT_EQ(openFdCount(), fds) << "descriptors left open by " << r.name;
    return r.name;
  }
  return "";
}

// The body stays on the calling thread, since the interpreter's work belongs there; a second
// thread only watches the clock.
void finishesWithin(int seconds, const std::function<void()>& body) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers spurious wake-ups and a body that finishes before the watchdog starts
    // to wait: done is already true and the wait returns at once.
    if (!cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
      std::fprintf(stderr, "FAILED: a call did not finish within %d s (a lock left held?)\n",
                   seconds);
      // Ends without destructors or exit handlers, as these could block on the same lock that
      // stopped the body.
      std::_Exit(1);
    }
  });
  body();
  {
    // Setting done under the mutex means the watchdog cannot miss the change between testing it
    // and going to sleep.
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_one();
  // The watchdog uses m, cv and done by reference, so it must end before they go out of scope.
  watchdog.join();
}

// ------------------------------------------------------------- settings

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The old value is copied because setenv and unsetenv may invalidate the pointer from getenv. A
  // variable set to the empty text counts as set and is restored as such.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// ------------------------------------------------------------- accounting

namespace {

// Calls fn for each open descriptor listed in /proc/self/fd. Where that directory cannot be opened
// fn is never called and the counts built on it are 0.
template <typename Fn>
void forEachFd(Fn fn) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
  if (!dir) return;
  const int own = dirfd(dir.get());
  while (const dirent* e = readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    // Reading the directory opens a descriptor itself; without this test it would be counted as
    // one of the process's own.
    if (fd == own) continue;
    fn(fd);
  }
}

}  // namespace

int openFdsUnder(const std::string& prefix) {
  int n = 0;
  forEachFd([&](int fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating null, so the text is built from the returned length. Pipes and
    // sockets give names such as "pipe:[123]", which match no path.
    const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) return;
    // A plain text comparison: the base /tmp/t/points counts points.shp and points.dbf, but
    // points2.shp as well.
    if (std::string(target, static_cast<size_t>(len)).rfind(prefix, 0) == 0) ++n;
  });
  return n;
}

int openFdCount() {
  int n = 0;
  forEachFd([&](int) { ++n; });
  return n;
}

// Going through module() puts the load before the count, so what loading creates is not taken for
// a leak.
NoLeaks::NoLeaks() : before(module().counts()) {}

// The differences must match exactly, so a drop fails as well, unlike the upper bounds in
// raisedName. With 5 heap variables before and 6 now, expectDelta.heapVariables has to be 1.
void NoLeaks::check(const vyrhost::Counts& expectDelta) const {
  const vyrhost::Counts now = module().counts();
  EXPECT_EQ(now.temporaries - before.temporaries, expectDelta.temporaries) << "temporaries";
  EXPECT_EQ(now.heapVariables - before.heapVariables, expectDelta.heapVariables)
      << "heap variables";
  EXPECT_EQ(now.strings - before.strings, expectDelta.strings) << "strings";
  EXPECT_EQ(now.definitions - before.definitions, expectDelta.definitions)
      << "anonymous structure definitions";
}

// ------------------------------------------------------- real shapefiles

namespace {

std::vector<RealShapefile> fetchDebianShapefiles() {
  const fs::path root = VYR_DEBIAN_SHAPEFILES_DIR;
  // The script's reason for a failed fetch goes to standard error.
  const std::string command = std::string("/bin/sh '") + VYR_FETCH_DEBIAN_PACKAGES + "' '" +
                              root.string() + "' golang-github-jonas-p-go-shp-dev r-cran-sf";
  if (std::system(command.c_str()) != 0) return {};

  std::vector<RealShapefile> found;
  const fs::path tree = root / "tree";
  std::error_code ec;
  // With the error code, a missing tree or a failing step ends the walk without throwing, and what
  // was found up to then is returned.
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".shp") continue;
    fs::path base = it->path();
    // Shapelib and the module's tests work with the base path, from which the names of the .shp,
    // .shx and .dbf follow.
    base.replace_extension();
    const std::string from =
        base.string().find("go-shp") != std::string::npos ? "go-shp/" : "r-cran-sf/";
    found.push_back({from + base.filename().string(), base.string()});
  }
  // The order of a directory walk is unspecified; sorting by name gives the tests the same order
  // on every machine.
  std::sort(found.begin(), found.end(),
            [](const RealShapefile& a, const RealShapefile& b) { return a.name < b.name; });
  return found;
}

}  // namespace

const std::vector<RealShapefile>& debianShapefiles() {
  // The fetch runs once per process. An empty result is kept too, so a failed fetch is not tried
  // again by the next test.
  static const std::vector<RealShapefile> files = fetchDebianShapefiles();
  return files;
}

}  // namespace shapetest
