// Type conversion as the interpreter does it: VYR_VarTypeConvert and
// VYR_LongScalar.
#include <gtest/gtest.h>

#include <cstdint>

#include "vyr_runtime.hpp"

namespace {

using vyrhost::Raised;
using vyrhost::Runtime;
using vyrhost::Var;

// Sources are turned into a variable of another type and compared as text, so that a single column
// of expected values serves integer, real, string and complex targets.
TEST(Conversion, ScalarsConvertElementByElementRules) {
  struct Case {
    const char* what;
    Var source;
    int type;
    std::string expected;  // the converted value as text
  };
  // 300 is 256 + 44, so a byte keeps 44; -1 taken modulo 65536 gives 65535. 9007199254740993 is
  // 2^53 + 1, which a double cannot hold, so that row passes only if the digits are read as an
  // integer and not by way of a double. 1e30 lies beyond the 64-bit range and gives its largest
  // value instead of wrapping.
  Case cases[] = {
      {"real truncates toward zero", Var::dbl(3.7), VYR_TYP_LONG, "3"},
      {"negative real truncates toward zero", Var::dbl(-3.7), VYR_TYP_LONG, "-3"},
      {"numeric string", Var::str("12"), VYR_TYP_LONG, "12"},
      {"leading blanks, trailing text", Var::str(" 12abc"), VYR_TYP_LONG, "12"},
      {"text without a number", Var::str("abc"), VYR_TYP_LONG, "0"},
      {"real text to integer", Var::str("3.7"), VYR_TYP_LONG, "3"},
      {"real text to double", Var::str("3.7"), VYR_TYP_DOUBLE, "3.7"},
      {"large integer text exact", Var::str("9007199254740993"), VYR_TYP_LONG64,
       "9007199254740993"},
      {"integer wraps to byte", Var::int32(300), VYR_TYP_BYTE, "44"},
      {"negative to unsigned wraps", Var::int32(-1), VYR_TYP_UINT, "65535"},
      {"huge real saturates", Var::dbl(1e30), VYR_TYP_LONG64, "9223372036854775807"},
      {"integer to string", Var::int16(-12), VYR_TYP_STRING, "-12"},
      {"real to string, shortest form", Var::dbl(3.7), VYR_TYP_STRING, "3.7"},
      {"real to complex", Var::dbl(1.5), VYR_TYP_DCOMPLEX, "(1.5,0)"},
  };
  // Taken after the table is built, so that the sources count on both sides of the comparison
  // below.
  const auto before = Runtime::instance().counts();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Var converted(VYR_VarTypeConvert(c.source.get(), c.type));
    // Holds because no row asks for its source's own type; such a row would get the source back
    // and fail here.
    EXPECT_NE(converted.get(), c.source.get());
    EXPECT_TRUE(converted->flags & VYR_VFLAG_TEMP);
    EXPECT_EQ(converted.type(), c.type);
    EXPECT_FALSE(converted.isArray());
    EXPECT_EQ(converted.asString(), c.expected);
  }
  EXPECT_EQ(Runtime::instance().counts(), before);
}

// The result may be the argument, so a caller cannot take it for a new temporary without comparing
// the two.
TEST(Conversion, SameTypeGivesTheVariableItself) {
  Var v = Var::int32(4);
  const auto before = Runtime::instance().counts();
  EXPECT_EQ(VYR_VarTypeConvert(v.get(), VYR_TYP_LONG), v.get());
  EXPECT_EQ(Runtime::instance().counts(), before);
}

TEST(Conversion, ArraysKeepTheirDimensions) {
  // The values tell truncation from its neighbours: -3.9 must give -3 where rounding down gives
  // -4, and 5.99 must give 5 where rounding gives 6.
  Var reals = Var::doubles({0.5, 1.5, 2.5, -3.9, 4.0, 5.99}, {2, 3});
  Var longs(VYR_VarTypeConvert(reals.get(), VYR_TYP_LONG));
  EXPECT_EQ(longs.type(), VYR_TYP_LONG);
  EXPECT_EQ(longs.dims(), (std::vector<int64_t>{2, 3}));
  const int64_t expected[] = {0, 1, 2, -3, 4, 5};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(longs.asInt(i), expected[i]) << i;

  Var texts = Var::strings({"7", " 8x", ""});
  Var parsed(VYR_VarTypeConvert(texts.get(), VYR_TYP_INT));
  EXPECT_EQ(parsed.dims(), (std::vector<int64_t>{3}));
  EXPECT_EQ(parsed.asInt(0), 7);
  EXPECT_EQ(parsed.asInt(1), 8);
  EXPECT_EQ(parsed.asInt(2), 0);
}

TEST(Conversion, StructuresAndUndefinedVariablesAreRefused) {
  VYR_STRUCT_TAG_DEF tags[] = {{"A", nullptr, reinterpret_cast<void*>(VYR_TYP_LONG), 0},
                               {nullptr, nullptr, nullptr, 0}};
  Var s = Var::structs(VYR_MakeStruct(nullptr, tags), 1);
  Var undefined;
  const auto before = Runtime::instance().counts();
  for (VYR_VARIABLE* v : {s.get(), undefined.get()}) {
    try {
      VYR_VarTypeConvert(v, VYR_TYP_LONG);
      // Records the failure without throwing, so the other variable is still tried.
      ADD_FAILURE() << "converted";
    } catch (const Raised& e) {
      // Only the message block is compared; the two refusals may use different messages of it.
      EXPECT_EQ(e.block, "VYR_MBLK_CORE");
    }
  }
  EXPECT_EQ(Runtime::instance().counts(), before);
}

// An array of one element passes for a scalar; two elements or an undefined variable raise instead
// of giving some default number.
TEST(Conversion, LongScalarTakesOneElement) {
  EXPECT_EQ(VYR_LongScalar(Var::dbl(-2.9).get()), -2);
  EXPECT_EQ(VYR_LongScalar(Var::str("42").get()), 42);
  EXPECT_EQ(VYR_LongScalar(Var::int32s({17}).get()), 17);  // one-element array
  EXPECT_THROW(VYR_LongScalar(Var::int32s({1, 2}).get()), Raised);
  EXPECT_THROW(VYR_LongScalar(Var().get()), Raised);
}

}  // namespace
