// GETATTRIBUTES in the interpreter's thread: which records an index selects,
// the errors raised before anything is read, the values of every field type,
// the attribute template's life, and .dbf files that lie about themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "reading_util.h"
#include "shape_fixture.h"

using namespace shapetest;
using readingtest::attributeRows;

namespace {

class ReadingAttributes : public ShapeTest {
 protected:
  // GETATTRIBUTES with an optional index argument and keywords.
  static std::vector<std::string> read(ShapeObject& obj, std::optional<vyrhost::Var> index,
                                       const Kw& kw = Kw()) {
    Args args;
    if (index) args.add(std::move(*index));
    vyrhost::Var result = obj.function("GETATTRIBUTES", args, kw);
    return attributeRows(result.get());
  }

  // A heap variable holding one zero-filled element of an anonymous
  // structure with one scalar tag of each type in `types`.
  static VYR_HVID heapStruct(const std::vector<int>& types) {
    std::vector<std::string> names;
    for (size_t i = 0; i < types.size(); ++i) names.push_back("T" + std::to_string(i));
    std::vector<VYR_STRUCT_TAG_DEF> tags;
    for (size_t i = 0; i < types.size(); ++i)
      tags.push_back(
          {names[i].c_str(), nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(types[i])), 0});
    tags.push_back({nullptr, nullptr, nullptr, 0});
    VYR_StructDefPtr def = VYR_MakeStruct(nullptr, tags.data());
    VYR_VARIABLE* tmp = nullptr;
    VYR_MakeTempStructVector(def, 1, &tmp, 1);
    vyr_heap_variable* hv = VYR_HeapVarNew(VYR_TYP_PTR, tmp, 1, 0);
    VYR_Deltmp(tmp);
    return hv->hash_id;
  }
};

TEST_F(ReadingAttributes, IndexSelectsRecordsInRequestOrder) {
  const std::string base = file("pts");
  writePoints(base, 4);
  ShapeObject obj(base);
  struct Case {
    std::string label;
    std::optional<std::vector<int32_t>> index;  // nullopt: no index argument
    bool all;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no index", std::nullopt, false, {"ATTRIBUTE_0=0"}},
      {"one index", std::vector<int32_t>{2}, false, {"ATTRIBUTE_0=2"}},
      {"repeats",
       std::vector<int32_t>{2, 0, 2},
       false,
       {"ATTRIBUTE_0=2", "ATTRIBUTE_0=0", "ATTRIBUTE_0=2"}},
      {"ALL ignores a bad index",
       std::vector<int32_t>{99, -1},
       true,
       {"ATTRIBUTE_0=0", "ATTRIBUTE_0=1", "ATTRIBUTE_0=2", "ATTRIBUTE_0=3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Kw kw;
    if (c.all) kw.set("ALL", 1);
    std::optional<vyrhost::Var> index;
    if (c.index) index = vyrhost::Var::int32s(*c.index);
    EXPECT_EQ(read(obj, std::move(index), kw), c.want);
  }
  // A scalar of another type is converted.
  EXPECT_EQ(read(obj, vyrhost::Var::dbl(3)), std::vector<std::string>{"ATTRIBUTE_0=3"});
}

TEST_F(ReadingAttributes, ErrorsAreRaisedBeforeAnythingIsReadAndLeaveNothingBehind) {
  const std::string pts = file("pts");
  writePoints(pts, 4);
  const std::string nofields = file("nofields");
  writeShapes(nofields, SHPT_POINT, {Shape{{{Vertex{1, 2}}}, {}}}, Table{});
  const std::string norecords = file("norecords");
  writeShapes(norecords, SHPT_POINT, {}, Table{{{"ID", FTInteger, 5, 0}}, {}});
  struct Case {
    std::string label;
    std::string file;  // "" for an object without a file
    std::optional<std::vector<int32_t>> index;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"index = count", pts, std::vector<int32_t>{4}, "VYR_M_SHAPE_BADINDEX"},
      {"negative index", pts, std::vector<int32_t>{-1}, "VYR_M_SHAPE_BADINDEX"},
      {"last index bad", pts, std::vector<int32_t>{0, 1, 4}, "VYR_M_SHAPE_BADINDEX"},
      {"no file", "", std::nullopt, "VYR_M_SHAPE_NOATTRIBS"},
      {"no fields", nofields, std::nullopt, "VYR_M_SHAPE_NOATTRIBS"},
      {"no records", norecords, std::nullopt, "VYR_M_SHAPE_NOENTITIES"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ShapeObject obj = c.file.empty() ? ShapeObject() : ShapeObject(c.file);
    Args args;
    if (c.index) args.add(vyrhost::Var::int32s(*c.index));
    NoLeaks leaks;
    EXPECT_EQ(raisedName([&] { obj.function("GETATTRIBUTES", args); }), c.want);
    // A range error is found before the template is made.
    EXPECT_EQ(obj.data()->PATTRIBUTE, 0u);
    leaks.check();
  }
}

TEST_F(ReadingAttributes, BlankStructureNeedsNoRecords) {
  const std::string base = file("norecords");
  writeShapes(
      base, SHPT_POINT, {},
      Table{{{"NAME", FTString, 8, 0}, {"ID", FTInteger, 5, 0}, {"V", FTDouble, 9, 3}}, {}});
  ShapeObject obj(base);
  EXPECT_EQ(read(obj, std::nullopt, Kw().set("ATTRIBUTE_STRUCTURE", 1)),
            std::vector<std::string>{"ATTRIBUTE_0=\"\"|ATTRIBUTE_1=0|ATTRIBUTE_2=0"});
}

TEST_F(ReadingAttributes, EveryFieldTypeReadsAsItsTemplateTagType) {
  const std::string base = file("mixed");
  Table table{{{"NAME", FTString, 20, 0},
               {"SMALL", FTInteger, 9, 0},
               {"BIG", FTInteger, 12, 0},
               {"DAY", FTDate, 8, 0},
               {"FLAG", FTLogical, 1, 0},
               {"RATIO", FTDouble, 12, 4}},
              {{std::string("a b"), 7LL, 3000000000LL, 20240131LL, std::string("T"), 0.5},
               {Value{}, -99999999LL, -12LL, Value{}, std::string("F"), -1.25}}};
  writeShapes(base, SHPT_POINT, {Shape{{{Vertex{1, 2}}}, {}}, Shape{{{Vertex{3, 4}}}, {}}}, table);
  ShapeObject obj(base);
  NoLeaks leaks;
  EXPECT_EQ(read(obj, std::nullopt, Kw().set("ALL", 1)),
            (std::vector<std::string>{
                "ATTRIBUTE_0=\"a b\"|ATTRIBUTE_1=7|ATTRIBUTE_2=3000000000|ATTRIBUTE_3=20240131|"
                "ATTRIBUTE_4=\"T\"|ATTRIBUTE_5=0.5",
                "ATTRIBUTE_0=\"\"|ATTRIBUTE_1=-99999999|ATTRIBUTE_2=-12|ATTRIBUTE_3=0|"
                "ATTRIBUTE_4=\"F\"|ATTRIBUTE_5=-1.25",
            }));
  // What stays is the template, made once for the object.
  leaks.check({0, 1, 0, 1});
  const VYR_HVID tmpl = obj.data()->PATTRIBUTE;
  EXPECT_NE(tmpl, 0u);
  read(obj, std::nullopt);
  EXPECT_EQ(obj.data()->PATTRIBUTE, tmpl);
  leaks.check({0, 1, 0, 1});
  obj.close();
  leaks.check({0, 0, -1});  // CLOSE freed the template and the file name
}

TEST_F(ReadingAttributes, TemplateWithFewerTagsThanFieldsFillsOnlyItsTags) {
  // The template predates fields added later: the record is read into the
  // tags that exist, never past the end of the structure.
  const std::string base = file("three");
  writeShapes(base, SHPT_POINT, {Shape{{{Vertex{1, 2}}}, {}}},
              Table{{{"A", FTInteger, 5, 0}, {"B", FTString, 40, 0}, {"C", FTDouble, 12, 3}},
                    {{11LL, std::string("a long text for a short structure"), 2.5}}});
  ShapeObject obj(base);
  obj.data()->PATTRIBUTE = heapStruct({VYR_TYP_LONG});
  EXPECT_EQ(read(obj, std::nullopt), std::vector<std::string>{"T0=11"});
  obj.data()->PATTRIBUTE = heapStruct({VYR_TYP_LONG, VYR_TYP_STRING});
  EXPECT_EQ(read(obj, std::nullopt, Kw().set("ALL", 1)),
            std::vector<std::string>{"T0=11|T1=\"a long text for a short structure\""});
}

TEST_F(ReadingAttributes, TemplateFreedByInterpreterCodeIsMadeAnew) {
  const std::string base = file("pts");
  writePoints(base, 2);
  ShapeObject obj(base);
  const Kw structure = std::move(Kw().set("ATTRIBUTE_STRUCTURE", 1));
  EXPECT_EQ(read(obj, std::nullopt, structure), std::vector<std::string>{"ATTRIBUTE_0=0"});
  const VYR_HVID first = obj.data()->PATTRIBUTE;
  ASSERT_NE(first, 0u);
  VYR_HeapVarDelete(first, 0, 0);
  NoLeaks leaks;
  EXPECT_EQ(read(obj, std::nullopt, structure), std::vector<std::string>{"ATTRIBUTE_0=0"});
  EXPECT_NE(obj.data()->PATTRIBUTE, 0u);
  EXPECT_NE(VYR_HeapVarHashFind(obj.data()->PATTRIBUTE), nullptr);
  leaks.check({0, 1, 0, 1});
  // A read finds a vanished template the same way.
  VYR_HeapVarDelete(obj.data()->PATTRIBUTE, 0, 0);
  EXPECT_EQ(read(obj, vyrhost::Var::int32(1)), std::vector<std::string>{"ATTRIBUTE_0=1"});
  leaks.check({0, 1, 0, 1});
}

TEST_F(ReadingAttributes, TemplateThatNoLongerHoldsAStructureFailsOnceThenIsRemade) {
  const std::string base = file("pts");
  writePoints(base, 2);
  ShapeObject obj(base);
  vyrhost::Var scalar = vyrhost::Var::int32(5);
  const VYR_HVID id = VYR_HeapVarNew(VYR_TYP_PTR, scalar.get(), 1, 0)->hash_id;
  obj.data()->PATTRIBUTE = id;
  NoLeaks leaks;
  EXPECT_EQ(raisedName([&] { obj.function("GETATTRIBUTES"); }), "VYR_M_SHAPE_ATTRREADERR");
  EXPECT_EQ(VYR_HeapVarHashFind(id), nullptr);
  EXPECT_EQ(obj.data()->PATTRIBUTE, 0u);
  EXPECT_EQ(read(obj, std::nullopt), std::vector<std::string>{"ATTRIBUTE_0=0"});
  leaks.check({0, 0, 0, 1});  // one heap variable dropped, one template made
}

// Numbers alone would read as 0 from a record Shapelib cannot load (its
// numeric readers give no sign of the failure): the read fails instead.
TEST_F(ReadingAttributes, NumbersOfARecordThatCannotBeLoadedAreNotReadAsZero) {
  const std::string base = file("numbers");
  writeShapes(base, SHPT_POINT, {Shape{{{Vertex{1, 2}}}, {}}, Shape{{{Vertex{3, 4}}}, {}}},
              Table{{{"N", FTInteger, 4, 0}, {"D", FTDouble, 8, 2}}, {{1LL, 1.5}, {2LL, 2.5}}});
  // The second record (1 + 4 + 8 bytes after a 97-byte header) loses its end.
  std::filesystem::resize_file(base + ".dbf", 97 + 13 + 6);
  ShapeObject obj(base);
  NoLeaks leaks;
  EXPECT_EQ(read(obj, vyrhost::Var::int32(0)),
            std::vector<std::string>{"ATTRIBUTE_0=1|ATTRIBUTE_1=1.5"});
  EXPECT_EQ(raisedName([&] { read(obj, vyrhost::Var::int32(1)); }), "VYR_M_SHAPE_ATTRREADERR");
  EXPECT_EQ(raisedName([&] {
              obj.function("GETENTITY", {}, std::move(Kw().set("ALL", 1).set("ATTRIBUTES", 1)));
            }),
            "VYR_M_SHAPE_ENTREADERR");
  leaks.check({0, 1, 0, 1});  // the template
}

}  // namespace
