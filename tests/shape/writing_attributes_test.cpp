// SETATTRIBUTES: record form and field form, the record list rules, the
// per-type value rules, and what a refused call leaves in the .dbf.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <tuple>

#include "shape_fixture.h"
#include "writing_util.h"

using shapetest::Args;
using shapetest::Field;
using shapetest::Kw;
using shapetest::raisedName;
using shapetest::ShapeObject;
using shapetest::Table;
using shapetest::Value;
using vyrhost::Var;
using writingtest::attrStructs;
using writingtest::dbfRecords;
using writingtest::setTag;

namespace {

// Fields: 0 string(10), 1 integer(6), 2 double(12.3), 3 logical, 4 date.
const std::vector<Field> kFields = {
    {"NAME", FTString, 10, 0}, {"N", FTInteger, 6, 0}, {"D", FTDouble, 12, 3},
    {"L", FTLogical, 1, 0},    {"DT", FTDate, 8, 0},
};
const std::vector<int> kTagTypes = {VYR_TYP_STRING, VYR_TYP_LONG, VYR_TYP_DOUBLE, VYR_TYP_STRING,
                                    VYR_TYP_LONG};
const std::vector<std::string> kBefore = {"a|1|1.5|T|20200101", "b|2|2.5|F|20200102",
                                          "c|3|3.5|-|20200103"};

Table initialTable() {
  return Table{kFields,
               {{std::string("a"), 1LL, 1.5, std::string("T"), 20200101LL},
                {std::string("b"), 2LL, 2.5, std::string("F"), 20200102LL},
                {std::string("c"), 3LL, 3.5, Value{}, 20200103LL}}};
}

// An attribute record vector of `rows` filled with the kTagTypes layout.
Var records(
    const std::vector<std::tuple<std::string, int32_t, double, std::string, int32_t>>& rows) {
  Var s = attrStructs(kTagTypes, static_cast<int64_t>(rows.size()));
  for (size_t k = 0; k < rows.size(); ++k) {
    const auto& [name, n, d, l, dt] = rows[k];
    setTag(s, static_cast<int64_t>(k), 0, name);
    setTag(s, static_cast<int64_t>(k), 1, n);
    setTag(s, static_cast<int64_t>(k), 2, d);
    setTag(s, static_cast<int64_t>(k), 3, l);
    setTag(s, static_cast<int64_t>(k), 4, dt);
  }
  return s;
}

Var indexVar(const std::vector<int32_t>& index) {
  return index.size() == 1 ? Var::int32(index[0]) : Var::int32s(index);
}

struct SetCase {
  std::string name;
  std::vector<int32_t> index;  // one element: a scalar index
  std::optional<int> field;    // nullopt: record form
  std::function<Var()> values;
  std::string raised;                 // "" when the call succeeds
  std::vector<std::string> expected;  // the records afterwards
  bool readOnly = false;              // the object opened without UPDATE
};

const std::vector<SetCase>& cases() {
  static const std::vector<SetCase> table = {
      // ---- field form: record lists
      {"start index fills consecutive records",
       {0},
       1,
       [] {
         return Var::int32s({10, 20, 30});
       },
       "",
       {"a|10|1.5|T|20200101", "b|20|2.5|F|20200102", "c|30|3.5|-|20200103"}},
      {"index list in any order",
       {2, 0},
       0,
       [] {
         return Var::strings({"x", "y"});
       },
       "",
       {"y|1|1.5|T|20200101", "b|2|2.5|F|20200102", "x|3|3.5|-|20200103"}},
      {"index list appends R, R+1",
       {3, 4},
       1,
       [] {
         return Var::int32s({7, 8});
       },
       "",
       {kBefore[0], kBefore[1], kBefore[2], "-|7|-|-|-", "-|8|-|-|-"}},
      {"start index R appends several",
       {3},
       2,
       [] {
         return Var::doubles({0.25, 0.5});
       },
       "",
       {kBefore[0], kBefore[1], kBefore[2], "-|-|0.25|-|-", "-|-|0.5|-|-"}},
      {"appends out of order refused",
       {4, 3},
       1,
       [] {
         return Var::int32s({7, 8});
       },
       "VYR_M_SHAPE_BADINDEX",
       kBefore},
      {"append after an existing record skipping R",
       {0, 4},
       1,
       [] {
         return Var::int32s({7, 8});
       },
       "VYR_M_SHAPE_BADINDEX",
       kBefore},
      {"start index beyond R refused",
       {4},
       1,
       [] {
         return Var::int32s({7, 8});
       },
       "VYR_M_SHAPE_BADINDEX",
       kBefore},
      {"negative index refused",
       {-1},
       1,
       [] { return Var::int32(7); },
       "VYR_M_SHAPE_BADINDEX",
       kBefore},
      {"index list longer than values",
       {0, 1, 2},
       1,
       [] { return Var::int32(7); },
       "VYR_M_SHAPE_BADINDXMATCH",
       kBefore},
      {"index list shorter than values",
       {0, 1},
       1,
       [] {
         return Var::int32s({7, 8, 9});
       },
       "VYR_M_SHAPE_BADINDXMATCH",
       kBefore},
      // ---- field form: fields and types
      {"field equal to field count",
       {0},
       5,
       [] { return Var::int32(7); },
       "VYR_M_SHAPE_BADFIELDDEX",
       kBefore},
      {"negative field", {0}, -1, [] { return Var::int32(7); }, "VYR_M_SHAPE_BADFIELDDEX", kBefore},
      {"number for a string field",
       {0},
       0,
       [] { return Var::int32(5); },
       "VYR_M_SHAPE_BADDATATYPE",
       kBefore},
      {"number for a logical field",
       {0},
       3,
       [] { return Var::int32(1); },
       "VYR_M_SHAPE_BADDATATYPE",
       kBefore},
      {"structure for an integer field",
       {0},
       1,
       [] {
         return records({{"z", 1, 1, "T", 1}});
       },
       "VYR_M_SHAPE_BADDATATYPE",
       kBefore},
      {"double converted for an integer field",
       {0},
       1,
       [] { return Var::dbl(3.7); },
       "",
       {"a|3|1.5|T|20200101", kBefore[1], kBefore[2]}},
      {"numeric string converted for an integer field",
       {1},
       1,
       [] { return Var::str("12"); },
       "",
       {kBefore[0], "b|12|2.5|F|20200102", kBefore[2]}},
      {"logical only from upper-case T or F",
       {0},
       3,
       [] {
         return Var::strings({"t", "T", "F", "Y", ""});
       },
       "",
       {"a|1|1.5|-|20200101", "b|2|2.5|T|20200102", "c|3|3.5|F|20200103", "-|-|-|-|-",
        "-|-|-|-|-"}},
      {"logical field given F",
       {2},
       3,
       [] { return Var::str("False"); },
       "",
       {kBefore[0], kBefore[1], "c|3|3.5|F|20200103"}},
      {"date as an eight-digit number",
       {1},
       4,
       [] { return Var::int32(20240229); },
       "",
       {kBefore[0], "b|2|2.5|F|20240229", kBefore[2]}},
      // ---- values wider than their field: a text is cut to it; a number
      // whose integer digits do not fit is refused with nothing of it
      // written, the values before it kept
      {"number wider than its field",
       {0},
       1,
       [] {
         return Var::int32s({5, 1234567, 6});
       },
       "VYR_M_SHAPE_ATTRSETERR",
       {"a|5|1.5|T|20200101", kBefore[1], kBefore[2]}},
      {"text longer than its field stored cut to it",
       {1},
       0,
       [] {
         return Var::strings({"ok", "elevenchars"});
       },
       "",
       {kBefore[0], "ok|2|2.5|F|20200102", "elevenchar|3|3.5|-|20200103"}},
      {"date wider than its field",
       {0},
       4,
       [] { return Var::int32(123456789); },
       "VYR_M_SHAPE_ATTRSETERR",
       kBefore},
      {"double with decimals cut to its field",
       {0},
       2,
       [] { return Var::dbl(123456789.1234); },
       "",
       {"a|1|1.23457e+08|T|20200101", kBefore[1], kBefore[2]}},
      {"double whose integer digits do not fit",
       {0},
       2,
       [] { return Var::dbl(1e12); },
       "VYR_M_SHAPE_ATTRSETERR",
       kBefore},
      // ---- on a read-only object every check comes first, the refusal
      // just before the first value would reach Shapelib
      {"read-only: index list longer than values",
       {0, 1, 2},
       1,
       [] { return Var::int32(7); },
       "VYR_M_SHAPE_BADINDXMATCH",
       kBefore,
       true},
      {"read-only: start index beyond R",
       {4},
       1,
       [] {
         return Var::int32s({7, 8});
       },
       "VYR_M_SHAPE_BADINDEX",
       kBefore,
       true},
      {"read-only: field equal to field count",
       {0},
       5,
       [] { return Var::int32(7); },
       "VYR_M_SHAPE_BADFIELDDEX",
       kBefore,
       true},
      {"read-only: number for a string field",
       {0},
       0,
       [] { return Var::int32(5); },
       "VYR_M_SHAPE_BADDATATYPE",
       kBefore,
       true},
      {"read-only: values that would be written",
       {0, 1},
       1,
       [] {
         return Var::int32s({7, 8});
       },
       "VYR_M_SHAPE_ATTRSETERR",
       kBefore,
       true},
      {"read-only: one tag more than fields",
       {0},
       std::nullopt,
       [] {
         auto types = kTagTypes;
         types.push_back(VYR_TYP_LONG);
         return attrStructs(types, 1);
       },
       "VYR_M_SHAPE_BADATTRREC",
       kBefore,
       true},
      {"read-only: records that would be written",
       {0},
       std::nullopt,
       [] {
         return records({{"p", 4, 4.5, "F", 20210101}});
       },
       "VYR_M_SHAPE_ATTRSETERR",
       kBefore,
       true},
      // ---- record form
      {"records from structures",
       {0},
       std::nullopt,
       [] {
         return records({{"p", 4, 4.5, "F", 20210101}, {"q", 5, 5.5, "", 20210102}});
       },
       "",
       {"p|4|4.5|F|20210101", "q|5|5.5|-|20210102", kBefore[2]}},
      {"record appended at R",
       {3},
       std::nullopt,
       [] {
         return records({{"r", 6, 6.5, "T", 20210103}});
       },
       "",
       {kBefore[0], kBefore[1], kBefore[2], "r|6|6.5|T|20210103"}},
      {"record index list out of order",
       {4, 3},
       std::nullopt,
       [] {
         return records({{"r", 6, 6.5, "T", 1}, {"s", 7, 7.5, "T", 2}});
       },
       "VYR_M_SHAPE_BADINDEX",
       kBefore},
      {"one tag more than fields",
       {0},
       std::nullopt,
       [] {
         auto types = kTagTypes;
         types.push_back(VYR_TYP_LONG);
         return attrStructs(types, 1);
       },
       "VYR_M_SHAPE_BADATTRREC",
       kBefore},
      {"tags in another order",
       {0},
       std::nullopt,
       [] {
         return attrStructs(
             {VYR_TYP_LONG, VYR_TYP_STRING, VYR_TYP_DOUBLE, VYR_TYP_STRING, VYR_TYP_LONG}, 1);
       },
       "VYR_M_SHAPE_BADATTRREC",
       kBefore},
      {"double tag for the integer field",
       {0},
       std::nullopt,
       [] {
         return attrStructs(
             {VYR_TYP_STRING, VYR_TYP_DOUBLE, VYR_TYP_DOUBLE, VYR_TYP_STRING, VYR_TYP_LONG}, 1);
       },
       "VYR_M_SHAPE_BADATTRREC",
       kBefore},
      {"second record too wide keeps the first and its earlier fields",
       {1},
       std::nullopt,
       [] {
         return records({{"p", 4, 4.5, "F", 20210101}, {"q", 99999999, 5.5, "T", 7}});
       },
       "VYR_M_SHAPE_ATTRSETERR",
       {kBefore[0], "p|4|4.5|F|20210101", "q|3|3.5|-|20200103"}},
  };
  return table;
}

bool matches(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  if (expected.size() != actual.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string& e = expected[i];
    if (e == "*") continue;
    if (!e.empty() && e.back() == '*') {
      if (actual[i].compare(0, e.size() - 1, e, 0, e.size() - 1) != 0) return false;
    } else if (e != actual[i]) {
      return false;
    }
  }
  return true;
}

::testing::AssertionResult sameRecords(const std::vector<std::string>& expected,
                                       const std::vector<std::string>& actual) {
  if (matches(expected, actual)) return ::testing::AssertionSuccess();
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += "\n  " + x;
    return s;
  };
  return ::testing::AssertionFailure()
         << "expected:" << join(expected) << "\nactual:" << join(actual);
}

class SetAttributes : public shapetest::ShapeTest {};

TEST_F(SetAttributes, RecordAndFieldFormTable) {
  for (const SetCase& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string base = file("t_" + std::to_string(&c - cases().data()));
    shapetest::writeDbf(base, initialTable());
    ASSERT_EQ(dbfRecords(base), kBefore);
    {
      ShapeObject obj(
          base, c.readOnly ? Kw().set("DBF_ONLY", 1) : Kw().set("DBF_ONLY", 1).set("UPDATE", 1));
      ASSERT_EQ(obj.initResult(), 1);
      shapetest::NoLeaks leaks;
      {
        Args args;
        args.add(indexVar(c.index));
        if (c.field) args.int32(*c.field);
        args.add(c.values());
        EXPECT_EQ(raisedName([&] { obj.procedure("SETATTRIBUTES", args); }), c.raised);
      }
      leaks.check();
    }
    EXPECT_TRUE(sameRecords(c.expected, dbfRecords(base)));
  }
}

// Where a number stops fitting its field, as Shapelib 1.5 stores it: the
// text printf's "%*.*f" makes with the field's width and decimals, cut from
// the right to the width. Decimals lost that way are the field's precision;
// a cut into the sign or the integer digits would store another number.
TEST_F(SetAttributes, NumbersFitTheirFieldWhileTheirIntegerDigitsDo) {
  const std::vector<Field> fields = {
      {"F19_11", FTDouble, 19, 11, 'F'}, {"N24_15", FTDouble, 24, 15}, {"N10", FTInteger, 10, 0},
      {"N5_2", FTDouble, 5, 2},          {"N3", FTInteger, 3, 0},      {"N4_1", FTDouble, 4, 1},
  };
  const struct {
    int field;
    double value;        // converted to a 32-bit integer for the integer fields
    const char* stored;  // the field's text afterwards; null: refused
  } cases[] = {
      {0, 1623819823.81, "1623819823.80999994"},
      {0, 1e20, nullptr},
      {1, 1379302771.0, "1379302771.0000000000000"},
      {1, -123456789012345678.0, "-123456789012345680.0000"},
      {2, 1234567890, "1234567890"},
      {2, -123456789, "-123456789"},
      {2, -1234567890, nullptr},
      {3, 12.345, "12.35"},
      {3, 999.999, "1000."},  // rounding carries into a fifth digit: still fits
      {3, 12345.6, "12345"},  // integer digits fill the width
      {3, -1234.5, "-1234"},  // the sign counts
      {3, 123456, nullptr},
      {3, -12345, nullptr},
      {4, 999, "999"},
      {4, 1000, nullptr},
      {4, -99, "-99"},
      {4, -100, nullptr},
      {5, 99.96, "100."},
      {5, 9999.96, nullptr},  // rounds to 10000.0: five integer digits
  };
  const std::string base = file("fit");
  std::vector<shapetest::Value> blank(fields.size());
  shapetest::writeDbf(base, Table{fields, {blank}});
  // The field's text as Shapelib reads it; `reset` first writes 7 into it.
  auto fieldText = [&](int field, bool reset) {
    DBFHandle dbf = DBFOpen(base.c_str(), reset ? "rb+" : "rb");
    EXPECT_NE(dbf, nullptr);
    if (dbf == nullptr) return std::string();
    if (reset) DBFWriteIntegerAttribute(dbf, 0, field, 7);
    const std::string text = DBFReadStringAttribute(dbf, 0, field);
    DBFClose(dbf);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fields[c.field].name + " " + std::to_string(c.value));
    const bool integer = fields[c.field].type == FTInteger;
    const std::string before = fieldText(c.field, true);
    {
      ShapeObject obj(base, Kw().set("DBF_ONLY", 1).set("UPDATE", 1));
      ASSERT_EQ(obj.initResult(), 1);
      const std::string raised = raisedName([&] {
        obj.procedure("SETATTRIBUTES",
                      Args().int32(0).int32(c.field).add(
                          integer ? Var::int32(static_cast<int32_t>(c.value)) : Var::dbl(c.value)));
      });
      EXPECT_EQ(raised, c.stored == nullptr ? "VYR_M_SHAPE_ATTRSETERR" : "");
    }
    // Refused: the field still holds what it held.
    EXPECT_EQ(fieldText(c.field, false), c.stored == nullptr ? before : c.stored);
  }
}

// A text Shapelib would cut counts as written only when Shapelib wrote it:
// a record it cannot load refuses the text all the same.
TEST_F(SetAttributes, LongTextIntoARecordShapelibCannotLoadIsRefused) {
  const std::string base = file("cut");
  shapetest::writeDbf(base, initialTable());
  // Record 2 (of 1 + 10 + 6 + 12 + 1 + 8 bytes after a 193-byte header)
  // loses its end.
  std::filesystem::resize_file(base + ".dbf", 193 + 2 * 38 + 10);
  {
    shapetest::StderrCapture err;
    ShapeObject obj(base, Kw().set("DBF_ONLY", 1).set("UPDATE", 1));
    shapetest::clearShapelibMessage();
    EXPECT_EQ(raisedName([&] {
                obj.procedure("SETATTRIBUTES", Args().int32(2).int32(0).str("elevenchars"));
              }),
              "VYR_M_SHAPE_ATTRSETERR");
    EXPECT_NE(shapetest::shapelibMessage().find("failed on DBF file"), std::string::npos);
    obj.procedure("SETATTRIBUTES", Args().int32(1).int32(0).str("elevenchars"));
    obj.close();
    EXPECT_EQ(err.text(), "");
  }
  DBFHandle dbf = DBFOpen(base.c_str(), "rb");  // record 1 only: the cut one would print
  ASSERT_NE(dbf, nullptr);
  EXPECT_STREQ(DBFReadStringAttribute(dbf, 1, 0), "elevenchar");
  DBFClose(dbf);
}

TEST_F(SetAttributes, FirstRecordOfNewFile) {
  const std::string base = file("new");
  ShapeObject obj(base, Kw().set("DBF_ONLY", 2));
  ASSERT_EQ(obj.initResult(), 1);
  obj.procedure("ADDATTRIBUTE", Args().str("N").int32(VYR_TYP_LONG).int32(5));
  obj.procedure("SETATTRIBUTES", Args().int32(0).int32(0).int32(42));
  obj.procedure("SETATTRIBUTES", Args().int32(1).int32(0).int32(43));
  obj.close();
  EXPECT_EQ(dbfRecords(base), (std::vector<std::string>{"42", "43"}));
}

TEST_F(SetAttributes, WideIntegerFieldTakesDoubleTagsInRecordForm) {
  // Shapelib reports an integer field of width 10 or more as a double field,
  // so the record form expects a double tag for it and refuses a long one.
  const std::string base = file("wide");
  shapetest::writeDbf(base, Table{{{"BIG", FTInteger, 12, 0}}, {{3000000000LL}}});
  ShapeObject obj(base, Kw().set("DBF_ONLY", 1).set("UPDATE", 1));
  Var rec = attrStructs({VYR_TYP_DOUBLE}, 1);
  setTag(rec, 0, 0, 4000000000.0);
  obj.procedure("SETATTRIBUTES", Args().int32(1).add(std::move(rec)));
  EXPECT_EQ(raisedName([&] {
              obj.procedure("SETATTRIBUTES", Args().int32(0).add(attrStructs({VYR_TYP_LONG}, 1)));
            }),
            "VYR_M_SHAPE_BADATTRREC");
  obj.close();
  EXPECT_EQ(dbfRecords(base), (std::vector<std::string>{"3e+09", "4e+09"}));
}

TEST_F(SetAttributes, RefusedBeforeShapelibWhenNothingWritable) {
  const std::string base = file("ro");
  shapetest::writeDbf(base, initialTable());
  {
    // Opened read-only: Shapelib would take the value and lose it.
    ShapeObject obj(base, Kw().set("DBF_ONLY", 1));
    ASSERT_EQ(obj.initResult(), 1);
    EXPECT_EQ(
        raisedName([&] { obj.procedure("SETATTRIBUTES", Args().int32(0).int32(1).int32(9)); }),
        "VYR_M_SHAPE_ATTRSETERR");
    EXPECT_EQ(raisedName([&] {
                obj.procedure("SETATTRIBUTES", Args().int32(0).add(records({{"z", 9, 9, "T", 9}})));
              }),
              "VYR_M_SHAPE_ATTRSETERR");
  }
  EXPECT_EQ(dbfRecords(base), kBefore);

  // No .dbf at all, and no file open.
  ShapeObject none;
  EXPECT_EQ(raisedName([&] { none.procedure("SETATTRIBUTES", Args().int32(0).int32(1).int32(9)); }),
            "VYR_M_SHAPE_NOATTROPEN");
}

TEST_F(SetAttributes, RecordFormNeedsAStructure) {
  const std::string base = file("ns");
  shapetest::writeDbf(base, initialTable());
  ShapeObject obj(base, Kw().set("DBF_ONLY", 1).set("UPDATE", 1));
  const std::string name =
      raisedName([&] { obj.procedure("SETATTRIBUTES", Args().int32(0).int32(5)); });
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find("VYR_M_SHAPE"), std::string::npos) << name;
  obj.close();
  EXPECT_EQ(dbfRecords(base), kBefore);
}

}  // namespace
