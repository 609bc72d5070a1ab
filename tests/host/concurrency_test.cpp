// The runtime's promises to threads, no more than the interpreter's: string
// stores, heap look-ups and identifier hashing from any thread at any time;
// the other operations from one thread at a time, which a module ensures
// with its own mutex (two threads inside them at once end the process).
// Run under TSan in CI, which also reports two such calls that nothing
// orders.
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

// Makes, fills and frees what a module's worker makes, holding `mu` around
// the runtime's calls as the module holds its mutex.
void makeUnder(std::mutex* mu, std::atomic<bool>& stop, std::atomic<VYR_HVID>& recent,
               std::atomic<int>& failures) {
  VYR_STRUCT_TAG_DEF tags[] = {{"V", nullptr, reinterpret_cast<void*>(VYR_TYP_DOUBLE), 0},
                               {"N", nullptr, reinterpret_cast<void*>(VYR_TYP_STRING), 0},
                               {nullptr, nullptr, nullptr, 0}};
  while (!stop.load()) {
    std::unique_lock<std::mutex> lock;
    if (mu != nullptr) lock = std::unique_lock<std::mutex>(*mu);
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
}

TEST(Concurrency, ThreadSafeOperationsRunBesideSerialisedVariableMaking) {
  const auto before = Runtime::instance().counts();
  constexpr int kReaders = 4;
  constexpr int kRounds = 2000;

  Var stable = Var::int32(4242);
  vyr_heap_variable* shared = VYR_HeapVarNew(VYR_TYP_PTR, stable.get(), 1, 0);
  ASSERT_NE(shared, nullptr);
  const VYR_HVID sharedId = shared->hash_id;
  std::vector<VYR_IDENT*> idents;
  for (int k = 0; k < 8; ++k)
    idents.push_back(VYR_StructTagIdentHash(("TAG_" + std::to_string(k)).c_str(), 0));

  std::mutex moduleMutex;  // the module's own mutex, shared by both makers
  std::atomic<bool> stop{false};
  // The last id a maker made (its variable may already be gone): readers
  // look it up while the makers' deletions go on.
  std::atomic<VYR_HVID> recent{0};
  std::atomic<int> failures{0};
  std::thread maker1(makeUnder, &moduleMutex, std::ref(stop), std::ref(recent), std::ref(failures));
  std::thread maker2(makeUnder, &moduleMutex, std::ref(stop), std::ref(recent), std::ref(failures));

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::vector<VYR_STRING_DESC> descs(kRounds);
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = "worker " + std::to_string(r) + " round " + std::to_string(i);
        VYR_StrStore(&descs[static_cast<size_t>(i)], text.c_str());
        if (text != descs[static_cast<size_t>(i)].text) failures.fetch_add(1);
        vyr_heap_variable* hv = VYR_HeapVarHashFind(sharedId);
        if (hv == nullptr || hv->var.value.l != 4242) failures.fetch_add(1);
        (void)VYR_HeapVarHashFind(recent.load() + static_cast<VYR_HVID>(i % 3));
        const int k = (i + r) % 8;
        if (VYR_StructTagIdentHash(("TAG_" + std::to_string(k)).c_str(), 0) != idents[k]) {
          failures.fetch_add(1);
        }
        // New names are interned concurrently too.
        VYR_StructTagIdentHash(("NEW_" + std::to_string(r) + "_" + std::to_string(i % 50)).c_str(),
                               0);
      }
      // Texts are freed by the interpreter's thread (VYR_StrDelete is not one
      // of the three): under the makers' mutex here.
      std::lock_guard lock(moduleMutex);
      for (auto& d : descs) VYR_StrDelete(&d, 1);
    });
  }
  for (auto& t : readers) t.join();
  stop.store(true);
  maker1.join();
  maker2.join();

  EXPECT_EQ(failures.load(), 0);
  VYR_HeapVarDelete(sharedId, 0, 0);
  EXPECT_EQ(Runtime::instance().counts(), before);
}

// Two threads making variables with nothing to serialise them: the runtime
// takes no lock there, as the interpreter takes none, and ends the process
// naming both operations (ThreadSanitizer reports the unordered calls first
// in its builds).
TEST(ConcurrencyDeathTest, UnserialisedVariableMakingEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::atomic<bool> stop{false};
        std::atomic<VYR_HVID> recent{0};
        std::atomic<int> failures{0};
        std::thread a(makeUnder, nullptr, std::ref(stop), std::ref(recent), std::ref(failures));
        std::thread b(makeUnder, nullptr, std::ref(stop), std::ref(recent), std::ref(failures));
        std::this_thread::sleep_for(std::chrono::seconds(20));
        stop.store(true);
        a.join();
        b.join();
      },
      "VYR_[A-Za-z]+ entered on thread [0-9]+ while VYR_[A-Za-z]+ runs on thread|"
      "VYR_[A-Za-z]+ runs on thread [0-9]+ while another thread entered|data race");
}

}  // namespace
