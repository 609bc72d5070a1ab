// Pointer heap variables: making, finding, deleting, and who owns what.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "vyr_runtime.hpp"

namespace {

using vyrhost::Runtime;
using vyrhost::Var;

TEST(Heap, NewCopiesAVariableAndDeleteFreesIt) {
  const auto before = Runtime::instance().counts();
  Var names = Var::strings({"one", "two"});
  vyr_heap_variable* hv = VYR_HeapVarNew(VYR_TYP_PTR, names.get(), 1, 0);
  ASSERT_NE(hv, nullptr);
  EXPECT_NE(hv->hash_id, 0u);
  EXPECT_EQ(VYR_HeapVarHashFind(hv->hash_id), hv);
  EXPECT_EQ(Runtime::instance().counts().heapVariables, before.heapVariables + 1);
  EXPECT_EQ(Runtime::instance().counts().strings, before.strings + 4);  // a deep copy

  // The copy is independent of the original.
  VYR_StrDelete(reinterpret_cast<VYR_STRING_DESC*>(names.data()), 1);
  auto* copied = reinterpret_cast<VYR_STRING_DESC*>(hv->var.value.arr->data);
  EXPECT_STREQ(copied[0].text, "one");
  EXPECT_FALSE(hv->var.flags & VYR_VFLAG_TEMP);

  const VYR_HVID id = hv->hash_id;
  VYR_HeapVarDelete(id, 0, 0);
  EXPECT_EQ(VYR_HeapVarHashFind(id), nullptr);
  names = Var();
  EXPECT_EQ(Runtime::instance().counts(), before);
}

TEST(Heap, NewMovesTheValueOutOfATemporary) {
  const auto before = Runtime::instance().counts();
  VYR_VARIABLE* temp = nullptr;
  char* data = VYR_MakeTempVector(VYR_TYP_DOUBLE, 5, 2, &temp);
  vyr_heap_variable* hv = VYR_HeapVarNew(VYR_TYP_PTR, temp, 1, 2);
  ASSERT_NE(hv, nullptr);
  EXPECT_EQ(hv->var.value.arr->data, data);  // moved, not copied
  EXPECT_EQ(temp->type, VYR_TYP_UNDEF);      // the temporary is left undefined...
  EXPECT_EQ(Runtime::instance().counts().temporaries, before.temporaries + 1);
  VYR_Deltmp(temp);  // ...so the module's VYR_Deltmp of it is harmless
  EXPECT_EQ(Runtime::instance().counts().temporaries, before.temporaries);
  EXPECT_EQ(reinterpret_cast<double*>(hv->var.value.arr->data)[4], 4.0);
  VYR_HeapVarDelete(hv->hash_id, 0, 0);
  EXPECT_EQ(Runtime::instance().counts(), before);
}

TEST(Heap, IdsAreDistinctAndNeverZero) {
  Var v = Var::int32(1);
  std::set<VYR_HVID> ids;
  std::vector<VYR_HVID> made;
  for (int i = 0; i < 50; ++i) {
    vyr_heap_variable* hv = VYR_HeapVarNew(VYR_TYP_PTR, v.get(), 1, 0);
    EXPECT_NE(hv->hash_id, 0u);
    ids.insert(hv->hash_id);
    made.push_back(hv->hash_id);
  }
  EXPECT_EQ(ids.size(), 50u);
  for (VYR_HVID id : made) VYR_HeapVarDelete(id, 0, 0);
}

TEST(Heap, LookupsOfNothingFindNothing) {
  const auto before = Runtime::instance().counts();
  EXPECT_EQ(VYR_HeapVarHashFind(0), nullptr);
  EXPECT_EQ(VYR_HeapVarHashFind(0xFFFFFFF0u), nullptr);
  VYR_HeapVarDelete(0xFFFFFFF0u, 0, 0);  // unknown: nothing happens
  VYR_HeapVarDelete(0, 0, 0);
  EXPECT_EQ(Runtime::instance().counts(), before);
}

// Enough heap variables to fill several blocks of the registry, deleted in
// an order that empties some blocks completely while others keep a few:
// every variable is found until it is deleted and never after, no id comes
// back, and the counts return to where they were.
TEST(Heap, ManyVariablesAcrossBlocksAreFoundUntilDeleted) {
  const auto before = Runtime::instance().counts();
  Var v = Var::int32(7);
  constexpr int kMany = 20000;
  std::vector<vyr_heap_variable*> made;
  for (int i = 0; i < kMany; ++i) {
    vyr_heap_variable* hv = VYR_HeapVarNew(VYR_TYP_PTR, v.get(), 1, 0);
    ASSERT_NE(hv, nullptr);
    made.push_back(hv);
  }
  EXPECT_EQ(Runtime::instance().counts().heapVariables, before.heapVariables + kMany);
  std::set<VYR_HVID> gone;
  // Everything but every 1000th first, last made first.
  for (int i = kMany - 1; i >= 0; --i) {
    if (i % 1000 == 0) continue;
    gone.insert(made[i]->hash_id);
    VYR_HeapVarDelete(made[i]->hash_id, 0, 0);
  }
  for (int i = 0; i < kMany; ++i) {
    if (i % 1000 == 0) {
      EXPECT_EQ(VYR_HeapVarHashFind(made[i]->hash_id), made[i]);
      EXPECT_EQ(made[i]->var.value.l, 7);
    }
  }
  for (VYR_HVID id : gone) ASSERT_EQ(VYR_HeapVarHashFind(id), nullptr) << id;
  VYR_HeapVarDelete(*gone.begin(), 0, 0);  // deleting again does nothing
  EXPECT_EQ(Runtime::instance().counts().heapVariables, before.heapVariables + kMany / 1000);

  for (int i = 0; i < 5000; ++i) {
    vyr_heap_variable* hv = VYR_HeapVarNew(VYR_TYP_PTR, v.get(), 1, 0);
    ASSERT_NE(hv, nullptr);
    EXPECT_EQ(gone.count(hv->hash_id), 0u) << "id reused: " << hv->hash_id;
    VYR_HeapVarDelete(hv->hash_id, 0, 0);
  }
  for (int i = 0; i < kMany; i += 1000) VYR_HeapVarDelete(made[i]->hash_id, 0, 0);
  EXPECT_EQ(Runtime::instance().counts(), before);
}

TEST(Heap, FreeingAPointerLeavesTheHeapVariableItNames) {
  Var inner = Var::str("kept");
  vyr_heap_variable* target = VYR_HeapVarNew(VYR_TYP_PTR, inner.get(), 1, 0);
  Var ref = Var::heapRef(target->hash_id);
  vyr_heap_variable* holder = VYR_HeapVarNew(VYR_TYP_PTR, ref.get(), 1, 0);
  ref = Var();
  VYR_HeapVarDelete(holder->hash_id, 0, 0);
  ASSERT_EQ(VYR_HeapVarHashFind(target->hash_id), target);
  EXPECT_STREQ(target->var.value.str.text, "kept");
  VYR_HeapVarDelete(target->hash_id, 0, 0);
}

}  // namespace
