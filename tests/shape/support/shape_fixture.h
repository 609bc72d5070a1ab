// shape_fixture.h -- what the shapefile module's tests share.
//
//  - the module, loaded once per process into the host runtime (module());
//  - a temporary directory per test (TempDir, or ShapeTest::dir);
//  - writers of small shapefiles made with Shapelib directly, so every test
//    shows its own data (writeShapes, writePoints, writeDbf);
//  - objects of class VYRFFSHAPE created on a file with keywords, destroyed
//    when the handle goes (ShapeObject), and their instance data;
//  - keyword and argument lists that own their variables (Kw);
//  - environment settings restored at scope end (ScopedEnv);
//  - open-descriptor counts (openFdsUnder), leak accounting (NoLeaks),
//    expected raised messages (raisedName);
//  - real shapefiles from Debian packages (debianShapefiles).
//
// All of it runs on the test's own thread, the interpreter's thread.
#pragma once

#include <gtest/gtest.h>
#include <shapefil.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vyr_runtime.hpp"
#include "vyr_shape.h"

namespace shapetest {

// ----------------------------------------------------------------- module

// The runtime with vyr_shape.so loaded (loaded on the first call).
vyrhost::Runtime& module();

// ---------------------------------------------------------- temporary files

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory, as a string.
  std::string file(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// ------------------------------------------------------------ file writers

struct Vertex {
  double x = 0, y = 0, z = 0, m = 0;
};

// One shape: its parts (one vertex list each). A point is one part with one
// vertex; a multipoint one part with its points. partTypes may stay empty
// (Shapelib then uses rings); an empty `parts` writes a null shape.
struct Shape {
  std::vector<std::vector<Vertex>> parts;
  std::vector<int> partTypes;
};

// One attribute field. `type` is Shapelib's (FTString, FTInteger, FTDouble,
// FTLogical, FTDate); a native type character other than 0 adds the field
// with DBFAddNativeFieldType instead (e.g. 'M' for a type Shapelib does not
// know).
struct Field {
  std::string name;
  DBFFieldType type = FTString;
  int width = 10;
  int decimals = 0;
  char nativeType = 0;
};

// One attribute value: NULL, integer, double or text (logical fields take
// text such as "T"; date fields take an integer yyyymmdd or text).
using Value = std::variant<std::monostate, long long, double, std::string>;

struct Table {
  std::vector<Field> fields;
  std::vector<std::vector<Value>> records;
};

// Writes base.shp/.shx of `shapeType` holding `shapes` and, when `table` is
// given, base.dbf (its record count need not match). Fails the test (and
// throws) when Shapelib refuses.
void writeShapes(const std::string& base, int shapeType, const std::vector<Shape>& shapes,
                 const std::optional<Table>& table = std::nullopt);

// Writes `count` points (i, 2i) of SHPT_POINT plus a .dbf with one integer
// field "ID" holding i; the usual fixture for entity counts and thresholds.
void writePoints(const std::string& base, int count);

// Writes base.dbf alone.
void writeDbf(const std::string& base, const Table& table);

// ------------------------------------------------------- keywords, arguments

// Keyword and argument lists that own their variables; pass kw.list() /
// args.list() to the runtime.
class Kw {
 public:
  Kw& set(const std::string& name, long value);  // a VYR_TYP_LONG value
  Kw& setVar(const std::string& name, vyrhost::Var var);
  const vyrhost::Keywords& list() const { return list_; }

 private:
  std::vector<std::shared_ptr<vyrhost::Var>> vars_;  // shared: copies pass the same variables
  vyrhost::Keywords list_;
};

class Args {
 public:
  Args() = default;
  Args& add(vyrhost::Var var);
  Args& str(const std::string& s) { return add(vyrhost::Var::str(s)); }
  Args& int32(int32_t v) { return add(vyrhost::Var::int32(v)); }
  const vyrhost::Args& list() const { return list_; }

 private:
  std::vector<std::shared_ptr<vyrhost::Var>> vars_;  // shared: copies pass the same variables
  vyrhost::Args list_;
};

// ----------------------------------------------------------------- objects

// An object of class VYRFFSHAPE; destroyed (CLEANUP, then freed) when the
// handle goes unless destroy() ran already or a session reset freed it.
class ShapeObject {
 public:
  // INIT without a file name.
  ShapeObject();
  // INIT with `fileName` and keywords; initResult() is INIT's result.
  explicit ShapeObject(const std::string& fileName, const Kw& kw = Kw());
  ShapeObject(ShapeObject&&) noexcept;
  ShapeObject& operator=(ShapeObject&&) = delete;
  ~ShapeObject();

  int initResult() const { return initResult_; }
  const vyrhost::Object& object() const { return obj_; }
  VYR_FFShape_t* data() const;  // the instance data, null once destroyed
  std::string fileName() const;

  // Method calls (the object is prepended by the runtime).
  int open(const std::string& fileName, const Kw& kw = Kw());
  void close();
  vyrhost::Var function(const std::string& method, const Args& args = Args(), const Kw& kw = Kw());
  void procedure(const std::string& method, const Args& args = Args(), const Kw& kw = Kw());
  void destroy();

 private:
  vyrhost::Object obj_;
  int initResult_ = 0;
  bool live_ = false;
};

// What a raise may leave behind besides nothing: with KeepsStoredOutputs the
// texts the call stored into the caller's output variables before it raised
// (GETPROPERTY) stay.
enum class AfterRaise { LeavesNothing, KeepsStoredOutputs };

// The name of the message `body` raises ("" when it raises nothing); other
// exceptions pass through. A raise must leave the process as it found it,
// in either unwinding mode, with the runtime freeing nothing of the call
// (TempsOnRaise::Keep, set by module()): the runtime's temporaries, heap
// variables, strings (see AfterRaise) and anonymous definitions and the open
// descriptors are checked against their numbers before the call. What a
// faulty call left is freed after the check.
std::string raisedName(const std::function<void()>& body,
                       AfterRaise after = AfterRaise::LeavesNothing);

// Runs `body` (on this thread) and ends the program with a failure when it
// has not returned within `seconds`: a call that waits for a lock a raise
// left held would otherwise wait for ever.
void finishesWithin(int seconds, const std::function<void()>& body);

// ---------------------------------------------------------------- settings

// Sets (or, with nullopt, unsets) an environment variable for the scope and
// restores the old value at its end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// ------------------------------------------------------------- accounting

// Open descriptors of this process on files whose path starts with `prefix`
// (a directory or a file base name).
int openFdsUnder(const std::string& prefix);
// All open descriptors of this process.
int openFdCount();

// Records the runtime's counts at construction; check() expects them
// unchanged (add `expectDelta` for what the caller kept on purpose).
class NoLeaks {
 public:
  NoLeaks();
  void check(const vyrhost::Counts& expectDelta = {}) const;
  vyrhost::Counts before;
};

// ------------------------------------------------------ Shapelib messages

// The module's last Shapelib message on this thread, through its exported
// VYR_ffShapeLastShapelibMessage, and its clearing.
std::string shapelibMessage();
void clearShapelibMessage();

// Sends this process's standard error into a file for the scope; text()
// returns what was written meanwhile. For tests that no Shapelib message
// reaches standard error.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const;

 private:
  TempDir dir_;
  int saved_ = -1;
};

// ------------------------------------------------------------- fixtures

// A gtest fixture with the module loaded and a temporary directory.
class ShapeTest : public ::testing::Test {
 protected:
  void SetUp() override { module(); }
  std::string file(const std::string& name) const { return dir.file(name); }
  TempDir dir;
};

// ------------------------------------------------------- real shapefiles

struct RealShapefile {
  std::string name;  // e.g. "go-shp/test_polygon"
  std::string path;  // base path without extension
};

// Shapefiles shipped in Debian packages (golang-github-jonas-p-go-shp-dev,
// r-cran-sf), fetched once into the build tree by
// tests/fetch-debian-packages.sh. Empty when they cannot be fetched (the
// reason is on standard error); the caller then fails.
const std::vector<RealShapefile>& debianShapefiles();

}  // namespace shapetest
