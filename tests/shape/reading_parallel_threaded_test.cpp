// The parallel reads give what the interpreter's thread gives: GETPROPERTY's
// geometric keywords, GETATTRIBUTES and GETENTITY with ATTRIBUTES on a file
// above a lowered threshold, read once with one thread (no handle pairs) and
// once over handle pairs. Also: one attribute template however many workers
// need it first, a failing entity in the second worker's range, a .dbf
// cut inside its records, and failures in a later batch of one worker while
// the others still hand theirs to the interpreter's thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "reading_util.h"
#include "shape_fixture.h"

using namespace shapetest;
using readingtest::EntityValue;
using readingtest::PropertyValue;

namespace {

constexpr int kEntities = 240;
constexpr int kPairs = 4;  // ranges of 60: the second worker reads 60 .. 119

struct Everything {
  int openFiles = 0;  // descriptors on the file while the object is open
  std::map<std::string, PropertyValue> properties;
  std::vector<std::string> allRecords, someRecords;
  std::vector<EntityValue> allEntities, someEntities;
};

class ReadingParallel : public ShapeTest {
 protected:
  void SetUp() override {
    ShapeTest::SetUp();
    base = file("many");
    std::vector<Shape> shapes;
    Table table{{{"NAME", FTString, 12, 0},
                 {"ID", FTInteger, 6, 0},
                 {"AREA", FTDouble, 14, 5},
                 {"DAY", FTDate, 8, 0},
                 {"OK", FTLogical, 1, 0}},
                {}};
    for (int i = 0; i < kEntities; ++i) {
      // Null shapes now and then, the first entity among them; the rest
      // far from the origin with one or two parts and Z and M values.
      Shape s;
      if (i % 17 != 0) {
        s = readingtest::squares(1000 + i, -500 - 2 * i, 1 + i % 3, 1 + i % 2);
        int k = 0;
        for (auto& part : s.parts)
          for (Vertex& v : part) {
            v.z = i + 0.25 * k;
            v.m = -i - 0.5 * k++;
          }
      }
      shapes.push_back(s);
      table.records.push_back({std::string("e") + std::to_string(i), static_cast<long long>(i),
                               i * 1.125, 20240101LL + i % 28, std::string(i % 2 ? "T" : "F")});
    }
    writeShapes(base, SHPT_POLYGONZ, shapes, table);
  }

  // Runs `body` on an object of the file opened with one thread (no handle
  // pairs) and once more with kPairs pairs, its attribute template made.
  void withAndWithoutPairs(const std::function<void(ShapeObject&)>& body) {
    for (int threads : {1, kPairs}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      ScopedEnv t("VYR_SHAPE_NUM_THREADS", std::to_string(threads));
      ScopedEnv th("VYR_SHAPE_ENTITY_THRESHOLD", "50");
      ShapeObject obj(base);
      obj.function("GETATTRIBUTES", {}, Kw().set("ATTRIBUTE_STRUCTURE", 1));
      body(obj);
    }
  }

  // Reads everything through one object opened with `threads`.
  Everything readAll(int threads) {
    ScopedEnv t("VYR_SHAPE_NUM_THREADS", std::to_string(threads));
    ScopedEnv th("VYR_SHAPE_ENTITY_THRESHOLD", "50");
    ShapeObject obj(base);
    Everything out;
    out.openFiles = openFdsUnder(base);
    out.properties =
        readingtest::getProperties(obj, {"BBOX", "CORNERS_2D", "N_VERTICES", "N_PARTS"});
    const Kw all = std::move(Kw().set("ALL", 1));
    out.allRecords = readingtest::attributeRows(obj.function("GETATTRIBUTES", {}, all).get());
    const Args some = std::move(Args().add(vyrhost::Var::int32s({239, 0, 61, 61, 118, 5, 200})));
    out.someRecords = readingtest::attributeRows(obj.function("GETATTRIBUTES", some).get());
    const Kw allWithAttributes = std::move(Kw().set("ALL", 1).set("ATTRIBUTES", 1));
    vyrhost::Var entities = obj.function("GETENTITY", {}, allWithAttributes);
    out.allEntities = readingtest::entityValues(entities);
    readingtest::freeEntityHeap(entities);
    // Fewer items than pairs: one worker per item.
    vyrhost::Var few = obj.function("GETENTITY", Args().add(vyrhost::Var::int32s({200, 17, 3})),
                                    Kw().set("ATTRIBUTES", 1));
    out.someEntities = readingtest::entityValues(few);
    readingtest::freeEntityHeap(few);
    return out;
  }

  std::string base;
};

TEST_F(ReadingParallel, HandlePairsGiveWhatTheInterpretersThreadGives) {
  const Everything sequential = readAll(1);
  const Everything parallel = readAll(kPairs);
  // The parallel object really has its handle pairs.
  EXPECT_GT(parallel.openFiles, sequential.openFiles);
  EXPECT_EQ(parallel.properties, sequential.properties);
  EXPECT_EQ(parallel.allRecords, sequential.allRecords);
  EXPECT_EQ(parallel.someRecords, sequential.someRecords);
  EXPECT_EQ(parallel.allEntities, sequential.allEntities);
  EXPECT_EQ(parallel.someEntities, sequential.someEntities);

  // And what both give is right, not merely equal.
  ASSERT_EQ(sequential.allEntities.size(), size_t(kEntities));
  EXPECT_EQ(sequential.allEntities[17].shapeType, SHPT_NULL);
  EXPECT_EQ(sequential.allEntities[18].vertexDims, (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(sequential.allEntities[18].attributes,
            "ATTRIBUTE_0=\"e18\"|ATTRIBUTE_1=18|ATTRIBUTE_2=20.25|ATTRIBUTE_3=20240119|"
            "ATTRIBUTE_4=\"F\"");
  EXPECT_EQ(sequential.someRecords[2], sequential.allRecords[61]);
  // Entity 0 is a null shape: the extent starts at entity 1, far from 0.
  const std::vector<double>& corners = sequential.properties.at("CORNERS_2D").numbers;
  EXPECT_EQ(corners, (std::vector<double>{1001, 1248, -978, -500}));
}

TEST_F(ReadingParallel, WorkersNeedingTheTemplateTogetherMakeExactlyOne) {
  ScopedEnv t("VYR_SHAPE_NUM_THREADS", "8");
  ScopedEnv th("VYR_SHAPE_ENTITY_THRESHOLD", "50");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ShapeObject obj(base);
    ASSERT_EQ(obj.data()->PATTRIBUTE, 0u);
    NoLeaks leaks;
    vyrhost::Var entities =
        obj.function("GETENTITY", {}, std::move(Kw().set("ALL", 1).set("ATTRIBUTES", 1)));
    const VYR_HVID tmpl = obj.data()->PATTRIBUTE;
    ASSERT_NE(tmpl, 0u);
    const size_t made = readingtest::heapIds(entities).size();
    // Every heap variable is an entity's, except the one template; the
    // strings are the two text fields of every attribute record.
    leaks.check({1, static_cast<int64_t>(made) + 1, 2 * kEntities, 1});
    readingtest::freeEntityHeap(entities);
    entities = vyrhost::Var();
    obj.close();
    leaks.check({0, 0, -1});  // CLOSE freed the template and the file name
  }
}

TEST_F(ReadingParallel, FailingEntityInTheSecondWorkersRangeRaisesAndLeavesNothing) {
  readingtest::patchRecordInt(base, 70, 40, -1);  // nPoints of entity 70
  withAndWithoutPairs([&](ShapeObject& obj) {
    NoLeaks leaks;
    EXPECT_EQ(raisedName([&] {
                obj.function("GETENTITY", {}, std::move(Kw().set("ALL", 1).set("ATTRIBUTES", 1)));
              }),
              "VYR_M_SHAPE_ENTREADERR");
    std::string raised;
    auto got =
        readingtest::getProperties(obj, {"BBOX", "CORNERS_2D", "N_VERTICES", "N_PARTS"}, &raised);
    EXPECT_EQ(raised, "VYR_M_SHAPE_ENTREADERR");
    for (const auto& [name, value] : got) EXPECT_FALSE(value.stored) << name;
    leaks.check();
    // Records outside the damaged one still read, in every worker's range.
    vyrhost::Var fine =
        obj.function("GETENTITY", Args().add(vyrhost::Var::int32s({10, 69, 71, 230})));
    EXPECT_EQ(readingtest::entityValues(fine).size(), 4u);
    readingtest::freeEntityHeap(fine);
  });
}

TEST_F(ReadingParallel, DbfCutInsideItsRecordsFailsEveryReadThatNeedsTheLostRecords) {
  // The .dbf ends inside record 150 (the third worker's range): records 0 ..
  // 149 load, 150 .. 239 do not, though the header still counts 240.
  constexpr int kRecordLength = 1 + 12 + 6 + 14 + 8 + 1;
  constexpr int kHeaderLength = 32 + 5 * 32 + 1;
  std::filesystem::resize_file(base + ".dbf", kHeaderLength + 150 * kRecordLength + 20);
  withAndWithoutPairs([&](ShapeObject& obj) {
    StderrCapture err;
    NoLeaks leaks;
    const Kw all = std::move(Kw().set("ALL", 1));
    const Kw allWithAttributes = std::move(Kw().set("ALL", 1).set("ATTRIBUTES", 1));
    const struct {
      const char* what;
      std::function<void()> call;
      const char* raised;
      const char* why;  // in the kept message
    } cases[] = {
        // Every record: the header's count is checked against the file's
        // length before anything is read.
        {"every record", [&] { obj.function("GETATTRIBUTES", {}, all); }, "VYR_M_SHAPE_ATTRREADERR",
         "The .dbf header lists 240 records, but the .dbf of"},
        {"one lost record among loaded ones",
         [&] {
           obj.function("GETATTRIBUTES", Args().add(vyrhost::Var::int32s({3, 200, 7})));
         },
         "VYR_M_SHAPE_ATTRREADERR", "failed on DBF file"},
        {"every entity with its attributes",
         [&] { obj.function("GETENTITY", {}, allWithAttributes); }, "VYR_M_SHAPE_ENTREADERR",
         "failed on DBF file"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      clearShapelibMessage();
      EXPECT_EQ(raisedName(c.call), c.raised);
      // The explanation is kept for the caller, also when a worker met it.
      EXPECT_NE(shapelibMessage().find(c.why), std::string::npos) << shapelibMessage();
    }
    leaks.check();
    // What does not need a lost record still reads.
    const std::vector<std::string> loaded = readingtest::attributeRows(
        obj.function("GETATTRIBUTES", Args().add(vyrhost::Var::int32s({0, 149}))).get());
    EXPECT_EQ(loaded.size(), 2u);
    vyrhost::Var geometry = obj.function("GETENTITY", {}, all);
    EXPECT_EQ(readingtest::entityValues(geometry).size(), static_cast<size_t>(kEntities));
    readingtest::freeEntityHeap(geometry);
    EXPECT_EQ(err.text(), "");  // Shapelib printed nothing
  });
}

// Workers hand batch after batch to the interpreter's thread, which makes
// their variables; a worker that fails in one of its later batches (the
// others having batches made, waiting or still to read) stops the call: it
// raises, nothing made is left behind and no worker waits for ever. Then
// the same call on the intact file gives what one thread gives.
TEST(ReadingParallelBatches, AFailureInALaterBatchStopsEveryWorkerAndLeavesNothing) {
  TempDir dir;
  const std::string base = dir.file("batches");
  constexpr int kMany = 7000;  // 3 pairs: about 2333 entities, three batches, each
  readingtest::writeNumberedPolygons(base, kMany, "n", 8);
  const Kw allWithAttributes = std::move(Kw().set("ALL", 1).set("ATTRIBUTES", 1));
  const Kw all = std::move(Kw().set("ALL", 1));
  std::vector<EntityValue> sequential;
  {
    ScopedEnv t("VYR_SHAPE_NUM_THREADS", "1");
    ShapeObject obj(base);
    vyrhost::Var read = obj.function("GETENTITY", {}, allWithAttributes);
    sequential = readingtest::entityValues(read);
    readingtest::freeEntityHeap(read);
  }
  ScopedEnv t("VYR_SHAPE_NUM_THREADS", "3");
  ScopedEnv th("VYR_SHAPE_ENTITY_THRESHOLD", "50");
  {
    ShapeObject obj(base);
    EXPECT_GE(openFdsUnder(base), 6) << "the object has its handle pairs";
    vyrhost::Var read = obj.function("GETENTITY", {}, allWithAttributes);
    EXPECT_EQ(readingtest::entityValues(read), sequential);
    readingtest::freeEntityHeap(read);
  }
  // The first worker's second batch, the second worker's last, the last
  // entity of all.
  for (int bad : {1500, 4500, kMany - 1}) {
    SCOPED_TRACE(bad);
    readingtest::patchRecordInt(base, bad, 40, -1);  // its nPoints
    finishesWithin(60, [&] {
      ShapeObject obj(base);
      obj.function("GETATTRIBUTES", {}, Kw().set("ATTRIBUTE_STRUCTURE", 1));
      NoLeaks leaks;
      for (const Kw* kw : {&allWithAttributes, &all}) {
        EXPECT_EQ(raisedName([&] { obj.function("GETENTITY", {}, *kw); }),
                  "VYR_M_SHAPE_ENTREADERR");
      }
      leaks.check();
    });
    readingtest::patchRecordInt(base, bad, 40, 5 * (1 + bad % 2));  // mended
  }
}

}  // namespace
