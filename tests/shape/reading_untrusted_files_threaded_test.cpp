// Files that other programs change or damage while, or before, the module
// reads them: a parallel read reads the files the object opened, whatever
// happened to the name since.
#include <gtest/gtest.h>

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

}  // namespace
