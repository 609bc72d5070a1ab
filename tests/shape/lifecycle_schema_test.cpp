// The attribute schema: ADDATTRIBUTE's checks and the fields it makes, and
// the attribute template with the tag types the installed Shapelib leads to.
#include <thread>

#include "shape_fixture.h"

// The unit under test (the template builder), linked from the module's own
// objects; it talks to the same host runtime the module does.
#include "ffShapeGuards.h"
#include "ffShapeHelpers.h"

using shapetest::Args;
using shapetest::Kw;
using shapetest::ShapeObject;
using shapetest::Value;

namespace {

// Each test builds its table through newTable and adds fields through addAttribute, so the calls
// take the same route through the host runtime as interpreter code. The tests then read the result
// back from Shapelib itself, through the object's DBFHANDLE.
class SchemaTest : public shapetest::ShapeTest {
 protected:
  // An object on a new, empty .dbf.
  ShapeObject newTable(const std::string& name = "table") {
    // In these tests DBF_ONLY=2 makes a new file, while DBF_ONLY=1 opens a .dbf that the test has
    // already written.
    ShapeObject obj(file(name), Kw().set("DBF_ONLY", 2));
    // This has to be an EXPECT: the ASSERT macros return void, which a function returning an
    // object cannot do. A failed open is therefore reported, but the test goes on.
    EXPECT_EQ(obj.initResult(), 1);
    return obj;
  }
  // A message raised by the routine leaves here as a vyrhost::Raised exception. Tests that expect
  // an error must catch it, and in the others it fails the test.
  void addAttribute(ShapeObject& obj, const Args& args, const Kw& kw = Kw()) {
    obj.procedure("ADDATTRIBUTE", args, kw);
  }
  // As a member, the setting spans the whole test body: googletest constructs a new fixture object
  // for each test.
  shapetest::ScopedEnv single{"VYR_SHAPE_NUM_THREADS", "1"};
};

// The defaulted comparison covers all four members, so a single EXPECT_EQ checks a field's whole
// definition.
struct FieldInfo {
  DBFFieldType type;
  std::string name;
  int width, decimals;
  bool operator==(const FieldInfo&) const = default;
};

// googletest finds this operator by argument-dependent lookup, so it must stay in FieldInfo's
// namespace. Without it a failed comparison would print raw bytes.
std::ostream& operator<<(std::ostream& os, const FieldInfo& f) {
  return os << "{type " << f.type << ", " << f.name << ", width " << f.width << ", decimals "
            << f.decimals << "}";
}

FieldInfo fieldInfo(DBFHandle dbf, int i) {
  // Shapelib copies the name with its terminating NUL, hence the extra byte. For an index out of
  // range it returns FTInvalid without writing the outputs, so the initial zeros keep the result
  // well defined.
  char name[XBASE_FLDNAME_LEN_READ + 1] = {};
  int width = 0, decimals = 0;
  const DBFFieldType type = DBFGetFieldInfo(dbf, i, name, &width, &decimals);
  return {type, name, width, decimals};
}

// The arguments are positional, so leaving out the type but giving a width would put the width in
// the type's place. Pass a width only together with a type. The codes used are 3 for Long, 5 for
// Double and 7 for String.
Args nameTypeWidth(const std::string& name, std::optional<int> type, std::optional<int> width) {
  Args a;
  a.str(name);
  if (type) a.int32(*type);
  if (width) a.int32(*width);
  return a;
}

// All rows go into one table in order, so row i must become field i. Inserting a row is fine, but
// each field name should stay distinct.
TEST_F(SchemaTest, AddAttributeMakesTheRequestedFields) {
  struct Row {
    const char* what;
    Args args;
    Kw kw;
    FieldInfo expected;
  };
  std::vector<Row> rows;
  rows.push_back({"string", nameTypeWidth("S", 7, 30), Kw(), {FTString, "S", 30, 0}});
  // 99 would be refused for a double, where 40 is already too large. An integer field must neither
  // check nor store it.
  rows.push_back({"integer ignores PRECISION",
                  nameTypeWidth("I", 3, 9),
                  Kw().set("PRECISION", 99),
                  {FTInteger, "I", 9, 0}});
  rows.push_back(
      {"double defaults to 8 decimals", nameTypeWidth("D", 5, 19), Kw(), {FTDouble, "D", 19, 8}});
  // 39 is the largest precision accepted; the error test below has 40 refused.
  rows.push_back({"double with PRECISION=39",
                  nameTypeWidth("P", 5, 45),
                  Kw().set("PRECISION", 39),
                  {FTDouble, "P", 45, 39}});
  // A double with PRECISION=0 raises VYR_M_SHAPE_BADPREC, so success here shows that the check is
  // skipped for strings.
  rows.push_back({"string ignores PRECISION",
                  nameTypeWidth("T", 7, 4),
                  Kw().set("PRECISION", 0),
                  {FTString, "T", 4, 0}});
  // The requested string of width 30 becomes a date of width 8, the length of YYYYMMDD.
  rows.push_back({"DATE overrides type and width",
                  nameTypeWidth("DT", 7, 30),
                  Kw().set("DATE", 1),
                  {FTDate, "DT", 8, 0}});
  rows.push_back({"DATE without type and width",
                  nameTypeWidth("D2", {}, {}),
                  Kw().set("DATE", 1),
                  {FTDate, "D2", 8, 0}});
  // The width of 0 would be refused for a plain field, so this row also shows that DATE takes over
  // before the width is checked.
  rows.push_back({"DATE and LOGICAL make a date",
                  nameTypeWidth("DL", 3, 0),
                  Kw().set("DATE", 1).set("LOGICAL", 1),
                  {FTDate, "DL", 8, 0}});
  rows.push_back(
      {"LOGICAL", nameTypeWidth("L", {}, {}), Kw().set("LOGICAL", 1), {FTLogical, "L", 1, 0}});
  ShapeObject obj = newTable();
  // Counting starts once the object exists, so only what the ADDATTRIBUTE calls leave behind would
  // show.
  shapetest::NoLeaks leaks;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    addAttribute(obj, rows[i].args, rows[i].kw);
    // This stops the test if a field is missing, because the next line reads field i.
    ASSERT_EQ(DBFGetFieldCount(obj.data()->DBFHANDLE), static_cast<int>(i + 1));
    EXPECT_EQ(fieldInfo(obj.data()->DBFHANDLE, static_cast<int>(i)), rows[i].expected);
  }
  leaks.check();
  EXPECT_EQ(obj.data()->PATTRIBUTE, 0u) << "ADDATTRIBUTE leaves the template alone";

  // The fields are in the file once it is closed.
  obj.close();
  // Reading with Shapelib directly, not through the module, shows what reached the disk. Shapelib
  // supplies the .dbf extension, and "table" must match newTable's default name.
  ffShapeGuards::DBFPtr dbf(DBFOpen(file("table").c_str(), "rb"));
  ASSERT_NE(dbf, nullptr);
  ASSERT_EQ(DBFGetFieldCount(dbf.get()), static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(fieldInfo(dbf.get(), static_cast<int>(i)), rows[i].expected) << rows[i].what;
}

// The order of the checks is proved by rows that are wrong in two ways: the message must be that
// of the earlier check. The order is open file, existing records, type, precision, width, and last
// Shapelib's own refusal.
TEST_F(SchemaTest, AddAttributeChecksInOrderAndAddsNothingOnError) {
  shapetest::writePoints(file("withrecords"), 1);
  {
    // Room for one more 255-wide field only if the record stays under 64 KiB.
    shapetest::Table full;
    // A record starts with a one-byte deletion flag, so its length is 1 + 256 * 255 = 65281.
    // Another 255 bytes make 65536, one more than the 16-bit record length in the header can hold.
    for (int i = 0; i < 256; ++i) full.fields.push_back({"F" + std::to_string(i), FTString, 255});
    shapetest::writeDbf(file("full"), full);
  }
  enum Setup { kEmptyObject, kNewTable, kWithRecords, kReadOnly, kFull };
  struct Row {
    const char* what;
    Setup setup;
    Args args;
    Kw kw;
    const char* message;
  };
  std::vector<Row> rows;
  rows.push_back(
      {"no .dbf open", kEmptyObject, nameTypeWidth("A", 9, 0), Kw(), "VYR_M_SHAPE_NOATTROPEN"});
  // The same arguments succeed on an empty table, so only the existing record can cause this
  // refusal.
  rows.push_back({"records present, even for DATE", kWithRecords, nameTypeWidth("A", {}, {}),
                  Kw().set("DATE", 1), "VYR_M_SHAPE_HASRECS"});
  rows.push_back(
      {"records before type", kWithRecords, nameTypeWidth("A", 9, 0), Kw(), "VYR_M_SHAPE_HASRECS"});
  rows.push_back(
      {"float type", kNewTable, nameTypeWidth("A", 4, 0), Kw(), "VYR_M_SHAPE_BADATTRTYPE"});
  rows.push_back(
      {"type missing", kNewTable, nameTypeWidth("A", {}, {}), Kw(), "VYR_M_SHAPE_BADATTRTYPE"});
  rows.push_back({"bad type, width missing", kNewTable, nameTypeWidth("A", 9, {}), Kw(),
                  "VYR_M_SHAPE_BADATTRTYPE"});
  // Width 0 is invalid too, yet the precision message must win.
  rows.push_back({"PRECISION=0 before width", kNewTable, nameTypeWidth("A", 5, 0),
                  Kw().set("PRECISION", 0), "VYR_M_SHAPE_BADPREC"});
  rows.push_back({"PRECISION=40", kNewTable, nameTypeWidth("A", 5, 50), Kw().set("PRECISION", 40),
                  "VYR_M_SHAPE_BADPREC"});
  rows.push_back({"PRECISION=-3", kNewTable, nameTypeWidth("A", 5, 10), Kw().set("PRECISION", -3),
                  "VYR_M_SHAPE_BADPREC"});
  rows.push_back(
      {"string of width 0", kNewTable, nameTypeWidth("A", 7, 0), Kw(), "VYR_M_SHAPE_BADWIDTH"});
  rows.push_back(
      {"integer of width -5", kNewTable, nameTypeWidth("A", 3, -5), Kw(), "VYR_M_SHAPE_BADWIDTH"});
  rows.push_back(
      {"width missing", kNewTable, nameTypeWidth("A", 7, {}), Kw(), "VYR_M_SHAPE_BADWIDTH"});
  // Type and width pass the routine's own checks here, so the refusal comes from Shapelib and must
  // still be turned into a message.
  rows.push_back({"Shapelib refuses: record too long", kFull, nameTypeWidth("A", 7, 255), Kw(),
                  "VYR_M_SHAPE_BADATTRADD"});
  rows.push_back({"read-only .dbf would never store it", kReadOnly, nameTypeWidth("A", 7, 5), Kw(),
                  "VYR_M_SHAPE_BADATTRADD"});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ShapeObject obj;
    switch (row.setup) {
      case kEmptyObject:
        break;
      case kNewTable:
        // The row's index gives each new table its own file, for example "t3" for the float row.
        // The loop variable must stay a reference, or the pointer subtraction would be
        // meaningless.
        ASSERT_EQ(obj.open(file(std::string("t") + std::to_string(&row - rows.data())),
                           Kw().set("DBF_ONLY", 2)),
                  1);
        break;
      case kWithRecords:
        // Opening for update rules out a read-only file as the reason for the refusal.
        ASSERT_EQ(obj.open(file("withrecords"), Kw().set("UPDATE", 1)), 1);
        break;
      case kReadOnly:
        // The table has no records, so the call gets past the record check and fails only when the
        // field is to be added.
        shapetest::writeDbf(file("readonly"), shapetest::Table{});
        ASSERT_EQ(obj.open(file("readonly"), Kw().set("DBF_ONLY", 1)), 1);
        break;
      case kFull:
        ASSERT_EQ(obj.open(file("full"), Kw().set("DBF_ONLY", 1).set("UPDATE", 1)), 1);
        break;
    }
    // The handle is null for the object with no file, which is why both field counts are guarded.
    // It is used again after the failed call, which must leave the file open.
    DBFHandle dbf = obj.data()->DBFHANDLE;
    const int fieldsBefore = dbf != nullptr ? DBFGetFieldCount(dbf) : 0;
    shapetest::NoLeaks leaks;
    EXPECT_EQ(shapetest::raisedName([&] { addAttribute(obj, row.args, row.kw); }), row.message);
    leaks.check();
    if (dbf != nullptr) {
      EXPECT_EQ(DBFGetFieldCount(dbf), fieldsBefore) << "no field added";
    }
  }
}

TEST_F(SchemaTest, BadTypeMessageNamesTheValidTypes) {
  ShapeObject obj = newTable();
  // The exception is caught by hand because the message text is needed as well as its name.
  try {
    addAttribute(obj, nameTypeWidth("A", 1, 5));
    FAIL() << "no message raised";
  } catch (const vyrhost::Raised& r) {
    EXPECT_EQ(r.name, "VYR_M_SHAPE_BADATTRTYPE");
    // Only this sentence is searched for, so text around it may change freely.
    EXPECT_NE(r.text.find("Only Long(3), Double(5) or String(7) types are valid."),
              std::string::npos)
        << r.text;
  }
}

// ------------------------------------------------------------ template

// The tag names and types of the template heap variable `id`.
std::vector<std::pair<std::string, int>> templateTags(VYR_HVID id) {
  std::vector<std::pair<std::string, int>> tags;
  vyr_heap_variable* heap = VYR_HeapVarHashFind(id);
  // An unknown id gives an empty list, so the caller's comparison fails instead of the process
  // crashing on a null pointer.
  if (heap == nullptr) return tags;
  vyrhost::StructView view(&heap->var);
  EXPECT_EQ(view.count(), 1);
  for (const std::string& name : view.tagNames()) tags.emplace_back(name, view.tagType(name));
  return tags;
}

// SMALL and W10 sit on either side of the limit: width 9 stays a Long, while width 10 becomes a
// double even though 2147483647 would fit in 32 bits.
TEST_F(SchemaTest, TemplateTagsOfAMixedFileAsTheInstalledShapelibTypesThem) {
  shapetest::Table mixed{{{"NAME", FTString, 12},
                          {"SMALL", FTInteger, 9},
                          {"W10", FTInteger, 10, 0, 'N'},
                          {"W12", FTInteger, 12, 0, 'N'},
                          {"DAY", FTDate, 8},
                          {"FLAG", FTLogical, 1}},
                         {{Value{std::string("a")}, Value{7LL}, Value{2147483647LL},
                           Value{3000000000LL}, Value{20240131LL}, Value{std::string("T")}}}};
  shapetest::writeDbf(file("mixed"), mixed);
  ShapeObject obj(file("mixed"), Kw().set("DBF_ONLY", 1));
  DBFHandle dbf = obj.data()->DBFHANDLE;
  ASSERT_NE(dbf, nullptr);
  // Shapelib reports numeric fields of width 10 and more as doubles whatever
  // they hold, so both wide fields are doubles in the template.
  EXPECT_EQ(DBFGetFieldInfo(dbf, 2, nullptr, nullptr, nullptr), FTDouble);
  shapetest::NoLeaks leaks;
  const unsigned int id = ffShapeHelpers::makeAttrStruct(dbf);
  // The test must stop on 0, since the lookup further down is dereferenced without a check.
  ASSERT_NE(id, 0u);
  // One heap variable and one structure definition are expected on top of the starting counts.
  // After the delete below, the counts must be back where they began.
  leaks.check({0, 1, 0, 1});
  // Tags are named by field position, not by the .dbf field name. A date becomes a Long, as in
  // 20240131, and a logical becomes a string.
  const std::vector<std::pair<std::string, int>> expected = {
      {"ATTRIBUTE_0", VYR_TYP_STRING}, {"ATTRIBUTE_1", VYR_TYP_LONG},
      {"ATTRIBUTE_2", VYR_TYP_DOUBLE}, {"ATTRIBUTE_3", VYR_TYP_DOUBLE},
      {"ATTRIBUTE_4", VYR_TYP_LONG},   {"ATTRIBUTE_5", VYR_TYP_STRING}};
  EXPECT_EQ(templateTags(id), expected);
  // One zero-filled element.
  vyrhost::StructView view(&VYR_HeapVarHashFind(id)->var);
  EXPECT_EQ(*reinterpret_cast<int32_t*>(view.tagAddress(0, "ATTRIBUTE_1")), 0);
  EXPECT_EQ(*reinterpret_cast<double*>(view.tagAddress(0, "ATTRIBUTE_2")), 0.0);
  VYR_HeapVarDelete(id, 0, 0);
  leaks.check();
}

// The three views of a field's host type agree for every field type: the
// template's tag (what reads fill and what interpreter code gets to write
// back), ATTRIBUTE_INFO's TYPE, and the field type map the writers check
// structures against. So a structure read from a file is accepted when
// written back to it.
TEST_F(SchemaTest, TemplateTagTypesMatchAttributeInfoAndTheWritersMap) {
  shapetest::Table every{{{"NAME", FTString, 12},
                          {"SMALL", FTInteger, 9},
                          {"WIDE", FTInteger, 11, 0, 'N'},
                          {"AREA", FTDouble, 14, 4},
                          {"DAY", FTDate, 8},
                          {"FLAG", FTLogical, 1}},
                         {{Value{std::string("a")}, Value{7LL}, Value{3000000000LL}, Value{2.5},
                           Value{20240131LL}, Value{std::string("T")}}}};
  shapetest::writeDbf(file("every"), every);
  // UPDATE is needed because the test ends by writing a record to the same file.
  ShapeObject obj(file("every"), Kw().set("DBF_ONLY", 1).set("UPDATE", 1));
  DBFHandle dbf = obj.data()->DBFHANDLE;
  ASSERT_NE(dbf, nullptr);

  // The routine's output lands in the variable that infoKw holds, and infoView reads it in place.
  // A temporary Kw in the call would take the result with it.
  shapetest::Kw infoKw;
  infoKw.setVar("ATTRIBUTE_INFO", vyrhost::Var());
  obj.procedure("GETPROPERTY", {}, infoKw);
  const VYR_VARIABLE* infoVar = infoKw.list()[0].var;
  vyrhost::StructView infoView(infoVar);
  vyrhost::Var blank = obj.function("GETATTRIBUTES", {}, Kw().set("ATTRIBUTE_STRUCTURE", 1));
  vyrhost::StructView tmpl(blank.get());
  const int fields = DBFGetFieldCount(dbf);
  // Both sizes are fixed first, because the loop indexes the info array and the template tags by
  // field number.
  ASSERT_EQ(infoView.count(), fields);
  ASSERT_EQ(tmpl.tagNames().size(), static_cast<size_t>(fields));
  for (int i = 0; i < fields; ++i) {
    SCOPED_TRACE(i);
    const int tagType = tmpl.tagType("ATTRIBUTE_" + std::to_string(i));
    const int infoType = *reinterpret_cast<int32_t*>(infoView.tagAddress(i, "TYPE"));
    EXPECT_EQ(tagType, infoType);
    EXPECT_EQ(tagType,
              ffShapeHelpers::fieldTypeMap(DBFGetFieldInfo(dbf, i, nullptr, nullptr, nullptr)));
  }
  // A record read from the file is written back unchanged.
  vyrhost::Var record = obj.function("GETATTRIBUTES", shapetest::Args().int32(0));
  // Index 1 is one past the only record, so the write appends and the count goes from 1 to 2. The
  // record is moved into the arguments and must not be used afterwards.
  obj.procedure("SETATTRIBUTES", shapetest::Args().int32(1).add(std::move(record)));
  EXPECT_EQ(DBFGetRecordCount(dbf), 2);
}

TEST_F(SchemaTest, TemplateFollowsFieldsAddedSoFar) {
  ShapeObject obj = newTable();
  addAttribute(obj, nameTypeWidth("A", 7, 5));
  addAttribute(obj, nameTypeWidth("B", 3, 4));
  // A template is a snapshot: this one must still have two tags after field C is added, while the
  // next one has three.
  const unsigned int two = ffShapeHelpers::makeAttrStruct(obj.data()->DBFHANDLE);
  addAttribute(obj, nameTypeWidth("C", 5, 12));
  const unsigned int three = ffShapeHelpers::makeAttrStruct(obj.data()->DBFHANDLE);
  EXPECT_EQ(templateTags(two).size(), 2u);
  EXPECT_EQ(templateTags(three),
            (std::vector<std::pair<std::string, int>>{{"ATTRIBUTE_0", VYR_TYP_STRING},
                                                      {"ATTRIBUTE_1", VYR_TYP_LONG},
                                                      {"ATTRIBUTE_2", VYR_TYP_DOUBLE}}));
  // makeAttrStruct hands its heap variable to the caller, so each id has to be deleted here.
  VYR_HeapVarDelete(two, 0, 0);
  VYR_HeapVarDelete(three, 0, 0);
}

TEST_F(SchemaTest, NoTemplateWithoutHandleOrFields) {
  // Counting starts before the object is made, so the object must be destroyed explicitly before
  // the final check.
  shapetest::NoLeaks leaks;
  EXPECT_EQ(ffShapeHelpers::makeAttrStruct(nullptr), 0u);
  ShapeObject empty = newTable("empty");
  // Here the handle is valid but the table has no fields, which must give 0 just as a null handle
  // does.
  EXPECT_EQ(ffShapeHelpers::makeAttrStruct(empty.data()->DBFHANDLE), 0u);
  empty.destroy();
  leaks.check();
}

// The installed Shapelib types every field it does not know (a memo field,
// say) as a string, so such a file still gets a template: the memo's tag is a
// string.
TEST_F(SchemaTest, FieldOfANativeTypeShapelibDoesNotKnowIsAString) {
  shapetest::writeDbf(
      file("memo"), shapetest::Table{{{"NUM", FTInteger, 4}, {"MEMO", FTString, 10, 0, 'M'}}, {}});
  ShapeObject memo(file("memo"), Kw().set("DBF_ONLY", 1));
  const unsigned int id = ffShapeHelpers::makeAttrStruct(memo.data()->DBFHANDLE);
  EXPECT_EQ(templateTags(id), (std::vector<std::pair<std::string, int>>{
                                  {"ATTRIBUTE_0", VYR_TYP_LONG}, {"ATTRIBUTE_1", VYR_TYP_STRING}}));
  // The comparison above does not stop the test when it fails, so id may still be 0 here.
  if (id != 0) VYR_HeapVarDelete(id, 0, 0);
}

}  // namespace
