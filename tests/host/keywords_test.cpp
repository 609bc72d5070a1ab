// Keyword processing by offset: matching, conversion, clearing, output
// keywords, presence fields, the free flag and VYR_KWFree.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "vyr_runtime.hpp"

namespace {

using vyrhost::KeywordList;
using vyrhost::Keywords;
using vyrhost::Raised;
using vyrhost::Runtime;
using vyrhost::Var;

// Destination of the offset table below. The call writes more than the keyword values: free
// receives the conversion flag, and BETA_GIVEN receives 1 or 0 for whether BETA was passed. OUT
// holds a pointer to a variable, not a converted value.
struct Record {
  int32_t free;
  int32_t ALPHA;
  int32_t ALPHABET;
  int32_t BETA;
  int32_t BETA_GIVEN;
  double GAMMA;
  int32_t KEEP;
  VYR_VARIABLE* OUT;
};

// The rows differ on purpose. ALPHA is a prefix of ALPHABET, so exact, unique and ambiguous
// abbreviations can all be tried. BETA alone has a presence field, KEEP alone has no clear flag,
// and the row with a null name ends the table.
VYR_KW_PAR table[] = {
    {"ALPHA", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Record, ALPHA)},
    {"ALPHABET", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Record, ALPHABET)},
    {"BETA", VYR_TYP_LONG, 1, VYR_KW_ZERO, VYR_KW_OFFSETOF_SPECIFIED(Record, BETA_GIVEN),
     VYR_KW_OFFSETOF(Record, BETA)},
    {"GAMMA", VYR_TYP_DOUBLE, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Record, GAMMA)},
    {"KEEP", VYR_TYP_LONG, 1, 0, nullptr, VYR_KW_OFFSETOF(Record, KEEP)},
    {"OUT", 0, 1, VYR_KW_OUT_ZERO, nullptr, VYR_KW_OFFSETOF(Record, OUT)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

// A record full of a recognisable pattern, so untouched fields show.
Record garbage() {
  Record r;
  // The fill is nonzero, so a field cleared to 0 can be told from one never written. It also
  // leaves OUT an invalid pointer until the call sets it.
  std::memset(&r, 0x55, sizeof r);
  return r;
}
// Four bytes of the 0x55 fill read as one int32_t; this must change together with the memset
// value.
constexpr int32_t kGarbage = 0x55555555;

// Returns the number of plain arguments. The keyword list lives only for this call, while
// temporaries made by conversions stay until VYR_KWFree.
int process(const Keywords& kw, Record& r, int argc = 0, VYR_VARIABLE** argv = nullptr,
            VYR_VARIABLE** plain = nullptr) {
  KeywordList list(kw);
  return VYR_KWProcessByOffset(argc, argv, list.argk(), table, plain, 1, &r);
}

TEST(KeywordProcessing, MatchesStoresAndClearsByTable) {
  // These own the variables that the cases refer to by raw pointer, so they must outlive the loop.
  Var five = Var::int32(5), three = Var::int32(3), real = Var::dbl(3.7), text = Var::str("12");
  Var two = Var::int16(2);
  struct Case {
    const char* what;
    Keywords kw;
    std::function<void(const Record&)> check;
  };
  const Case cases[] = {
      {"exact name",
       {{"ALPHA", five.get()}},
       [](const Record& r) {
         EXPECT_EQ(r.ALPHA, 5);
         EXPECT_EQ(r.ALPHABET, 0);  // absent, cleared
         EXPECT_EQ(r.free, 0);      // no conversion, nothing to free
       }},
      {"any case", {{"alphabet", five.get()}}, [](const Record& r) { EXPECT_EQ(r.ALPHABET, 5); }},
      {"exact match beats a longer name",
       {{"Alpha", three.get()}},
       [](const Record& r) {
         EXPECT_EQ(r.ALPHA, 3);
         EXPECT_EQ(r.ALPHABET, 0);
       }},
      {"unique prefix",
       {{"ALPHAB", five.get()}, {"be", three.get()}},
       [](const Record& r) {
         // ALPHA is shorter than "ALPHAB" and so cannot match it, which leaves ALPHABET as the one
         // candidate.
         EXPECT_EQ(r.ALPHABET, 5);
         EXPECT_EQ(r.BETA, 3);
         EXPECT_EQ(r.BETA_GIVEN, 1);
       }},
      {"absent keywords",
       {},
       [](const Record& r) {
         EXPECT_EQ(r.ALPHA, 0);
         EXPECT_EQ(r.BETA, 0);
         EXPECT_EQ(r.BETA_GIVEN, 0);
         EXPECT_EQ(r.GAMMA, 0.0);      // cleared in the width of a double
         EXPECT_EQ(r.KEEP, kGarbage);  // no clear flag: untouched
         EXPECT_EQ(r.OUT, nullptr);
         EXPECT_EQ(r.free, 0);
       }},
      {"conversion to the table's type",
       {{"ALPHA", real.get()}, {"BETA", text.get()}, {"G", two.get()}},
       [](const Record& r) {
         // The fraction is dropped, not rounded: 3.7 becomes 3.
         EXPECT_EQ(r.ALPHA, 3);
         EXPECT_EQ(r.BETA, 12);
         EXPECT_EQ(r.GAMMA, 2.0);
         // One flag covers the whole call, however many of its keywords were converted.
         EXPECT_EQ(r.free, 1);
       }},
      {"output keyword",
       {{"OUT", text.get()}, {"KEEP", five.get()}},
       [&](const Record& r) {
         // The field gets the address of the caller's own variable, which is why a string is
         // accepted here unconverted.
         EXPECT_EQ(r.OUT, text.get());
         EXPECT_EQ(r.KEEP, 5);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken after the shared variables exist, so only what the call itself leaves behind can make
    // a difference.
    const auto before = Runtime::instance().counts();
    Record r = garbage();
    process(c.kw, r);
    c.check(r);
    // Has to come before the counts are compared, since converted values still hold temporaries.
    if (r.free) VYR_KWFree();
    EXPECT_EQ(Runtime::instance().counts(), before);
  }
}

TEST(KeywordProcessing, ConversionTemporariesLiveUntilKWFree) {
  const auto before = Runtime::instance().counts();
  Var real = Var::dbl(9.9), text = Var::str("4");
  Record r = garbage();
  process({{"ALPHA", real.get()}, {"BETA", text.get()}}, r);
  EXPECT_EQ(r.free, 1);
  // One temporary for each converted keyword: 9.9 and "4".
  EXPECT_EQ(Runtime::instance().counts().temporaries, before.temporaries + 2);
  VYR_KWFree();
  EXPECT_EQ(Runtime::instance().counts().temporaries, before.temporaries);
}

TEST(KeywordProcessing, RefusedKeywordsRaiseAndLeaveTheRecordAlone) {
  Var one = Var::int32(1);
  Var many = Var::int32s({1, 2});
  Var undefined;
  struct Case {
    Keywords kw;
    const char* name;
    const char* text;  // null: not checked
  };
  const Case cases[] = {
      {{{"ALP", one.get()}}, "VYR_M_KEYWORD_AMBIGUOUS", "Ambiguous keyword abbreviation: ALP"},
      {{{"foo", one.get()}}, "VYR_M_KEYWORD_NOT_ALLOWED", "Keyword FOO not allowed in call to: "},
      {{{"ALPHA", one.get()}, {"alpha", one.get()}}, "VYR_M_KEYWORD_DUPLICATE", nullptr},
      // BETA's value is refused after ALPHA's was accepted: ALPHA stays unwritten.
      {{{"ALPHA", one.get()}, {"BETA", many.get()}}, "VYR_M_SCALAR_REQ", nullptr},
      {{{"ALPHA", undefined.get()}}, "VYR_M_UNDEFINED", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = garbage();
    try {
      process(c.kw, r);
      // Does not end the test, so the record is still checked below.
      ADD_FAILURE() << "accepted";
    } catch (const Raised& e) {
      EXPECT_EQ(e.block, "VYR_MBLK_CORE");
      EXPECT_EQ(e.name, c.name);
      if (c.text != nullptr) {
        EXPECT_EQ(e.text, c.text);
      }
    }
    // Holds for the free flag too: values are stored only once every keyword has been accepted.
    EXPECT_EQ(r.ALPHA, kGarbage);
    EXPECT_EQ(r.free, kGarbage);
  }
}

TEST(KeywordProcessing, PlainArgumentsAreCopiedAndCounted) {
  Var a = Var::int32(1), b = Var::int32(2);
  VYR_VARIABLE* argv[] = {a.get(), b.get()};
  VYR_VARIABLE* plain[2] = {nullptr, nullptr};
  Record r = garbage();
  EXPECT_EQ(process({}, r, 2, argv, plain), 2);
  // The same pointer is expected, so the variable itself is not duplicated.
  EXPECT_EQ(plain[0], a.get());
  EXPECT_EQ(plain[1], b.get());
}

}  // namespace
