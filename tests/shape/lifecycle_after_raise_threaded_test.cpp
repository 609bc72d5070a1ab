// A raise leaves an object and its file as usable as before, in either of
// the runtime's unwinding modes: rounds of failing calls of every kind on one
// object over a large, partly damaged file (read in parallel), each followed
// by calls that must succeed on the same object, a parallel read of the same
// file among them. A lock a raise left held would make them wait for ever
// (finishesWithin ends the program then); a handle list, vector or temporary
// a raise skipped shows in the descriptor and accounting checks of
// raisedName and at the end of the rounds.
#include <gtest/gtest.h>

#include "reading_util.h"
#include "shape_fixture.h"
#include "writing_util.h"

using namespace shapetest;

namespace {

constexpr int kEntities = 2000;
constexpr int kFirstDamaged = 1500;  // entities from here on cannot all be read

class AfterRaise : public ShapeTest {
 protected:
  void SetUp() override {
    ShapeTest::SetUp();
    base = file("damaged");
    readingtest::writeNumberedPolygons(base, kEntities, "e", 12);
    // Damaged vertex counts in the last quarter.
    for (int i = kFirstDamaged; i < kEntities; i += 97)
      readingtest::patchRecordInt(base, i, 40, -1);
  }

  // Calls that must succeed after any raise: a small read with attributes,
  // and parallel reads of the whole undamaged part and every record.
  void stillWorks(ShapeObject& obj) {
    finishesWithin(60, [&] {
      vyrhost::Var few =
          obj.function("GETENTITY", Args().add(vyrhost::Var::int32s({0, 1, kFirstDamaged - 1})),
                       Kw().set("ATTRIBUTES", 1));
      EXPECT_EQ(readingtest::entityValues(few).size(), 3u);
      readingtest::freeEntityHeap(few);

      std::vector<int32_t> undamaged(kFirstDamaged);
      for (int i = 0; i < kFirstDamaged; ++i) undamaged[static_cast<size_t>(i)] = i;
      vyrhost::Var many = obj.function("GETENTITY", Args().add(vyrhost::Var::int32s(undamaged)),
                                       Kw().set("ATTRIBUTES", 1));
      EXPECT_EQ(readingtest::heapIds(many).size(), 3u * kFirstDamaged);
      readingtest::freeEntityHeap(many);

      vyrhost::Var records = obj.function("GETATTRIBUTES", {}, Kw().set("ALL", 1));
      EXPECT_EQ(records.count(), kEntities);
    });
  }

  std::string base;
  ScopedEnv threads{"VYR_SHAPE_NUM_THREADS", "4"};
  ScopedEnv threshold{"VYR_SHAPE_ENTITY_THRESHOLD", "100"};
};

TEST_F(AfterRaise, EveryKindOfFailingCallLeavesTheObjectAndFileUsable) {
  const int fdsBefore = openFdCount();
  NoLeaks leaks;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ShapeObject obj(base, Kw().set("UPDATE", 1));
    ASSERT_EQ(obj.initResult(), 1);
    EXPECT_GT(openFdsUnder(base), 3);  // the handle pairs are open
    // The template exists before the failures, so each call leaves the
    // heap as it found it.
    obj.function("GETATTRIBUTES", {}, Kw().set("ATTRIBUTE_STRUCTURE", 1));

    struct Failing {
      const char* what;
      std::function<void()> call;
      const char* raised;
    };
    vyrhost::Var unnamed = writingtest::entities(1);
    VYR_ShapeEntity_t* e = writingtest::entityAt(unnamed, 0);
    e->SHAPE_TYPE = SHPT_POLYGON;
    e->N_VERTICES = 4;
    e->VERTICES = 0x7ffffff0;  // names no heap variable
    Args putArgs;
    putArgs.add(std::move(unnamed));
    const std::vector<Failing> failing = {
        {"every entity with attributes, in parallel",
         [&] { obj.function("GETENTITY", {}, Kw().set("ALL", 1).set("ATTRIBUTES", 1)); },
         "VYR_M_SHAPE_ENTREADERR"},
        {"entity number out of range", [&] { obj.function("GETENTITY", Args().int32(kEntities)); },
         "VYR_M_SHAPE_BADINDEX"},
        {"record number out of range", [&] { obj.function("GETATTRIBUTES", Args().int32(5000)); },
         "VYR_M_SHAPE_BADINDEX"},
        {"boxes of every entity, in parallel",
         [&] { obj.procedure("GETPROPERTY", {}, Kw().setVar("BBOX", vyrhost::Var())); },
         "VYR_M_SHAPE_ENTREADERR"},
        {"an entity whose vertices name nothing", [&] { obj.procedure("PUTENTITY", putArgs); },
         "VYR_M_SHAPE_BADENTPOINTER"},
        {"a field number out of range",
         [&] { obj.procedure("SETATTRIBUTES", Args().int32(0).int32(9).int32(1)); },
         "VYR_M_SHAPE_BADFIELDDEX"},
        {"a keyword value the host cannot convert",
         [&] {
           obj.function("GETENTITY", {}, Kw().setVar("ALL", vyrhost::Var::int32s({1, 2})));
         },
         "VYR_M_SCALAR_REQ"},
    };
    for (const Failing& f : failing) {
      SCOPED_TRACE(f.what);
      EXPECT_EQ(raisedName(f.call), f.raised);
      stillWorks(obj);
    }
    obj.destroy();
    EXPECT_EQ(openFdCount(), fdsBefore);
  }
  leaks.check();
}

}  // namespace
