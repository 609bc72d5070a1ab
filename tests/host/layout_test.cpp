// Structure definitions: natural-alignment layout equal to a C record's,
// named and anonymous definitions, identifiers, element sizes.
#include <gtest/gtest.h>

#include <cstddef>

#include "vyr_runtime.hpp"

namespace {

#define TYPE(code) reinterpret_cast<void*>(static_cast<intptr_t>(code))

// A C record whose fields need padding in several places.
struct Mixed {
  uint8_t B;
  double D;
  int16_t I;
  VYR_STRING_DESC S;
  int32_t L[2][3];
  VYR_COMPLEX C;
  uint8_t B2;
  VYR_DCOMPLEX DC;
  VYR_HVID P;
  uint16_t UI;
  uint64_t UL64;
  float F;
  VYR_HVID O;
  uint32_t UL;
  int64_t L64;
  uint8_t LAST;  // trailing padding up to the largest alignment
};

VYR_MEMINT dims_3_2[] = {2, 3, 2};

VYR_STRUCT_TAG_DEF mixed_tags[] = {
    {"B", nullptr, TYPE(VYR_TYP_BYTE), 0},
    {"D", nullptr, TYPE(VYR_TYP_DOUBLE), 0},
    {"I", nullptr, TYPE(VYR_TYP_INT), 0},
    {"S", nullptr, TYPE(VYR_TYP_STRING), 0},
    {"L", dims_3_2, TYPE(VYR_TYP_LONG), 0},
    {"C", nullptr, TYPE(VYR_TYP_COMPLEX), 0},
    {"B2", nullptr, TYPE(VYR_TYP_BYTE), 0},
    {"DC", nullptr, TYPE(VYR_TYP_DCOMPLEX), 0},
    {"P", nullptr, TYPE(VYR_TYP_PTR), 0},
    {"UI", nullptr, TYPE(VYR_TYP_UINT), 0},
    {"UL64", nullptr, TYPE(VYR_TYP_ULONG64), 0},
    {"F", nullptr, TYPE(VYR_TYP_FLOAT), 0},
    {"O", nullptr, TYPE(VYR_TYP_OBJREF), 0},
    {"UL", nullptr, TYPE(VYR_TYP_ULONG), 0},
    {"L64", nullptr, TYPE(VYR_TYP_LONG64), 0},
    {"LAST", nullptr, TYPE(VYR_TYP_BYTE), 0},
    {nullptr, nullptr, nullptr, 0},
};

TEST(StructureLayout, MatchesACRecordWithTheSameFields) {
  VYR_StructDefPtr def = VYR_MakeStructInternal("LAYOUT_MIXED", 0, mixed_tags, 2);
  ASSERT_NE(def, nullptr);
  const size_t expected[] = {
      offsetof(Mixed, B), offsetof(Mixed, D),  offsetof(Mixed, I),    offsetof(Mixed, S),
      offsetof(Mixed, L), offsetof(Mixed, C),  offsetof(Mixed, B2),   offsetof(Mixed, DC),
      offsetof(Mixed, P), offsetof(Mixed, UI), offsetof(Mixed, UL64), offsetof(Mixed, F),
      offsetof(Mixed, O), offsetof(Mixed, UL), offsetof(Mixed, L64),  offsetof(Mixed, LAST)};
  ASSERT_EQ(def->ntags, 16);
  const vyrhost::StructInfo info = vyrhost::describeStruct(def);
  ASSERT_EQ(info.tags.size(), 16u);
  for (int t = 0; t < 16; ++t) {
    SCOPED_TRACE(mixed_tags[t].name);
    EXPECT_EQ(info.tags[t].name, mixed_tags[t].name);
    EXPECT_EQ(static_cast<size_t>(def->tags[t].offset), expected[t]);
    EXPECT_EQ(info.tags[t].offset, def->tags[t].offset);
    EXPECT_EQ(def->tags[t].type, reinterpret_cast<intptr_t>(mixed_tags[t].type));
  }
  EXPECT_EQ(static_cast<size_t>(info.size), sizeof(Mixed));

  // The array tag describes its shape; scalars have none.
  EXPECT_EQ(info.tags[4].dims, (std::vector<int64_t>{3, 2}));
  EXPECT_TRUE(info.tags[0].dims.empty());
}

// The bytes of the interpreter's records that a module is not given hold
// garbage, so that a module reading them fails here rather than in the
// interpreter: the definition's and each tag record's other bytes, the
// array descriptor's bytes between nDims and the dimensions, a string
// descriptor's bytes 6 and 7.
TEST(StructureLayout, BytesAModuleIsNotGivenHoldGarbage) {
  VYR_StructDefPtr def = VYR_MakeStructInternal("LAYOUT_MIXED", 0, mixed_tags, 2);
  ASSERT_NE(def, nullptr);
  auto garbage = [](const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
      if (b[i] != 0xBD) return false;
    }
    return true;
  };
  EXPECT_TRUE(garbage(def->interp8, sizeof def->interp8));
  EXPECT_TRUE(garbage(def->interp16, sizeof def->interp16));  // no element size here
  EXPECT_TRUE(garbage(def->interp48, sizeof def->interp48));
  for (int t = 0; t < def->ntags; ++t) {
    EXPECT_TRUE(garbage(def->tags[t].interp0, sizeof def->tags[t].interp0)) << t;
    EXPECT_TRUE(garbage(def->tags[t].interp17, sizeof def->tags[t].interp17)) << t;
  }
  VYR_VARIABLE* v = nullptr;
  ASSERT_NE(VYR_MakeTempVector(VYR_TYP_STRING, 2, 0, &v), nullptr);
  vyrhost::Var owned(v);
  EXPECT_TRUE(garbage(&v->value.arr->flags, 1));
  EXPECT_TRUE(garbage(v->value.arr->reserved, sizeof v->value.arr->reserved));
  auto* strings = reinterpret_cast<VYR_STRING_DESC*>(v->value.arr->data);
  VYR_StrStore(&strings[1], "text");
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(garbage(&strings[i].reserved, sizeof strings[i].reserved)) << i;
  }
  EXPECT_EQ(strings[0].length, 0);
  EXPECT_STREQ(strings[1].text, "text");
}

TEST(StructureLayout, NamedDefinitionsAreMadeOnceAnonymousOnesEveryTime) {
  VYR_STRUCT_TAG_DEF one[] = {{"X", nullptr, TYPE(VYR_TYP_LONG), 0},
                              {nullptr, nullptr, nullptr, 0}};
  VYR_STRUCT_TAG_DEF two[] = {{"Y", nullptr, TYPE(VYR_TYP_DOUBLE), 0},
                              {nullptr, nullptr, nullptr, 0}};
  VYR_StructDefPtr first = VYR_MakeStructInternal("LAYOUT_ONCE", 0, one, 2);
  EXPECT_EQ(VYR_MakeStructInternal("LAYOUT_ONCE", 0, two, 2), first);  // unchanged
  EXPECT_EQ(first->ntags, 1);
  EXPECT_EQ(vyrhost::Runtime::instance().findStruct("layout_once"), first);

  VYR_StructDefPtr a = VYR_MakeStruct(nullptr, one);
  VYR_StructDefPtr b = VYR_MakeStruct(nullptr, one);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->id, nullptr);
  EXPECT_EQ(a->object, nullptr);
}

// An anonymous definition lives while a variable holds it: it goes with the
// last one (a copy, a heap variable made from a temporary), while named
// ones stay.
TEST(StructureLayout, AnonymousDefinitionsGoWithTheirLastVariable) {
  auto& rt = vyrhost::Runtime::instance();
  VYR_STRUCT_TAG_DEF tags[] = {{"T", nullptr, TYPE(VYR_TYP_STRING), 0},
                               {nullptr, nullptr, nullptr, 0}};
  const auto before = rt.counts();
  VYR_StructDefPtr def = VYR_MakeStruct(nullptr, tags);
  VYR_VARIABLE* temp = nullptr;
  ASSERT_NE(VYR_MakeTempStructVector(def, 2, &temp, 1), nullptr);
  EXPECT_EQ(rt.counts().definitions, before.definitions + 1);
  vyr_heap_variable* hv = VYR_HeapVarNew(VYR_TYP_PTR, temp, 1, 0);  // uses the temporary up
  VYR_Deltmp(temp);
  vyrhost::Var copy;
  VYR_VarCopy(&hv->var, copy.get());
  VYR_HeapVarDelete(hv->hash_id, 0, 0);
  EXPECT_EQ(rt.counts().definitions, before.definitions + 1);  // the copy holds it
  EXPECT_EQ(vyrhost::describeStruct(copy->value.s.sdef).tags.at(0).name, "T");
  copy = vyrhost::Var();
  EXPECT_EQ(rt.counts(), before);
}

TEST(StructureLayout, InvalidTagTablesGiveNoDefinition) {
  VYR_MEMINT badDims[] = {1, 0};
  VYR_STRUCT_TAG_DEF cases[][3] = {
      {{nullptr, nullptr, nullptr, 0}},                                          // no tags
      {{"A", nullptr, TYPE(VYR_TYP_UNDEF), 0}, {nullptr, nullptr, nullptr, 0}},  // no type
      {{"A", nullptr, TYPE(99), 0}, {nullptr, nullptr, nullptr, 0}},             // bad type
      {{"A", badDims, TYPE(VYR_TYP_LONG), 0}, {nullptr, nullptr, nullptr, 0}},   // dim 0
      {{"A", nullptr, TYPE(VYR_TYP_LONG), 0}, {"a", nullptr, TYPE(VYR_TYP_LONG), 0}, {}},  // twice
  };
  for (auto& tags : cases) EXPECT_EQ(VYR_MakeStruct(nullptr, tags), nullptr) << tags[0].name;
}

TEST(Identifiers, InternedOncePerNameWithCasePreserved) {
  VYR_IDENT* a = VYR_StructTagIdentHash("MixedCase", 0);
  std::string again = "MixedCase";  // a different buffer with the same name
  EXPECT_EQ(VYR_StructTagIdentHash(again.c_str(), 0), a);
  EXPECT_STREQ(a->name, "MixedCase");
  EXPECT_NE(a->name, again.c_str());
  EXPECT_EQ(a->len, 9);
  EXPECT_NE(VYR_StructTagIdentHash("MIXEDCASE", 0), a);
}

TEST(TypeSizes, ElementSizesOfEveryType) {
  const int expected[] = {0, 1, 2, 4, 4, 8, 8, 16, 16, 16, 4, 4, 2, 4, 8, 8};
  for (int type = 0; type <= VYR_MAX_TYPE; ++type) {
    EXPECT_EQ(VYR_TypeSizeFunc(type), expected[type]) << type;
  }
}

}  // namespace
