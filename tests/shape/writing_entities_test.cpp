// PUTENTITY per shape type and DESTROYENTITY: what reaches the .shp/.dbf
// (read back with Shapelib directly), what is refused before Shapelib sees
// it, and that nothing the calls make or free is left behind.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "shape_fixture.h"
#include "writing_util.h"

using shapetest::Args;
using shapetest::Field;
using shapetest::Kw;
using shapetest::raisedName;
using shapetest::ShapeObject;
using shapetest::Table;
using vyrhost::Var;
using writingtest::dbfRecords;
using writingtest::entityAt;
using writingtest::heapVar;
using writingtest::readShapes;
using writingtest::ShapeRead;

namespace {

// One entity as interpreter code fills it. Arrays that are absent leave
// their pointer field 0.
struct EntitySpec {
  int type = 0;
  int ishape = 0;
  std::array<double, 4> point{};  // BOUNDS[0..3]
  int nVertices = 0;
  std::optional<std::vector<double>> vertices = std::nullopt;  // interleaved x, y, (z,) ...
  std::optional<std::vector<double>> measure = std::nullopt;
  int nParts = 0;
  std::optional<std::vector<double>> parts = std::nullopt;
  std::optional<std::vector<double>> partTypes = std::nullopt;
  std::optional<int32_t> attribute = std::nullopt;  // attribute record (one integer field)
  bool integerArrays = false;                       // vertices as 32-bit integers, parts as doubles
};

Var numbers(const std::vector<double>& v, bool asIntegers) {
  if (!asIntegers) return Var::doubles(v);
  std::vector<int32_t> n(v.begin(), v.end());
  return Var::int32s(n);
}

// Builds the entity vector; every heap variable it makes is recorded in
// `heap` so the test can free it.
Var buildEntities(const std::vector<EntitySpec>& specs, std::vector<VYR_HVID>& heap) {
  Var v = writingtest::entities(static_cast<int64_t>(specs.size()));
  auto keep = [&heap](Var value) {
    VYR_HVID id = heapVar(value);
    heap.push_back(id);
    return id;
  };
  for (size_t k = 0; k < specs.size(); ++k) {
    const EntitySpec& s = specs[k];
    VYR_ShapeEntity_t* e = entityAt(v, static_cast<int64_t>(k));
    e->SHAPE_TYPE = s.type;
    e->ISHAPE = s.ishape;
    for (int i = 0; i < 4; ++i) e->BOUNDS[i] = s.point[static_cast<size_t>(i)];
    e->N_VERTICES = s.nVertices;
    e->N_PARTS = s.nParts;
    if (s.vertices) e->VERTICES = keep(numbers(*s.vertices, s.integerArrays));
    if (s.measure) e->MEASURE = keep(Var::doubles(*s.measure));
    if (s.parts) {
      e->PARTS = keep(s.integerArrays ? Var::doubles(*s.parts) : numbers(*s.parts, true));
    }
    if (s.partTypes) e->PART_TYPES = keep(numbers(*s.partTypes, true));
    if (s.attribute) {
      Var rec = writingtest::attrStructs({VYR_TYP_LONG}, 1);
      writingtest::setTag(rec, 0, 0, *s.attribute);
      e->ATTRIBUTES = keep(std::move(rec));
    }
  }
  return v;
}

void freeHeap(const std::vector<VYR_HVID>& heap) {
  for (VYR_HVID id : heap) {
    if (writingtest::heapExists(id)) VYR_HeapVarDelete(id, 0, 0);
  }
}

// What Shapelib reads back for a shape written from interleaved vertices
// with d coordinates; non-multipatch parts read back as rings (5).
ShapeRead expect(int type, int d, const std::vector<double>& xyz, const std::vector<double>& m = {},
                 const std::vector<int>& parts = {}, const std::vector<int>& partTypes = {}) {
  ShapeRead r;
  r.type = type;
  const size_t n = xyz.size() / static_cast<size_t>(d);
  for (size_t i = 0; i < n; ++i) {
    r.x.push_back(xyz[i * d]);
    r.y.push_back(xyz[i * d + 1]);
    r.z.push_back(d == 3 ? xyz[i * d + 2] : 0.0);
  }
  r.m = m.empty() ? std::vector<double>(n, 0.0) : m;
  r.partStarts = parts;
  r.partTypes = partTypes.empty() ? std::vector<int>(parts.size(), SHPP_RING) : partTypes;
  return r;
}

ShapeRead point(int type, double x, double y, double z = 0, double m = 0) {
  ShapeRead r;
  r.type = type;
  r.x = {x};
  r.y = {y};
  r.z = {z};
  r.m = {m};
  return r;
}

const std::vector<double> kTri2 = {0, 0, 1, 0, 1, 1};           // 3 vertices, d = 2
const std::vector<double> kTri3 = {0, 0, 5, 1, 0, 6, 1, 1, 7};  // 3 vertices, d = 3
const std::vector<double> kRing2 = {0, 0, 0, 1, 1, 1, 0, 0};    // closed ring of 4
const std::vector<double> kTwoRings2 = {0, 0, 0, 4, 4, 4, 0, 0, 1, 1, 2, 1, 2, 2, 1, 1};

struct PutCase {
  std::string name;
  int fileType;
  std::vector<EntitySpec> entities;
  std::string raised;
  std::vector<ShapeRead> shapes;       // the .shp afterwards
  std::vector<std::string> records{};  // the .dbf afterwards
  bool readOnly = false;               // the object opened without UPDATE
};

const std::vector<PutCase>& cases() {
  using E = EntitySpec;
  static const std::vector<PutCase> table = {
      // ---- each shape type
      {"point from BOUNDS",
       SHPT_POINT,
       {E{.type = 1, .point = {1, 2, 3, 4}}},
       "",
       {point(1, 1, 2)}},
      {"point Z from BOUNDS",
       SHPT_POINTZ,
       {E{.type = 11, .point = {1, 2, 3, 4}}},
       "",
       {point(11, 1, 2, 3, 4)}},
      {"point M from BOUNDS",
       SHPT_POINTM,
       {E{.type = 21, .point = {1, 2, 3, 4}}},
       "",
       {point(21, 1, 2, 0, 4)}},
      {"polyline without parts",
       SHPT_ARC,
       {E{.type = 3, .nVertices = 3, .vertices = kTri2}},
       "",
       {expect(3, 2, kTri2, {}, {0})}},
      {"polyline with parts",
       SHPT_ARC,
       {E{.type = 3, .nVertices = 4, .vertices = kRing2, .nParts = 2, .parts = {{0, 2}}}},
       "",
       {expect(3, 2, kRing2, {}, {0, 2})}},
      {"polygon with two rings",
       SHPT_POLYGON,
       {E{.type = 5, .nVertices = 8, .vertices = kTwoRings2, .nParts = 2, .parts = {{0, 4}}}},
       "",
       {expect(5, 2, kTwoRings2, {}, {0, 4})}},
      {"polygon without parts",
       SHPT_POLYGON,
       {E{.type = 5, .nVertices = 4, .vertices = kRing2}},
       "",
       {expect(5, 2, kRing2, {}, {0})}},
      {"multipoint",
       SHPT_MULTIPOINT,
       {E{.type = 8, .nVertices = 3, .vertices = kTri2}},
       "",
       {expect(8, 2, kTri2)}},
      {"polyline Z takes every third value as Z",
       SHPT_ARCZ,
       {E{.type = 13, .nVertices = 3, .vertices = kTri3}},
       "",
       {expect(13, 3, kTri3, {}, {0})}},
      {"polygon Z with measures",
       SHPT_POLYGONZ,
       {E{.type = 15, .nVertices = 3, .vertices = kTri3, .measure = {{7, 8, 9}}}},
       "",
       {expect(15, 3, kTri3, {7, 8, 9}, {0})}},
      {"multipoint Z",
       SHPT_MULTIPOINTZ,
       {E{.type = 18, .nVertices = 3, .vertices = kTri3}},
       "",
       {expect(18, 3, kTri3)}},
      {"polyline M",
       SHPT_ARCM,
       {E{.type = 23, .nVertices = 3, .vertices = kTri2, .measure = {{1, 2, 3}}}},
       "",
       {expect(23, 2, kTri2, {1, 2, 3}, {0})}},
      {"polygon M",
       SHPT_POLYGONM,
       {E{.type = 25, .nVertices = 4, .vertices = kRing2, .measure = {{1, 2, 3, 4}}}},
       "",
       {expect(25, 2, kRing2, {1, 2, 3, 4}, {0})}},
      {"multipoint M",
       SHPT_MULTIPOINTM,
       {E{.type = 28, .nVertices = 3, .vertices = kTri2, .measure = {{1, 2, 3}}}},
       "",
       {expect(28, 2, kTri2, {1, 2, 3})}},
      // Debian's Shapelib does not write multipatch measures: they read back 0.
      {"multipatch with part types",
       SHPT_MULTIPATCH,
       {E{.type = 31,
          .nVertices = 3,
          .vertices = kTri3,
          .measure = {{1, 2, 3}},
          .nParts = 2,
          .parts = {{0, 1}},
          .partTypes = {{SHPP_TRISTRIP, SHPP_TRIFAN}}}},
       "",
       {expect(31, 3, kTri3, {}, {0, 1}, {SHPP_TRISTRIP, SHPP_TRIFAN})}},
      {"polyline given measures stores none",
       SHPT_ARC,
       {E{.type = 3, .nVertices = 3, .vertices = kTri2, .measure = {{1, 2, 3}}}},
       "",
       {expect(3, 2, kTri2, {}, {0})}},
      {"integer vertices and double part starts are converted",
       SHPT_ARC,
       {E{.type = 3,
          .nVertices = 4,
          .vertices = kRing2,
          .nParts = 2,
          .parts = {{0, 2}},
          .integerArrays = true}},
       "",
       {expect(3, 2, kRing2, {}, {0, 2})}},
      // ---- required arrays missing
      {"polyline M without measures",
       SHPT_ARCM,
       {E{.type = 23, .nVertices = 3, .vertices = kTri2}},
       "VYR_M_SHAPE_BADENTPOINTER",
       {}},
      {"multipatch without measures",
       SHPT_MULTIPATCH,
       {E{.type = 31, .nVertices = 3, .vertices = kTri3}},
       "VYR_M_SHAPE_BADENTPOINTER",
       {}},
      {"multipatch parts without part types",
       SHPT_MULTIPATCH,
       {E{.type = 31,
          .nVertices = 3,
          .vertices = kTri3,
          .measure = {{1, 2, 3}},
          .nParts = 1,
          .parts = {{0}}}},
       "VYR_M_SHAPE_BADENTPOINTER",
       {}},
      {"vertices missing",
       SHPT_ARC,
       {E{.type = 3, .nVertices = 3}},
       "VYR_M_SHAPE_BADENTPOINTER",
       {}},
      {"parts missing",
       SHPT_ARC,
       {E{.type = 3, .nVertices = 3, .vertices = kTri2, .nParts = 1}},
       "VYR_M_SHAPE_BADENTPOINTER",
       {}},
      // ---- arrays shorter than the counts: refused, nothing written
      {"vertex array short by one value",
       SHPT_ARC,
       {E{.type = 3, .nVertices = 3, .vertices = {{0, 0, 1, 0, 1}}}},
       "VYR_M_SHAPE_BADENTPOINTER",
       {}},
      {"Z vertex array holding two per vertex",
       SHPT_ARCZ,
       {E{.type = 13, .nVertices = 3, .vertices = kTri2}},
       "VYR_M_SHAPE_BADENTPOINTER",
       {}},
      {"measure array short",
       SHPT_ARCM,
       {E{.type = 23, .nVertices = 3, .vertices = kTri2, .measure = {{1, 2}}}},
       "VYR_M_SHAPE_BADENTPOINTER",
       {}},
      {"part array short",
       SHPT_ARC,
       {E{.type = 3, .nVertices = 4, .vertices = kRing2, .nParts = 2, .parts = {{0}}}},
       "VYR_M_SHAPE_BADENTPOINTER",
       {}},
      {"part type array short",
       SHPT_MULTIPATCH,
       {E{.type = 31,
          .nVertices = 3,
          .vertices = kTri3,
          .measure = {{1, 2, 3}},
          .nParts = 2,
          .parts = {{0, 1}},
          .partTypes = {{SHPP_TRISTRIP}}}},
       "VYR_M_SHAPE_BADENTPOINTER",
       {}},
      // ---- what Shapelib would abort on or write unreadably
      {"shape type other than the file's",
       SHPT_ARC,
       {E{.type = 3, .nVertices = 3, .vertices = kTri2},
        E{.type = 5, .nVertices = 4, .vertices = kRing2}},
       "VYR_M_SHAPE_CREATEERR",
       {expect(3, 2, kTri2, {}, {0})}},
      {"point into a polyline file",
       SHPT_ARC,
       {E{.type = 1, .point = {1, 2, 0, 0}}},
       "VYR_M_SHAPE_CREATEERR",
       {}},
      {"first part not at vertex 0",
       SHPT_ARC,
       {E{.type = 3, .nVertices = 4, .vertices = kRing2, .nParts = 2, .parts = {{1, 2}}}},
       "VYR_M_SHAPE_CREATEERR",
       {}},
      {"part starts going back",
       SHPT_POLYGON,
       {E{.type = 5, .nVertices = 8, .vertices = kTwoRings2, .nParts = 3, .parts = {{0, 4, 2}}}},
       "VYR_M_SHAPE_CREATEERR",
       {}},
      {"part start at the vertex count",
       SHPT_ARC,
       {E{.type = 3, .nVertices = 4, .vertices = kRing2, .nParts = 2, .parts = {{0, 4}}}},
       "VYR_M_SHAPE_CREATEERR",
       {}},
      // ---- on a read-only object every check of the entity comes first,
      // the refusal just before the shape would reach Shapelib
      {"read-only: vertices missing",
       SHPT_ARC,
       {E{.type = 3, .nVertices = 3}},
       "VYR_M_SHAPE_BADENTPOINTER",
       {},
       {},
       true},
      {"read-only: measures missing",
       SHPT_ARCM,
       {E{.type = 23, .nVertices = 3, .vertices = kTri2}},
       "VYR_M_SHAPE_BADENTPOINTER",
       {},
       {},
       true},
      {"read-only: part array short",
       SHPT_ARC,
       {E{.type = 3, .nVertices = 4, .vertices = kRing2, .nParts = 2, .parts = {{0}}}},
       "VYR_M_SHAPE_BADENTPOINTER",
       {},
       {},
       true},
      {"read-only: part types missing",
       SHPT_MULTIPATCH,
       {E{.type = 31,
          .nVertices = 3,
          .vertices = kTri3,
          .measure = {{1, 2, 3}},
          .nParts = 1,
          .parts = {{0}}}},
       "VYR_M_SHAPE_BADENTPOINTER",
       {},
       {},
       true},
      {"read-only: a shape that would be written",
       SHPT_ARC,
       {E{.type = 3, .nVertices = 3, .vertices = kTri2}},
       "VYR_M_SHAPE_CREATEERR",
       {},
       {},
       true},
      {"read-only: a point that would be written",
       SHPT_POINT,
       {E{.type = 1, .point = {1, 2, 0, 0}, .attribute = 5}},
       "VYR_M_SHAPE_CREATEERR",
       {},
       {},
       true},
      {"read-only: only skipped entities reach nothing",
       SHPT_ARC,
       {E{.type = 3, .nVertices = 0}, E{.type = 0, .nVertices = 0, .attribute = 3}},
       "",
       {},
       {},
       true},
      // ---- skipped entities
      {"entities without vertices are skipped with their records",
       SHPT_ARC,
       {E{.type = 3, .ishape = 0, .nVertices = 3, .vertices = kTri2, .attribute = 10},
        E{.type = 3, .ishape = 1, .nVertices = 0, .attribute = 11},
        E{.type = 0, .ishape = 1, .nVertices = 0, .attribute = 12},
        E{.type = 3, .ishape = 1, .nVertices = 3, .vertices = kTri2, .attribute = 13}},
       "",
       {expect(3, 2, kTri2, {}, {0}), expect(3, 2, kTri2, {}, {0})},
       {"10", "13"}},
      // ---- attribute records
      {"attribute records go to ISHAPE",
       SHPT_POINT,
       {E{.type = 1, .ishape = 0, .point = {1, 1}, .attribute = 7},
        E{.type = 1, .ishape = 1, .point = {2, 2}, .attribute = 8},
        E{.type = 1, .ishape = 0, .point = {3, 3}, .attribute = 9}},
       "",
       {point(1, 1, 1), point(1, 2, 2), point(1, 3, 3)},
       {"9", "8"}},
      {"ISHAPE beyond the record count",
       SHPT_POINT,
       {E{.type = 1, .ishape = 0, .point = {1, 1}, .attribute = 7},
        E{.type = 1, .ishape = 2, .point = {2, 2}, .attribute = 8}},
       "VYR_M_SHAPE_ATTRSETERR",
       {point(1, 1, 1), point(1, 2, 2)},
       {"7"}},
      {"attribute value wider than its field refused before its record is made",
       SHPT_POINT,
       {E{.type = 1, .ishape = 0, .point = {1, 1}, .attribute = 1234567}},
       "VYR_M_SHAPE_ATTRSETERR",
       {point(1, 1, 1)},
       {}},
  };
  return table;
}

bool sameRecords(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  if (expected.size() != actual.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != "*" && expected[i] != actual[i]) return false;
  }
  return true;
}

class PutEntity : public shapetest::ShapeTest {
 protected:
  // A new shapefile of `type` with one integer attribute field ID(6),
  // created through the module.
  ShapeObject create(const std::string& base, int type) {
    ShapeObject obj(base, Kw().set("ENTITY_TYPE", type));
    EXPECT_EQ(obj.initResult(), 1);
    obj.procedure("ADDATTRIBUTE", Args().str("ID").int32(VYR_TYP_LONG).int32(6));
    return obj;
  }
};

TEST_F(PutEntity, EveryShapeTypeTable) {
  for (const PutCase& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string base = file("e_" + std::to_string(&c - cases().data()));
    {
      ShapeObject obj = create(base, c.fileType);
      if (c.readOnly) {
        obj.close();
        ASSERT_EQ(obj.open(base), 1);
      }
      shapetest::NoLeaks leaks;
      std::vector<VYR_HVID> heap;
      {
        Args args;
        args.add(buildEntities(c.entities, heap));
        EXPECT_EQ(raisedName([&] { obj.procedure("PUTENTITY", args); }), c.raised);
      }
      // The entity's arrays are the caller's: PUTENTITY frees none of them.
      for (VYR_HVID id : heap) EXPECT_TRUE(writingtest::heapExists(id));
      freeHeap(heap);
      leaks.check();
    }
    EXPECT_EQ(readShapes(base), c.shapes);
    EXPECT_TRUE(sameRecords(c.records, dbfRecords(base)))
        << ::testing::PrintToString(dbfRecords(base));
  }
}

TEST_F(PutEntity, PointVertexCountBecomesOne) {
  const std::string base = file("p");
  ShapeObject obj = create(base, SHPT_POINTZ);
  std::vector<VYR_HVID> heap;
  Var ents = buildEntities({EntitySpec{.type = 11, .point = {1, 2, 3, 4}, .nVertices = 0}}, heap);
  VYR_VARIABLE* raw = ents.get();
  Args args;
  args.add(std::move(ents));
  obj.procedure("PUTENTITY", args);
  EXPECT_EQ(reinterpret_cast<VYR_ShapeEntity_t*>(raw->value.s.arr->data)->N_VERTICES, 1);
}

TEST_F(PutEntity, ArgumentAndObjectErrors) {
  const std::string base = file("a");
  ShapeObject obj = create(base, SHPT_POINT);
  // Not a structure: the host's own structure-required report.
  const std::string notStruct = raisedName([&] { obj.procedure("PUTENTITY", Args().int32(1)); });
  EXPECT_FALSE(notStruct.empty());
  EXPECT_EQ(notStruct.find("VYR_M_SHAPE"), std::string::npos) << notStruct;
  // An anonymous structure with the entity's tags is not an entity.
  VYR_StructDefPtr entityDef = shapetest::module().findStruct("VYR_SHAPE_ENTITY");
  ASSERT_NE(entityDef, nullptr);
  std::vector<int> types;
  for (int i = 0; i < entityDef->ntags; ++i) types.push_back(entityDef->tags[i].type);
  EXPECT_EQ(raisedName([&] {
              obj.procedure("PUTENTITY", Args().add(writingtest::attrStructs(types, 1)));
            }),
            "VYR_M_SHAPE_BADENTSTRUCT");
  obj.close();
  EXPECT_TRUE(readShapes(base).empty());

  // On a read-only object the argument checks come first too.
  ASSERT_EQ(obj.open(base), 1);
  ASSERT_EQ(obj.data()->ISOPEN, 1);
  const std::string notStructReadOnly =
      raisedName([&] { obj.procedure("PUTENTITY", Args().int32(1)); });
  EXPECT_EQ(notStructReadOnly, notStruct);
  EXPECT_EQ(raisedName([&] {
              obj.procedure("PUTENTITY", Args().add(writingtest::attrStructs(types, 1)));
            }),
            "VYR_M_SHAPE_BADENTSTRUCT");
  obj.close();

  // A .dbf-only object has no geometry to append to.
  ShapeObject dbfOnly(file("d"), Kw().set("DBF_ONLY", 2));
  EXPECT_EQ(
      raisedName([&] { dbfOnly.procedure("PUTENTITY", Args().add(writingtest::entities(1))); }),
      "VYR_M_SHAPE_NOTOPEN");
}

TEST_F(PutEntity, AttributeRecordOfTheWrongShapeAfterTheShape) {
  const std::string base = file("w");
  {
    ShapeObject obj = create(base, SHPT_POINT);
    Var ents = writingtest::entities(1);
    VYR_ShapeEntity_t* e = entityAt(ents, 0);
    e->SHAPE_TYPE = 1;
    e->ATTRIBUTES = heapVar(writingtest::attrStructs({VYR_TYP_DOUBLE}, 1));
    const VYR_HVID attr = e->ATTRIBUTES;
    EXPECT_EQ(raisedName([&] { obj.procedure("PUTENTITY", Args().add(std::move(ents))); }),
              "VYR_M_SHAPE_BADATTRREC");
    VYR_HeapVarDelete(attr, 0, 0);
  }
  EXPECT_EQ(readShapes(base).size(), 1u);
  EXPECT_TRUE(dbfRecords(base).empty());
}

TEST_F(PutEntity, RefusedBeforeShapelibOnReadOnlyOrWithoutDbf) {
  const std::string base = file("ro");
  shapetest::writeShapes(base, SHPT_POINT, {shapetest::Shape{{{{5, 5}}}, {}}},
                         Table{{Field{"ID", FTInteger, 6, 0}}, {{1LL}}});
  const auto before = readShapes(base);
  ASSERT_EQ(before.size(), 1u);
  std::vector<VYR_HVID> heap;
  {
    ShapeObject obj(base);  // read-only
    ASSERT_EQ(obj.initResult(), 1);
    Args args = Args().add(buildEntities({EntitySpec{.type = 1}}, heap));
    EXPECT_EQ(raisedName([&] { obj.procedure("PUTENTITY", args); }), "VYR_M_SHAPE_CREATEERR");
  }
  EXPECT_EQ(readShapes(base), before);

  // Read-only and no .dbf: the missing .dbf is the entity's first check.
  std::filesystem::rename(base + ".dbf", base + ".dbf.kept");
  {
    ShapeObject obj(base);
    ASSERT_EQ(obj.initResult(), 1);
    Args args = Args().add(buildEntities({EntitySpec{.type = 1, .attribute = 3}}, heap));
    EXPECT_EQ(raisedName([&] { obj.procedure("PUTENTITY", args); }), "VYR_M_SHAPE_NOATTROPEN");
  }
  std::filesystem::rename(base + ".dbf.kept", base + ".dbf");

  // Geometry writable but no .dbf: the entity's record cannot go anywhere,
  // so nothing of the entity is written.
  std::filesystem::remove(base + ".dbf");
  {
    ShapeObject obj(base, Kw().set("UPDATE", 1));
    ASSERT_EQ(obj.initResult(), 1);
    Args args =
        Args().add(buildEntities({EntitySpec{.type = 1, .point = {6, 6}, .attribute = 3}}, heap));
    EXPECT_EQ(raisedName([&] { obj.procedure("PUTENTITY", args); }), "VYR_M_SHAPE_NOATTROPEN");
  }
  EXPECT_EQ(readShapes(base), before);
  freeHeap(heap);
}

class DestroyEntity : public shapetest::ShapeTest {};

TEST_F(DestroyEntity, FreesEveryArrayAndTheArgumentOnce) {
  ShapeObject closed;  // the object is not looked at
  shapetest::NoLeaks leaks;
  {
    std::vector<VYR_HVID> heap;
    const EntitySpec full{.type = 31,
                          .nVertices = 3,
                          .vertices = kTri3,
                          .measure = {{1, 2, 3}},
                          .nParts = 1,
                          .parts = {{0}},
                          .partTypes = {{0}},
                          .attribute = 1};
    Var ents = buildEntities({full, full}, heap);
    ASSERT_EQ(heap.size(), 10u);
    // A second variable holding the same identifiers, as a copy would.
    Var copy = writingtest::entities(2);
    std::memcpy(copy->value.s.arr->data, ents->value.s.arr->data,
                static_cast<size_t>(ents->value.s.arr->byteSize));

    VYR_VARIABLE* argument = ents.get();
    Args first;
    first.add(std::move(ents));
    closed.procedure("DESTROYENTITY", first);
    for (VYR_HVID id : heap) EXPECT_FALSE(writingtest::heapExists(id)) << id;
    EXPECT_EQ(argument->type, VYR_TYP_UNDEF) << "the argument was not deleted";

    const vyrhost::Counts between = shapetest::module().counts();
    Args second;
    second.add(std::move(copy));
    EXPECT_EQ(raisedName([&] { closed.procedure("DESTROYENTITY", second); }), "");
    EXPECT_EQ(shapetest::module().counts().heapVariables, between.heapVariables);
  }
  leaks.check();
}

TEST_F(DestroyEntity, FreesWhatGetEntityMade) {
  const std::string base = file("g");
  shapetest::writeShapes(base, SHPT_MULTIPATCH,
                         {shapetest::Shape{{{{0, 0, 1, 2}, {1, 0, 1, 2}, {1, 1, 1, 2}},
                                            {{0, 0, 1, 2}, {1, 1, 1, 2}, {0, 1, 1, 2}}},
                                           {SHPP_TRISTRIP, SHPP_TRIFAN}},
                          shapetest::Shape{{{{5, 5, 5, 5}, {6, 6, 6, 6}, {5, 6, 5, 6}}}, {}}},
                         Table{{Field{"ID", FTInteger, 6, 0}}, {{1LL}, {2LL}}});
  ShapeObject obj(base);
  ASSERT_EQ(obj.initResult(), 1);
  // The attribute template stays with the object; make it before counting.
  obj.function("GETATTRIBUTES");
  shapetest::NoLeaks leaks;
  std::vector<VYR_HVID> ids;
  {
    Var ents = obj.function("GETENTITY", Args(), Kw().set("ALL", 1).set("ATTRIBUTES", 1));
    for (int64_t k = 0; k < 2; ++k) {
      const VYR_ShapeEntity_t* e = entityAt(ents, k);
      for (VYR_HVID id : {e->VERTICES, e->MEASURE, e->PARTS, e->PART_TYPES, e->ATTRIBUTES}) {
        if (id != 0) ids.push_back(id);
      }
    }
    // Vertices, parts, part types and the record of each (Shapelib wrote no
    // multipatch measures, so none are read).
    ASSERT_GE(ids.size(), 8u);
    for (VYR_HVID id : ids) ASSERT_TRUE(writingtest::heapExists(id));
    Args args;
    args.add(std::move(ents));
    obj.procedure("DESTROYENTITY", args);
  }
  for (VYR_HVID id : ids) EXPECT_FALSE(writingtest::heapExists(id)) << id;
  leaks.check();
}

TEST_F(DestroyEntity, RefusesWhatIsNotAnEntity) {
  ShapeObject obj;
  const std::string notStruct =
      raisedName([&] { obj.procedure("DESTROYENTITY", Args().int32(1)); });
  EXPECT_FALSE(notStruct.empty());
  EXPECT_EQ(notStruct.find("VYR_M_SHAPE"), std::string::npos) << notStruct;
  EXPECT_EQ(raisedName([&] {
              obj.procedure("DESTROYENTITY",
                            Args().add(writingtest::attrStructs({VYR_TYP_LONG}, 1)));
            }),
            "VYR_M_SHAPE_BADENTSTRUCT");
}

}  // namespace
