// String stores, heap look-ups and identifier hashing from several threads at
// once, while another thread makes and deletes variables under a mutex, as
// the module's workers do. Run under TSan in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyr_runtime.hpp"

namespace {

using vyrhost::Runtime;
using vyrhost::Var;

TEST(Concurrency, LockFreeOperationsRunBesideVariableMaking) {
  const auto before = Runtime::instance().counts();
  constexpr int kReaders = 4;
  constexpr int kRounds = 2000;

  Var stable = Var::int32(4242);
  vyr_heap_variable* shared = VYR_HeapVarNew(VYR_TYP_PTR, stable.get(), 1, 0);
  ASSERT_NE(shared, nullptr);
  const VYR_HVID sharedId = shared->hash_id;
  std::vector<VYR_IDENT*> idents;
  for (int k = 0; k < 8; ++k) idents.push_back(VYR_StructTagIdentHash(("TAG_" + std::to_string(k)).c_str(), 0));

  std::mutex moduleMutex;  // the module's own mutex
  std::atomic<bool> stop{false};
  // The last id the maker made (its variable may already be gone): readers
  // look it up while the maker's deletions empty blocks of the registry.
  std::atomic<VYR_HVID> recent{0};
  std::atomic<int> failures{0};

  std::thread maker([&] {
    VYR_STRUCT_TAG_DEF tags[] = {{"V", nullptr, reinterpret_cast<void*>(VYR_TYP_DOUBLE), 0},
                                 {"N", nullptr, reinterpret_cast<void*>(VYR_TYP_STRING), 0},
                                 {nullptr, nullptr, nullptr, 0}};
    while (!stop.load()) {
      std::lock_guard lock(moduleMutex);
      VYR_VARIABLE* v = nullptr;
      VYR_MakeTempVector(VYR_TYP_LONG, 64, 2, &v);
      vyr_heap_variable* hv = VYR_HeapVarNew(VYR_TYP_PTR, v, 1, 0);
      VYR_Deltmp(v);
      VYR_StructDefPtr def = VYR_MakeStruct(nullptr, tags);
      VYR_VARIABLE* s = nullptr;
      VYR_MakeTempStructVector(def, 4, &s, 1);
      VYR_VARIABLE* scratch = nullptr;
      VYR_GetScratch(&scratch, 16, 8);
      if (hv == nullptr || s == nullptr || scratch == nullptr) failures.fetch_add(1);
      if (hv != nullptr) recent.store(hv->hash_id);
      VYR_Deltmp(s);
      VYR_Deltmp(scratch);
      if (hv != nullptr) VYR_HeapVarDelete(hv->hash_id, 0, 0);
    }
  });

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      VYR_STRING_DESC desc{};
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = "worker " + std::to_string(r) + " round " + std::to_string(i);
        VYR_StrStore(&desc, text.c_str());
        if (text != desc.text) failures.fetch_add(1);
        VYR_StrDelete(&desc, 1);
        vyr_heap_variable* hv = VYR_HeapVarHashFind(sharedId);
        if (hv == nullptr || hv->var.value.l != 4242) failures.fetch_add(1);
        (void)VYR_HeapVarHashFind(recent.load() + static_cast<VYR_HVID>(i % 3));
        const int k = (i + r) % 8;
        if (VYR_StructTagIdentHash(("TAG_" + std::to_string(k)).c_str(), 0) != idents[k]) {
          failures.fetch_add(1);
        }
        // New names are interned concurrently too.
        VYR_StructTagIdentHash(("NEW_" + std::to_string(r) + "_" + std::to_string(i % 50)).c_str(), 0);
      }
    });
  }
  for (auto& t : readers) t.join();
  stop.store(true);
  maker.join();

  EXPECT_EQ(failures.load(), 0);
  VYR_HeapVarDelete(sharedId, 0, 0);
  EXPECT_EQ(Runtime::instance().counts(), before);
}

}  // namespace
