// GETENTITY in the interpreter's thread: every shape kind as its record and
// heap arrays, index selection and its errors, attribute records, and reads
// that fail part-way leaving nothing behind.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <set>

#include "reading_util.h"
#include "shape_fixture.h"

using namespace shapetest;
using readingtest::EntityValue;
using readingtest::entityValues;

namespace {

// The helper returns plain copies of the records and frees the heap variables behind them, so a
// test that uses it can compare by value and check for leaks straight afterwards. A test that
// needs the heap identifiers themselves has to call GETENTITY directly and free the result on its
// own.
class ReadingEntity : public ShapeTest {
 protected:
  // GETENTITY, its records read out and its heap variables freed again.
  static std::vector<EntityValue> read(ShapeObject& obj, std::optional<vyrhost::Var> index,
                                       const Kw& kw = Kw()) {
    Args args;
    // An absent index means no positional argument at all, not an empty one. GETENTITY then gives
    // entity 0, or every entity when ALL is set.
    if (index) args.add(std::move(*index));
    vyrhost::Var result = obj.function("GETENTITY", args, kw);
    // The values have to be copied out before the free below, because the records reach their
    // arrays through heap identifiers that are dead afterwards.
    std::vector<EntityValue> values = entityValues(result);
    readingtest::freeEntityHeap(result);
    return values;
  }
};

// Each kind gets a file of its own with one entity, which is compared as a whole record. A field
// that should stay unset therefore fails the test just as a wrong number does.
TEST_F(ReadingEntity, EveryShapeKindBecomesItsRecordAndArrays) {
  // The four numbers are x, y, z and m. They differ in all twelve places, so a swapped ordinate or
  // a value taken from the wrong vertex shows up in the comparison.
  const Vertex a{1, 2, 3, 4}, b{5, 6, 7, 8}, c{9, 10, 11, 12};
  // One part of three vertices for the multi-vertex kinds; a point for the
  // point kinds.
  const std::vector<std::vector<Vertex>> line = {{a, b, c}};
  struct Case {
    int type;
    std::vector<std::vector<Vertex>> parts;
    std::vector<int> partTypes;
    EntityValue want;
  };
  // Builds an expected record. The entity number and the attributes keep their defaults, since
  // each file holds just entity 0 and ATTRIBUTES is not asked for. Bounds run x, y, z, m for the
  // minimum and then the same for the maximum, so the ARCZ case has 1, 2, 3, 4 followed by 9, 10,
  // 11, 12.
  auto ev = [](int type, std::vector<double> bounds, int nv, std::vector<int64_t> dims,
               std::vector<double> vertices, std::optional<std::vector<double>> measure, int nParts,
               std::optional<std::vector<int>> parts, std::optional<std::vector<int>> partTypes) {
    EntityValue e;
    e.shapeType = type;
    e.bounds = std::move(bounds);
    e.nVertices = nv;
    e.vertexDims = std::move(dims);
    e.vertices = std::move(vertices);
    e.measure = std::move(measure);
    e.nParts = nParts;
    e.parts = std::move(parts);
    e.partTypes = std::move(partTypes);
    return e;
  };
  // Vertices are interleaved, one vertex after the other, and the dimensions name the ordinates
  // first: {2, 3} is x and y for three vertices, {3, 3} adds z. Measures are kept apart from them
  // in an array of their own, which is why m is not part of xyz.
  const std::vector<double> xy = {1, 2, 5, 6, 9, 10};
  const std::vector<double> xyz = {1, 2, 3, 5, 6, 7, 9, 10, 11};
  const std::vector<double> m = {4, 8, 12};
  // A point has its position in the bounds alone, minimum equal to maximum, and gets no arrays
  // although its vertex count is 1. An ordinate the kind lacks reads 0: vertex b as POINTM gives
  // 5, 6, 0, 8 twice. MULTIPOINT has vertices but no parts, so its part count is 0.
  const std::vector<Case> cases = {
      {SHPT_POINT, {{b}}, {}, ev(1, {5, 6, 0, 0, 5, 6, 0, 0}, 1, {}, {}, {}, 0, {}, {})},
      {SHPT_POINTZ, {{b}}, {}, ev(11, {5, 6, 7, 8, 5, 6, 7, 8}, 1, {}, {}, {}, 0, {}, {})},
      {SHPT_POINTM, {{b}}, {}, ev(21, {5, 6, 0, 8, 5, 6, 0, 8}, 1, {}, {}, {}, 0, {}, {})},
      // The plain kinds carry no measures: no MEASURE, M bounds 0.
      {SHPT_ARC,
       line,
       {},
       ev(3, {1, 2, 0, 0, 9, 10, 0, 0}, 3, {2, 3}, xy, {}, 1, std::vector<int>{0}, {})},
      {SHPT_MULTIPOINT, line, {}, ev(8, {1, 2, 0, 0, 9, 10, 0, 0}, 3, {2, 3}, xy, {}, 0, {}, {})},
      {SHPT_ARCZ,
       line,
       {},
       ev(13, {1, 2, 3, 4, 9, 10, 11, 12}, 3, {3, 3}, xyz, m, 1, std::vector<int>{0}, {})},
      {SHPT_ARCM,
       line,
       {},
       ev(23, {1, 2, 0, 4, 9, 10, 0, 12}, 3, {2, 3}, xy, m, 1, std::vector<int>{0}, {})},
      // The library writes a multipatch without its (optional) measures: the
      // M bounds read 0, and the measured kind still gets MEASURE, of zeros.
      {SHPT_MULTIPATCH,
       {{a, b, c}, {c, b, a}},
       {SHPP_TRISTRIP, SHPP_RING},
       ev(31, {1, 2, 3, 0, 9, 10, 11, 0}, 6, {3, 6},
          {1, 2, 3, 5, 6, 7, 9, 10, 11, 9, 10, 11, 5, 6, 7, 1, 2, 3}, std::vector<double>(6, 0.0),
          2, std::vector<int>{0, 3}, std::vector<int>{SHPP_TRISTRIP, SHPP_RING})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("shape type " + std::to_string(c.type));
    const std::string base = file("kind" + std::to_string(c.type));
    writeShapes(base, c.type, {Shape{c.parts, c.partTypes}});
    ShapeObject obj(base);
    // Counting starts once the object is open, so what the object itself holds is not taken for a
    // leak of GETENTITY.
    NoLeaks leaks;
    const std::vector<EntityValue> got = read(obj, std::nullopt);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
    leaks.check();
  }
}

TEST_F(ReadingEntity, PolygonWithHoleAndNullShape) {
  const std::string base = file("poly");
  // Entity 0 has two closed rings of five vertices each, hence ten vertices and parts starting at
  // 0 and 5. Entity 1 is an empty Shape, which is stored as a null shape.
  writeShapes(base, SHPT_POLYGON, {readingtest::squares(10, 20, 1, 2), Shape{}});
  ShapeObject obj(base);
  const std::vector<EntityValue> got = read(obj, std::nullopt, Kw().set("ALL", 1));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].shapeType, SHPT_POLYGON);
  EXPECT_EQ(got[0].ishape, 0);
  EXPECT_EQ(got[0].vertexDims, (std::vector<int64_t>{2, 10}));
  EXPECT_EQ(got[0].parts, (std::vector<int>{0, 5}));
  EXPECT_EQ(got[0].bounds, (std::vector<double>{10, 20, 0, 0, 13, 21, 0, 0}));
  // A null shape is not skipped: it keeps its place and its number in the result. Apart from eight
  // zero bounds, the rest of its record stays at the defaults, with no arrays.
  EntityValue null;
  null.ishape = 1;
  null.bounds.assign(8, 0);
  EXPECT_EQ(got[1], null);
}

TEST_F(ReadingEntity, IndexSelectsEntitiesAndRepeatsGetTheirOwnArrays) {
  const std::string base = file("arcs");
  std::vector<Shape> shapes;
  for (int i = 0; i < 5; ++i)
    shapes.push_back(Shape{{{Vertex{double(i), 0}, Vertex{double(i), 1}}}, {}});
  writeShapes(base, SHPT_ARC, shapes);
  ShapeObject obj(base);
  auto ishapes = [](const std::vector<EntityValue>& v) {
    std::vector<int> out;
    for (const EntityValue& e : v) out.push_back(e.ishape);
    return out;
  };
  EXPECT_EQ(ishapes(read(obj, std::nullopt)), std::vector<int>{0});
  EXPECT_EQ(ishapes(read(obj, vyrhost::Var::int32(4))), std::vector<int>{4});
  // The result follows the index as given, neither sorted nor stripped of repeats.
  EXPECT_EQ(ishapes(read(obj, vyrhost::Var::int32s({3, 1, 3}))), (std::vector<int>{3, 1, 3}));
  // ALL overrides the index without checking it: 7 and -3 are both outside 0 to 4, yet nothing is
  // raised.
  EXPECT_EQ(ishapes(read(obj, vyrhost::Var::int32s({7, -3}), Kw().set("ALL", 1))),
            (std::vector<int>{0, 1, 2, 3, 4}));

  vyrhost::Var twice = obj.function("GETENTITY", Args().add(vyrhost::Var::int32s({3, 3})));
  const std::vector<VYR_HVID> ids = readingtest::heapIds(twice);
  ASSERT_EQ(ids.size(), 4u);  // VERTICES and PARTS for each
  // Four distinct identifiers prove that the two copies of entity 3 share nothing. With shared
  // arrays, freeing one record would leave the other pointing at dead variables.
  EXPECT_EQ(std::set<VYR_HVID>(ids.begin(), ids.end()).size(), 4u);
  readingtest::freeEntityHeap(twice);
}

TEST_F(ReadingEntity, ErrorsAreRaisedBeforeAnythingIsRead) {
  const std::string arcs = file("arcs");
  writeShapes(
      arcs, SHPT_ARC,
      {Shape{{{Vertex{0, 0}, Vertex{1, 1}}}, {}}, Shape{{{Vertex{0, 0}, Vertex{1, 1}}}, {}}},
      Table{{{"ID", FTInteger, 4, 0}}, {{1LL}, {2LL}}});
  const std::string empty = file("empty");
  writeShapes(empty, SHPT_ARC, {});
  struct Case {
    std::string label;
    std::string file;
    int dbfOnly;
    std::optional<std::vector<int32_t>> index;
    bool all;
    std::string want;
  };
  // Both entities of the file are valid in the "last bad" list 0, 1, 2, and only its final item is
  // out of range. It shows that the whole list is checked before the first entity is read.
  const std::vector<Case> cases = {
      {"index = count", arcs, 0, std::vector<int32_t>{2}, false, "VYR_M_SHAPE_BADINDEX"},
      {"negative", arcs, 0, std::vector<int32_t>{-1}, false, "VYR_M_SHAPE_BADINDEX"},
      {"last bad", arcs, 0, std::vector<int32_t>{0, 1, 2}, false, "VYR_M_SHAPE_BADINDEX"},
      {"no file", "", 0, std::nullopt, false, "VYR_M_SHAPE_NOTOPEN"},
      {"dbf only", arcs, 1, std::nullopt, false, "VYR_M_SHAPE_NOTOPEN"},
      {"no entities", empty, 0, std::nullopt, true, "VYR_M_SHAPE_NOENTITIES"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Kw open;
    if (c.dbfOnly) open.set("DBF_ONLY", 1);
    ShapeObject obj = c.file.empty() ? ShapeObject() : ShapeObject(c.file, open);
    Args args;
    if (c.index) args.add(vyrhost::Var::int32s(*c.index));
    Kw kw;
    // Asking for attributes makes a late check visible: had any reading begun, the attribute
    // template could already exist, and PATTRIBUTE would no longer be 0.
    kw.set("ATTRIBUTES", 1);
    if (c.all) kw.set("ALL", 1);
    NoLeaks leaks;
    EXPECT_EQ(raisedName([&] { obj.function("GETENTITY", args, kw); }), c.want);
    EXPECT_EQ(obj.data()->PATTRIBUTE, 0u);
    leaks.check();
  }
}

TEST_F(ReadingEntity, UnusableMinimumGivesTypeZeroAndOnlyTheNumber) {
  const std::string base = file("bad");
  writeShapes(base, SHPT_POLYGON,
              {readingtest::squares(0, 0, 1, 1), readingtest::squares(2, 2, 1, 1),
               readingtest::squares(4, 4, 1, 1)},
              Table{{{"ID", FTInteger, 4, 0}}, {{10LL}, {11LL}, {12LL}}});
  // Offsets count from the start of the record's content, where a 4-byte shape type precedes the
  // box: XMin is at 4 and YMin at 12. DBL_MAX is a finite number, so it covers a case that a test
  // for NaN or infinity alone would let through.
  readingtest::patchRecordDouble(base, 0, 4, std::nan(""));  // XMin
  readingtest::patchRecordDouble(base, 1, 12, DBL_MAX);      // YMin
  ShapeObject obj(base);
  NoLeaks leaks;
  const std::vector<EntityValue> got =
      read(obj, std::nullopt, std::move(Kw().set("ALL", 1).set("ATTRIBUTES", 1)));
  ASSERT_EQ(got.size(), 3u);
  // The damaged entities lose their geometry but not their attributes, which come from the .dbf:
  // entity 1 still has ID 11. No error is raised, and the third entity reads as usual.
  for (int i = 0; i < 2; ++i) {
    EntityValue want;
    want.ishape = i;
    want.bounds.assign(8, 0);
    want.attributes = "ATTRIBUTE_0=" + std::to_string(10 + i);
    EXPECT_EQ(got[i], want);
  }
  EXPECT_EQ(got[2].shapeType, SHPT_POLYGON);
  EXPECT_EQ(got[2].attributes, "ATTRIBUTE_0=12");
  leaks.check({0, 1, 0, 1});  // the attribute template stays with the object
}

TEST_F(ReadingEntity, AttributeRecordsOnlyWhenAskedAndWhenThereIsADbf) {
  const std::string base = file("pts");
  writePoints(base, 3);
  {
    ShapeObject obj(base);
    // The index is out of order so that a record looked up by its position in the result, not by
    // its entity number, would be found out: position 0 must carry the attributes of entity 2.
    const std::vector<EntityValue> with =
        read(obj, vyrhost::Var::int32s({2, 0}), Kw().set("ATTRIBUTES", 1));
    ASSERT_EQ(with.size(), 2u);
    EXPECT_EQ(with[0].attributes, "ATTRIBUTE_0=2");
    EXPECT_EQ(with[1].attributes, "ATTRIBUTE_0=0");
    EXPECT_FALSE(read(obj, vyrhost::Var::int32(1))[0].attributes.has_value());
  }
  std::remove((base + ".dbf").c_str());
  ShapeObject noDbf(base);
  // Makes sure the object opened without its .dbf. ATTRIBUTES is then passed over quietly: the
  // entities come back without attribute records, and no template is made either.
  ASSERT_EQ(noDbf.data()->DBFHANDLE, nullptr);
  NoLeaks leaks;
  const std::vector<EntityValue> got =
      read(noDbf, std::nullopt, Kw().set("ALL", 1).set("ATTRIBUTES", 1));
  ASSERT_EQ(got.size(), 3u);
  for (const EntityValue& e : got) EXPECT_FALSE(e.attributes.has_value());
  leaks.check();
}

TEST_F(ReadingEntity, ReadFailingPartWayFreesWhatWasMade) {
  const std::string base = file("broken");
  std::vector<Shape> shapes;
  for (int i = 0; i < 6; ++i) shapes.push_back(readingtest::squares(i, i, 1, 2));
  Table table{{{"NAME", FTString, 10, 0}}, {}};
  for (int i = 0; i < 6; ++i) table.records.push_back({std::string("n") + std::to_string(i)});
  writeShapes(base, SHPT_POLYGONZ, shapes, table);
  // The part count follows the 4-byte shape type and the 32-byte box, hence offset 36.
  readingtest::patchRecordInt(base, 4, 36, -1);  // nParts of entity 4
  ShapeObject obj(base);
  // Make the template first, so that what must vanish is exactly the
  // entities' heap variables.
  obj.function("GETATTRIBUTES");
  NoLeaks leaks;
  // Entities 0 to 3 are sound and come before the damaged one, so the call fails with work already
  // done. The leak check that follows expects their arrays and attribute records to be gone.
  EXPECT_EQ(raisedName([&] {
              obj.function("GETENTITY", {}, std::move(Kw().set("ALL", 1).set("ATTRIBUTES", 1)));
            }),
            "VYR_M_SHAPE_ENTREADERR");
  leaks.check();
  // The entities before the damaged one are still readable one by one.
  EXPECT_EQ(read(obj, vyrhost::Var::int32(3), Kw().set("ATTRIBUTES", 1))[0].attributes,
            "ATTRIBUTE_0=\"n3\"");
}

}  // namespace
