// Variables: temporaries and their initialisation, data access, copying,
// storing, deleting, and the strings they own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vyr_runtime.hpp"

namespace {

using vyrhost::Raised;
using vyrhost::Runtime;
using vyrhost::StructView;
using vyrhost::Var;

vyrhost::Counts counts() { return Runtime::instance().counts(); }

// A structure with a string tag and a string-array tag between numbers.
VYR_StructDefPtr stringsStruct() {
  static VYR_MEMINT dims[] = {1, 2};
  static VYR_STRUCT_TAG_DEF tags[] = {
      {"ID", nullptr, reinterpret_cast<void*>(VYR_TYP_LONG), 0},
      {"LABEL", nullptr, reinterpret_cast<void*>(VYR_TYP_STRING), 0},
      {"ALIASES", dims, reinterpret_cast<void*>(VYR_TYP_STRING), 0},
      {nullptr, nullptr, nullptr, 0},
  };
  return VYR_MakeStructInternal("VARIABLES_TEST_STRINGS", 0, tags, 2);
}

TEST(Temporaries, InitialisationModes) {
  const auto before = counts();
  VYR_VARIABLE* zero = nullptr;
  auto* z = reinterpret_cast<int32_t*>(VYR_MakeTempVector(VYR_TYP_LONG, 4, 0, &zero));
  VYR_VARIABLE* left = nullptr;
  auto* l = reinterpret_cast<double*>(VYR_MakeTempVector(VYR_TYP_DOUBLE, 4, 1, &left));
  VYR_VARIABLE* index = nullptr;
  auto* ix = reinterpret_cast<float*>(VYR_MakeTempVector(VYR_TYP_FLOAT, 4, 2, &index));
  VYR_VARIABLE* texts = nullptr;
  auto* t = reinterpret_cast<VYR_STRING_DESC*>(VYR_MakeTempVector(VYR_TYP_STRING, 2, 1, &texts));
  ASSERT_TRUE(z && l && ix && t);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(z[i], 0);
#ifndef NDEBUG
    // Left to the caller: builds with assertions fill it with a pattern, so
    // an element a module forgets to write is not silently zero.
    EXPECT_NE(l[i], 0.0);
#endif
    EXPECT_EQ(ix[i], static_cast<float>(i));
  }
  EXPECT_EQ(t[1].text, nullptr);  // string data is always empty
  for (VYR_VARIABLE* v : {zero, left, index, texts}) {
    EXPECT_EQ(v->flags, VYR_VFLAG_TEMP | VYR_VFLAG_ARRAY);
    EXPECT_EQ(v->value.arr->nDims, 1);
  }
  EXPECT_EQ(counts().temporaries, before.temporaries + 4);
  for (VYR_VARIABLE* v : {zero, left, index, texts}) VYR_Deltmp(v);
  EXPECT_EQ(counts(), before);
}

TEST(Temporaries, ArraysAndStructureVectors) {
  VYR_MEMINT dims[] = {2, 3, 4};
  VYR_VARIABLE* a = nullptr;
  VYR_MakeTempArray(VYR_TYP_INT, 3, dims, 0, &a);
  Var arr(a);
  EXPECT_EQ(arr.dims(), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(arr.count(), 24);
  EXPECT_EQ(arr->value.arr->eltSize, 2);
  EXPECT_EQ(arr->value.arr->byteSize, 48);

  VYR_VARIABLE* s = nullptr;
  char* data = VYR_MakeTempStructVector(stringsStruct(), 3, &s, 1);
  Var sv(s);
  EXPECT_EQ(s->type, VYR_TYP_STRUCT);
  EXPECT_EQ(s->flags, VYR_VFLAG_TEMP | VYR_VFLAG_ARRAY | VYR_VFLAG_STRUCT);
  EXPECT_EQ(s->value.s.sdef, stringsStruct());
  EXPECT_EQ(s->value.s.arr->data, data);
  EXPECT_EQ(s->value.s.arr->eltSize, vyrhost::describeStruct(stringsStruct()).size);
  EXPECT_EQ(StructView(s).count(), 3);

  VYR_VARIABLE* none = reinterpret_cast<VYR_VARIABLE*>(1);
  EXPECT_EQ(VYR_MakeTempVector(VYR_TYP_LONG, 0, 0, &none), nullptr);  // no empty arrays
  EXPECT_EQ(none, nullptr);
}

// Sizes that do not fit 64 bits are refused before anything is allocated.
TEST(Temporaries, SizesBeyondSixtyFourBitsAreRefused) {
  const auto before = counts();
  const VYR_MEMINT big = INT64_MAX / 2 + 1;
  struct Case {
    int type;
    std::vector<VYR_MEMINT> dims;
  };
  const Case cases[] = {
      {VYR_TYP_BYTE, {big, 2}},               // the element count overflows
      {VYR_TYP_BYTE, {INT64_MAX / 3, 2, 2}},  // ...in the last multiplication
      {VYR_TYP_DOUBLE, {INT64_MAX / 4}},      // count times element size overflows
      {VYR_TYP_BYTE, {INT64_MAX - 8}},        // fits, but not with the descriptor
      {VYR_TYP_LONG, {3, -1}},                // and a dimension below 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dims[0]);
    VYR_VARIABLE* out = reinterpret_cast<VYR_VARIABLE*>(1);
    std::vector<VYR_MEMINT> dims = c.dims;
    EXPECT_EQ(VYR_MakeTempArray(c.type, static_cast<int>(dims.size()), dims.data(), 0, &out),
              nullptr);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(counts(), before);
}

TEST(Variables, GetDataOfScalarsAndArrays) {
  Var d = Var::dbl(2.5);
  VYR_MEMINT count = 0;
  char* data = nullptr;
  VYR_VarGetData(d.get(), &count, &data, 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(data, reinterpret_cast<char*>(&d->value));
  Var s = Var::str("abc");
  VYR_VarGetData(s.get(), &count, &data, 0);
  EXPECT_EQ(data, reinterpret_cast<char*>(&s->value.str));
  Var a = Var::int32s({4, 5, 6});
  VYR_VarGetData(a.get(), &count, &data, 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(reinterpret_cast<int32_t*>(data)[2], 6);
}

TEST(Variables, OneElementStringDescriptor) {
  Var scalar = Var::str("name");
  EXPECT_EQ(VYR_VarGet1EltStringDesc(scalar.get(), nullptr, 1), &scalar->value.str);
  Var one = Var::strings({"only"});
  EXPECT_STREQ(VYR_VarGet1EltStringDesc(one.get(), nullptr, 1)->text, "only");
  Var two = Var::strings({"a", "b"}), number = Var::int32(3);
  for (const Var* bad : {&two, &number}) {
    try {
      VYR_VarGet1EltStringDesc(bad->get(), nullptr, 1);
      ADD_FAILURE() << "accepted";
    } catch (const Raised& e) {
      EXPECT_EQ(e.name, "VYR_M_STRING_REQ");
    }
  }
}

TEST(Variables, CopyUsesUpATemporaryAndDeepCopiesAnythingElse) {
  const auto before = counts();
  Var dst = Var::str("old");
  VYR_VARIABLE* temp = nullptr;
  VYR_MakeTempVector(VYR_TYP_LONG, 3, 2, &temp);
  VYR_VarCopy(temp, dst.get());  // temp is gone now
  EXPECT_EQ(counts().temporaries, before.temporaries);
  EXPECT_EQ(counts().strings, before.strings);  // "old" was freed
  EXPECT_EQ(dst.asInt(2), 2);
  EXPECT_FALSE(dst->flags & VYR_VFLAG_TEMP);  // dst keeps its own status

  Var src = Var::strings({"x", "y"});
  VYR_VarCopy(src.get(), dst.get());
  src = Var();  // the copy owns its own texts
  EXPECT_EQ(dst.asString(1), "y");
  dst = Var();
  EXPECT_EQ(counts(), before);
}

TEST(Variables, StoreScalarCopiesTheTextAndFreesTheOldValue) {
  const auto before = counts();
  Var v = Var::strings({"a", "b", "c"});
  char text[] = "hello";
  VYR_ALLTYPES value{};
  value.str.length = 5;
  value.str.text = text;
  VYR_StoreScalar(v.get(), VYR_TYP_STRING, &value);
  text[0] = 'J';
  EXPECT_EQ(v.asString(), "hello");
  EXPECT_FALSE(v.isArray());
  EXPECT_EQ(counts().strings, before.strings + 1);
  value.l = -9;
  VYR_StoreScalar(v.get(), VYR_TYP_LONG, &value);
  EXPECT_EQ(v.asInt(), -9);
  EXPECT_EQ(counts(), before);
}

TEST(Variables, DelvarUndefinesAndDeltmpIgnoresNonTemporaries) {
  const auto before = counts();
  Var v = Var::strings({"a", "b"});
  VYR_Deltmp(v.get());  // not a temporary: left alone
  EXPECT_EQ(v.count(), 2);
  VYR_Delvar(v.get());
  EXPECT_EQ(v.type(), VYR_TYP_UNDEF);
  EXPECT_EQ(counts(), before);
  VYR_VARIABLE* temp = VYR_GettmpInt(5);
  VYR_Delvar(temp);  // a temporary is freed outright
  EXPECT_EQ(counts(), before);
}

TEST(Variables, ScratchMemoryBelongsToItsTemporary) {
  const auto before = counts();
  VYR_VARIABLE* scratch = nullptr;
  char* p = VYR_GetScratch(&scratch, 10, 8);
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, 80);  // all 80 bytes are usable
  EXPECT_EQ(counts().temporaries, before.temporaries + 1);
  VYR_Deltmp(scratch);
  EXPECT_EQ(counts(), before);
}

TEST(Strings, StoreAndDeleteCountRuntimeTextsOnly) {
  const auto before = counts();
  VYR_STRING_DESC d[2]{};
  VYR_StrStore(&d[0], "abc");
  VYR_StrStore(&d[1], "");
  EXPECT_EQ(d[0].length, 3);
  EXPECT_STREQ(d[0].text, "abc");
  EXPECT_EQ(d[1].length, 0);
  EXPECT_EQ(counts().strings, before.strings + 1);
  VYR_StrDelete(d, 2);
  EXPECT_EQ(d[0].text, nullptr);
  EXPECT_EQ(d[0].length, 0);
  EXPECT_EQ(counts(), before);

  char foreign[] = "not the runtime's";
  VYR_STRING_DESC f{static_cast<int32_t>(std::strlen(foreign)), 0, 0, foreign};
  VYR_StrDelete(&f, 1);  // emptied, never freed (the sanitizer would notice)
  EXPECT_EQ(f.text, nullptr);
  EXPECT_EQ(counts(), before);
}

// Texts stored next to each other (many share a page of addresses), freed
// in an interleaved order, with foreign pointers into and beside them: only
// the runtime's own texts are ever freed, and each exactly once.
TEST(Strings, NeighbouringTextsAndPointersIntoThem) {
  const auto before = counts();
  std::vector<VYR_STRING_DESC> d(3000);
  for (size_t i = 0; i < d.size(); ++i) {
    VYR_StrStore(&d[i], ("text number " + std::to_string(i)).c_str());
  }
  EXPECT_EQ(counts().strings, before.strings + static_cast<int64_t>(d.size()));

  // Pointers into a runtime text (8-byte aligned, and not) are not its start:
  // emptied, never freed, and the text itself stays registered.
  for (int offset : {8, 3}) {
    VYR_STRING_DESC inside{4, 0, 0, d[10].text + offset};
    VYR_StrDelete(&inside, 1);
    EXPECT_EQ(inside.text, nullptr);
  }
  EXPECT_STREQ(d[10].text, "text number 10");
  EXPECT_EQ(counts().strings, before.strings + static_cast<int64_t>(d.size()));

  for (size_t i = 0; i < d.size(); i += 2) VYR_StrDelete(&d[i], 1);
  EXPECT_EQ(counts().strings, before.strings + static_cast<int64_t>(d.size() / 2));
  for (size_t i = 1; i < d.size(); i += 2) {
    ASSERT_EQ(std::string(d[i].text), "text number " + std::to_string(i));
  }
  // A stale copy of a freed descriptor names nothing of the runtime's now.
  VYR_STRING_DESC copy = d[1];
  VYR_StrDelete(&d[1], 1);
  VYR_StrDelete(&copy, 1);
  for (size_t i = 3; i < d.size(); i += 2) VYR_StrDelete(&d[i], 1);
  EXPECT_EQ(counts(), before);
}

TEST(Strings, StructureDataOwnsItsStringTags) {
  const auto before = counts();
  {
    Var s = Var::structs(stringsStruct(), 2);
    StructView view(s.get());
    VYR_StrStore(reinterpret_cast<VYR_STRING_DESC*>(view.tagAddress(1, "LABEL")), "label");
    auto* aliases = reinterpret_cast<VYR_STRING_DESC*>(view.tagAddress(0, "aliases"));
    VYR_StrStore(&aliases[0], "first");
    VYR_StrStore(&aliases[1], "second");
    EXPECT_EQ(counts().strings, before.strings + 3);

    Var copy;
    VYR_VarCopy(s.get(), copy.get());
    EXPECT_EQ(counts().strings, before.strings + 6);
    s = Var();  // the copy's texts are its own
    auto* copied =
        reinterpret_cast<VYR_STRING_DESC*>(StructView(copy.get()).tagAddress(0, "ALIASES"));
    EXPECT_STREQ(copied[1].text, "second");
  }
  EXPECT_EQ(counts(), before);
}

TEST(Variables, VarReleasesATemporaryTheModuleAlreadyFreed) {
  const auto before = counts();
  VYR_VARIABLE* t = VYR_GettmpInt(1);
  Var owner(t);
  VYR_Deltmp(t);
  VYR_VARIABLE* newer = VYR_GettmpInt(2);  // may reuse the address
  owner = Var();                           // must not free `newer`
  EXPECT_EQ(counts().temporaries, before.temporaries + 1);
  EXPECT_EQ(newer->value.i, 2);
  VYR_Deltmp(newer);
  EXPECT_EQ(counts(), before);
}

}  // namespace
