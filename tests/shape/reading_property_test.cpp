// GETPROPERTY: the scalar properties in every object state, the attribute
// descriptions, and the one-pass geometric properties (BBOX, CORNERS_2D,
// N_VERTICES, N_PARTS) in the interpreter's thread.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "reading_util.h"
#include "shape_fixture.h"

using namespace shapetest;
using readingtest::getProperties;
using readingtest::PropertyValue;

namespace {

// These keywords describe the object as a whole and give one value in every state, even with no
// file open.
const std::vector<std::string> kScalars = {"ENTITY_TYPE",  "FILENAME", "IS_OPEN",
                                           "UPDATE",       "DBF_ONLY", "N_ENTITIES",
                                           "N_ATTRIBUTES", "N_RECORDS"};
// These keywords need the entities themselves. They are stored together or not at all, so several
// tests walk this list to see that none was stored.
const std::vector<std::string> kGeometric = {"BBOX", "CORNERS_2D", "N_VERTICES", "N_PARTS"};

// Builds an expected numeric property. The numbers are held as doubles whatever the host type, so
// an int and a long of equal value are told apart by the type alone.
PropertyValue num(int type, std::vector<double> v) {
  PropertyValue p;
  p.stored = true;
  p.type = type;
  p.numbers = std::move(v);
  return p;
}

PropertyValue text(std::string s) {
  PropertyValue p;
  p.stored = true;
  p.type = VYR_TYP_STRING;
  p.texts = {std::move(s)};
  return p;
}

// Comparison helper for the scalar properties, whose flags are left out of the test.
class ReadingProperty : public ShapeTest {
 protected:
  // The flags of a stored value are the runtime's; compare everything else.
  static void expectValues(std::map<std::string, PropertyValue> got,
                           const std::map<std::string, PropertyValue>& want) {
    // The map was taken by value, so clearing the flags here leaves the caller's copy as it was.
    for (auto& [name, v] : got) v.flags = 0;
    // The walk goes over the wanted names, so further properties in the result are ignored. A
    // wanted name that is absent gets a default value from the map lookup, which is not stored and
    // so fails the comparison.
    for (const auto& [name, v] : want) EXPECT_EQ(got[name], v) << name;
  }
};

TEST_F(ReadingProperty, ScalarPropertiesFollowTheObjectState) {
  const std::string base = file("pts");
  writePoints(base, 3);
  struct Case {
    std::string label;
    bool withFile;
    std::string keyword;  // set to 1 when not empty
    int entityType, isOpen, update, dbfOnly, nEntities;
    std::string fileName;
  };
  // An entity type of -1 means that no geometry is open. That holds for "dbf only" too, which
  // reports 0 entities although the file has three points, while its record count below is still
  // 3. IS_OPEN is 3 for update and 1 for both other opened states.
  const std::vector<Case> cases = {
      {"no file", false, "", -1, 0, 0, 0, 0, ""},
      {"read-only", true, "", SHPT_POINT, 1, 0, 0, 3, base},
      {"update", true, "UPDATE", SHPT_POINT, 3, 1, 0, 3, base},
      {"dbf only", true, "DBF_ONLY", -1, 1, 0, 1, 0, base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Kw kw;
    if (!c.keyword.empty()) kw.set(c.keyword, 1);
    ShapeObject obj = c.withFile ? ShapeObject(base, kw) : ShapeObject();
    // The points file has one attribute field and one record for each of its three points. Both
    // counts depend just on whether a file is open, not on how it was opened.
    const int nFields = c.withFile ? 1 : 0;
    const int nRecords = c.withFile ? 3 : 0;
    NoLeaks leaks;
    auto got = getProperties(obj, kScalars);
    expectValues(got, {{"ENTITY_TYPE", num(VYR_TYP_INT, {double(c.entityType)})},
                       {"FILENAME", text(c.fileName)},
                       {"IS_OPEN", num(VYR_TYP_INT, {double(c.isOpen)})},
                       {"UPDATE", num(VYR_TYP_BYTE, {double(c.update)})},
                       {"DBF_ONLY", num(VYR_TYP_INT, {double(c.dbfOnly)})},
                       {"N_ENTITIES", num(VYR_TYP_LONG, {double(c.nEntities)})},
                       {"N_ATTRIBUTES", num(VYR_TYP_LONG, {double(nFields)})},
                       {"N_RECORDS", num(VYR_TYP_LONG, {double(nRecords)})}});
    leaks.check();
  }
}

TEST_F(ReadingProperty, AttributeDescriptionsReportShapelibAndHostTypes) {
  const std::string base = file("mixed");
  // One field of each Shapelib type, plus a wide integer whose value 3000000000 does not fit a
  // signed 32-bit integer.
  Table table{{{"NAME", FTString, 20, 0},
               {"SMALL", FTInteger, 9, 0},
               {"BIG", FTInteger, 12, 0},
               {"DAY", FTDate, 8, 0},
               {"FLAG", FTLogical, 1, 0},
               {"RATIO", FTDouble, 12, 4}},
              {{std::string("a"), 7LL, 3000000000LL, 20240131LL, std::string("T"), 0.5}}};
  writeShapes(base, SHPT_POINT, {Shape{{{Vertex{1, 2}}}, {}}}, table);
  ShapeObject obj(base);
  auto got = getProperties(obj, {"ATTRIBUTE_NAMES", "ATTRIBUTE_TYPES", "ATTRIBUTE_INFO"});
  EXPECT_EQ(got["ATTRIBUTE_NAMES"].texts,
            (std::vector<std::string>{"NAME", "SMALL", "BIG", "DAY", "FLAG", "RATIO"}));
  // Shapelib itself reports an integer field of width 10 or more as a double
  // field; the descriptions follow what the library reports.
  EXPECT_EQ(got["ATTRIBUTE_TYPES"].numbers,
            (std::vector<double>{FTString, FTInteger, FTDouble, FTDate, FTLogical, FTDouble}));
  // TYPE is the host's type code for the field's value, not Shapelib's field type. Dates share
  // code 3 with the narrow integer, logicals share 7 with text, and BIG has 5 like RATIO because
  // it is reported as a double field.
  EXPECT_EQ(got["ATTRIBUTE_INFO"].texts, (std::vector<std::string>{
                                             "NAME=\"NAME\"|TYPE=7|WIDTH=20|PRECISION=0",
                                             "NAME=\"SMALL\"|TYPE=3|WIDTH=9|PRECISION=0",
                                             "NAME=\"BIG\"|TYPE=5|WIDTH=12|PRECISION=0",
                                             "NAME=\"DAY\"|TYPE=3|WIDTH=8|PRECISION=0",
                                             "NAME=\"FLAG\"|TYPE=7|WIDTH=1|PRECISION=0",
                                             "NAME=\"RATIO\"|TYPE=5|WIDTH=12|PRECISION=4",
                                         }));
}

TEST_F(ReadingProperty, AttributeKeywordsWithoutFieldsRaiseAfterEarlierPropertiesAreStored) {
  const std::string base = file("nofields");
  writeShapes(base, SHPT_POINT, {Shape{{{Vertex{1, 2}}}, {}}}, Table{});
  for (const std::string kw : {"ATTRIBUTE_NAMES", "ATTRIBUTE_TYPES", "ATTRIBUTE_INFO"}) {
    SCOPED_TRACE(kw);
    for (bool withDbf : {true, false}) {
      // A file without fields and an object without a file must raise the same error.
      ShapeObject obj = withDbf ? ShapeObject(base) : ShapeObject();
      NoLeaks leaks;
      std::string raised;
      // The keyword under test stands between two harmless ones. The one before it is stored, with
      // a count of 0, and the one after it is not reached, so an error keeps what was stored
      // earlier and ends the call.
      auto got = getProperties(obj, {"N_ATTRIBUTES", kw, "N_RECORDS"}, &raised);
      EXPECT_EQ(raised, "VYR_M_SHAPE_NOATTRIBS");
      EXPECT_EQ(got["N_ATTRIBUTES"], num(VYR_TYP_LONG, {0}));
      EXPECT_FALSE(got[kw].stored);
      EXPECT_FALSE(got["N_RECORDS"].stored);
      leaks.check();
    }
  }
}

TEST_F(ReadingProperty, GeometricPropertiesInOnePass) {
  // Null shapes (entities 0 and 2) lie far from the geometry and must not
  // pull the extent towards the origin.
  const std::string base = file("poly");
  writeShapes(base, SHPT_POLYGON,
              {Shape{}, readingtest::squares(110, 120, 1, 1), Shape{},
               readingtest::squares(100, 105, 2, 2), readingtest::squares(130, 96, 1, 1)});
  ShapeObject obj(base);
  NoLeaks leaks;
  auto got = getProperties(obj, kGeometric);
  // Each entity has four numbers in the order XMin, XMax, YMin, YMax, unlike the bounds of
  // GETENTITY, which give the whole minimum first. Null shapes keep their place with four zeros.
  EXPECT_EQ(got["BBOX"], num(VYR_TYP_DOUBLE, {0, 0, 0,   0,   110, 111, 120, 121, 0,  0,
                                              0, 0, 100, 106, 105, 107, 130, 131, 96, 97}));
  // The extent is put together from different entities: XMin 100 is from entity 3, XMax 131 and
  // YMin 96 are from entity 4, and YMax 121 is from entity 1. Had the null shapes counted, both
  // minima would be 0.
  EXPECT_EQ(got["CORNERS_2D"], num(VYR_TYP_DOUBLE, {100, 131, 96, 121}));
  EXPECT_EQ(got["N_VERTICES"], num(VYR_TYP_LONG, {0, 5, 0, 10, 5}));
  // A null shape has no parts; like a point it counts as one.
  EXPECT_EQ(got["N_PARTS"], num(VYR_TYP_LONG, {1, 1, 1, 2, 1}));
  leaks.check();
}

TEST_F(ReadingProperty, PointsCountOneVertexAndOnePart) {
  const std::string base = file("pts");
  writePoints(base, 4);
  ShapeObject obj(base);
  auto got = getProperties(obj, kGeometric);
  EXPECT_EQ(got["N_VERTICES"], num(VYR_TYP_LONG, {1, 1, 1, 1}));
  EXPECT_EQ(got["N_PARTS"], num(VYR_TYP_LONG, {1, 1, 1, 1}));
  // The four points run from (0, 0) to (3, 6), and the extent has the same order as a box: XMin,
  // XMax, YMin, YMax.
  EXPECT_EQ(got["CORNERS_2D"], num(VYR_TYP_DOUBLE, {0, 3, 0, 6}));
  EXPECT_EQ(got["BBOX"].numbers.size(), 16u);
}

TEST_F(ReadingProperty, UnusableCoordinatesTakeTheHeaderValueAndLeaveTheExtentAlone) {
  const std::string base = file("bad");
  writeShapes(base, SHPT_POLYGON,
              {readingtest::squares(10, 10, 1, 1), readingtest::squares(20, 20, 1, 1),
               readingtest::squares(30, 30, 1, 1)});
  // Header extent made recognisable: XMin -5, YMin -7, XMax 99.
  readingtest::patchHeaderExtent(base, 0, -5);
  // The second argument counts the header's doubles in file order: XMin, YMin, XMax, YMax.
  readingtest::patchHeaderExtent(base, 1, -7);
  readingtest::patchHeaderExtent(base, 2, 99);
  // Record box: XMin at 4, YMin 12, XMax 20, YMax 28.
  readingtest::patchRecordDouble(base, 0, 20, std::numeric_limits<double>::infinity());
  readingtest::patchRecordDouble(base, 1, 12, std::nan(""));
  // This value is finite, unlike the infinity and the NaN above, so it has to be refused for its
  // size.
  readingtest::patchRecordDouble(base, 2, 4, -DBL_MAX);
  // The object is opened after the patches because Shapelib reads the header's extent when it
  // opens the file.
  ShapeObject obj(base);
  auto got = getProperties(obj, {"BBOX", "CORNERS_2D"});
  // Just the unusable number is replaced, by the header's value for the same side: XMax of entity
  // 0 becomes 99, YMin of entity 1 becomes -7 and XMin of entity 2 becomes -5. The other three
  // sides of each box stay as recorded.
  EXPECT_EQ(got["BBOX"], num(VYR_TYP_DOUBLE, {10, 99, 10, 11, 20, 21, -7, 21, -5, 31, 30, 31}));
  // The first entity's box stands with the header's value; the unusable
  // values of the later ones neither widen nor shrink the extent.
  EXPECT_EQ(got["CORNERS_2D"], num(VYR_TYP_DOUBLE, {10, 99, 10, 31}));
}

TEST_F(ReadingProperty, FileOfNullShapesOnlyReportsTheHeaderExtent) {
  const std::string base = file("nulls");
  writeShapes(base, SHPT_POLYGON, {Shape{}, Shape{}});
  // Writes 1, 2, 3, 4 as XMin, YMin, XMax, YMax. The property pairs them by axis, hence 1, 3, 2, 4
  // below.
  for (int i = 0; i < 4; ++i) readingtest::patchHeaderExtent(base, i, i + 1);
  ShapeObject obj(base);
  auto got = getProperties(obj, {"CORNERS_2D", "N_VERTICES"});
  EXPECT_EQ(got["CORNERS_2D"], num(VYR_TYP_DOUBLE, {1, 3, 2, 4}));
  EXPECT_EQ(got["N_VERTICES"], num(VYR_TYP_LONG, {0, 0}));
}

TEST_F(ReadingProperty, GeometricKeywordsLeaveVariablesAloneWithoutEntities) {
  const std::string empty = file("empty");
  // There is an attribute record but no entity, so the file opens normally and has nothing to
  // measure.
  writeShapes(empty, SHPT_ARC, {}, Table{{{"ID", FTInteger, 5, 0}}, {{1LL}}});
  for (const bool dbfOnly : {false, true}) {
    SCOPED_TRACE(dbfOnly ? "dbf only" : "no entities");
    Kw kw;
    if (dbfOnly) kw.set("DBF_ONLY", 1);
    ShapeObject obj(empty, kw);
    NoLeaks leaks;
    auto got = getProperties(obj, kGeometric);
    for (const std::string& k : kGeometric) EXPECT_FALSE(got[k].stored) << k;
    leaks.check();
  }
  // With no file at all the outcome is the same. The geometric keywords leave their variables
  // untouched, where the attribute keywords raise an error.
  ShapeObject none;
  auto got = getProperties(none, kGeometric);
  for (const std::string& k : kGeometric) EXPECT_FALSE(got[k].stored) << k;
}

TEST_F(ReadingProperty, UnreadableEntityRaisesAndStoresNoGeometricKeyword) {
  const std::string base = file("broken");
  writeShapes(base, SHPT_POLYGON,
              {readingtest::squares(0, 0, 1, 1), readingtest::squares(5, 5, 1, 1),
               readingtest::squares(9, 9, 1, 1)});
  // The point count follows the part count in the record, at offset 40. Entity 0 stays readable,
  // so the pass fails after it has begun.
  readingtest::patchRecordInt(base, 1, 40, -1);  // nPoints
  ShapeObject obj(base);
  NoLeaks leaks;
  std::string raised;
  // The geometric keywords stand between two scalar ones. N_ENTITIES is stored before the pass
  // starts, N_RECORDS is not reached, and what entity 0 contributed is dropped, not stored as a
  // partial array.
  auto got = getProperties(
      obj, {"N_ENTITIES", "BBOX", "CORNERS_2D", "N_VERTICES", "N_PARTS", "N_RECORDS"}, &raised);
  EXPECT_EQ(raised, "VYR_M_SHAPE_ENTREADERR");
  EXPECT_EQ(got["N_ENTITIES"], num(VYR_TYP_LONG, {3}));
  for (const std::string& k : kGeometric) EXPECT_FALSE(got[k].stored) << k;
  EXPECT_FALSE(got["N_RECORDS"].stored);
  leaks.check();
}

}  // namespace
