// Reads after writes on a file read by worker threads: the read-only handle
// pairs opened for a large file know nothing of entities appended or values
// written through the object's own handles, so a write drops them and every
// later read of the object sees what was written.
#include <gtest/gtest.h>

#include "reading_util.h"
#include "shape_fixture.h"
#include "writing_util.h"

using shapetest::Args;
using shapetest::Kw;
using shapetest::ScopedEnv;
using shapetest::ShapeObject;
using vyrhost::Var;

namespace {

constexpr int kEntities = 40;  // above the lowered threshold

struct Snapshot {
  std::map<std::string, readingtest::PropertyValue> properties;
  std::vector<readingtest::EntityValue> entities;
  std::vector<std::string> attributes;
  bool operator==(const Snapshot&) const = default;
};

// Everything the read methods report about the file.
Snapshot readEverything(ShapeObject& obj) {
  Snapshot s;
  s.properties = readingtest::getProperties(
      obj, {"N_ENTITIES", "N_RECORDS", "BBOX", "CORNERS_2D", "N_VERTICES", "N_PARTS"});
  Var ents = obj.function("GETENTITY", Args(), Kw().set("ALL", 1).set("ATTRIBUTES", 1));
  s.entities = readingtest::entityValues(ents);
  readingtest::freeEntityHeap(ents);
  Var attrs = obj.function("GETATTRIBUTES", Args(), Kw().set("ALL", 1));
  s.attributes = readingtest::attributeRows(attrs.get());
  return s;
}

class ReadAfterWrite : public shapetest::ShapeTest {};

TEST_F(ReadAfterWrite, LargeFileReadsSeeAppendedEntitiesAndWrittenValues) {
  ScopedEnv threads("VYR_SHAPE_NUM_THREADS", "4");
  ScopedEnv threshold("VYR_SHAPE_ENTITY_THRESHOLD", "10");
  const std::string base = file("big");
  shapetest::writePoints(base, kEntities);

  ShapeObject obj(base, Kw().set("UPDATE", 1));
  ASSERT_EQ(obj.initResult(), 1);
  const int ownFiles = 3;  // the object's .shp, .shx and .dbf
  ASSERT_GT(shapetest::openFdsUnder(base), ownFiles) << "the file got no handle pairs";
  // A parallel read first: the pairs are in use and the attribute template
  // exists before the writes.
  ASSERT_EQ(readEverything(obj).entities.size(), static_cast<size_t>(kEntities));

  // Append entity 40 at (100, 200) with its record, and change record 0.
  std::vector<VYR_HVID> heap;
  {
    Var ents = writingtest::entities(1);
    VYR_ShapeEntity_t* e = writingtest::entityAt(ents, 0);
    e->SHAPE_TYPE = SHPT_POINT;
    e->ISHAPE = kEntities;
    e->BOUNDS[0] = 100;
    e->BOUNDS[1] = 200;
    Var rec = writingtest::attrStructs({VYR_TYP_LONG}, 1);
    writingtest::setTag(rec, 0, 0, int32_t{4000});
    e->ATTRIBUTES = writingtest::heapVar(rec);
    Args put;
    put.add(std::move(ents));
    obj.procedure("PUTENTITY", put);
    obj.procedure("DESTROYENTITY", put);
  }
  obj.procedure("SETATTRIBUTES", Args().int32(0).int32(0).int32(777));

  // The pairs went with the write.
  EXPECT_EQ(shapetest::openFdsUnder(base), ownFiles);

  const Snapshot after = readEverything(obj);
  ASSERT_EQ(after.entities.size(), static_cast<size_t>(kEntities + 1));
  EXPECT_EQ(after.properties.at("N_ENTITIES").numbers, std::vector<double>{kEntities + 1});
  EXPECT_EQ(after.properties.at("N_RECORDS").numbers, std::vector<double>{kEntities + 1});
  const auto& bbox = after.properties.at("BBOX").numbers;
  ASSERT_EQ(bbox.size(), 4u * (kEntities + 1));
  EXPECT_EQ(std::vector<double>(bbox.end() - 4, bbox.end()),
            (std::vector<double>{100, 100, 200, 200}));
  EXPECT_EQ(after.properties.at("CORNERS_2D").numbers, (std::vector<double>{0, 100, 0, 200}));
  EXPECT_EQ(after.entities.back().bounds[0], 100);
  EXPECT_EQ(after.entities.back().bounds[1], 200);
  EXPECT_EQ(after.entities.back().attributes, "ATTRIBUTE_0=4000");
  EXPECT_EQ(after.entities.front().attributes, "ATTRIBUTE_0=777");
  ASSERT_EQ(after.attributes.size(), static_cast<size_t>(kEntities + 1));
  EXPECT_EQ(after.attributes.front(), "ATTRIBUTE_0=777");
  EXPECT_EQ(after.attributes.back(), "ATTRIBUTE_0=4000");

  // The same reads with workers switched off give the same answers.
  {
    ScopedEnv single("VYR_SHAPE_NUM_THREADS", "1");
    EXPECT_EQ(readEverything(obj), after);
  }

  // Closed and opened again, the file gets its pairs back and reads the same
  // in parallel.
  obj.close();
  ASSERT_EQ(obj.open(base), 1);
  EXPECT_GT(shapetest::openFdsUnder(base), ownFiles);
  EXPECT_EQ(readEverything(obj), after);
}

}  // namespace
