// The host runtime's per-call costs, as the shapefile module's workers pay
// them, each next to a baseline doing plain malloc/free of the same sizes (or
// an unlocked hash lookup) so that run.sh can report ratios taken within one
// run. Every case works in batches of kBatch live objects, as a reader keeps
// many results alive at once, and runs on 1 and 8 threads. The operations the
// interpreter does not lock are called under one mutex, as the module's
// workers call them under its mutex (the runtime aborts otherwise); the
// string store and the heap look-up are called without it.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "vyr_host.h"
#include "vyr_runtime.hpp"

namespace {

constexpr int kBatch = 256;
std::mutex gModule;                                 // the module-wide mutex of a module's workers
constexpr VYR_MEMINT kVertices = 40;                // doubles per geometry vector
const char kText[] = "Attribute text of a record";  // 26 characters

// Sizes the runtime allocates for the same work: a variable record, an array
// block (padded descriptor + data) and a heap record.
constexpr size_t kArrayHeader = (sizeof(VYR_ARRAY_DESC) + 15) / 16 * 16;
constexpr size_t kRecord = sizeof(VYR_VARIABLE);
constexpr size_t kHeapRecord = sizeof(vyr_heap_variable) + sizeof(void*);

VYR_StructDefPtr attributeStruct() {
  static VYR_StructDefPtr sdef = [] {
    static VYR_STRUCT_TAG_DEF tags[] = {
        {"NAME", nullptr, reinterpret_cast<void*>(VYR_TYP_STRING), 0},
        {"POP", nullptr, reinterpret_cast<void*>(VYR_TYP_LONG), 0},
        {"AREA", nullptr, reinterpret_cast<void*>(VYR_TYP_DOUBLE), 0},
        {"CODE", nullptr, reinterpret_cast<void*>(VYR_TYP_STRING), 0},
        {nullptr, nullptr, nullptr, 0}};
    return VYR_MakeStructInternal("BENCH_HOST_ATTRIBUTE", 0, tags, 0);
  }();
  return sdef;
}

// ---- string store ----

void BM_StrMalloc(benchmark::State& state) {
  std::array<char*, kBatch> p{};
  for (auto _ : state) {
    for (auto& q : p) {
      q = static_cast<char*>(std::malloc(sizeof kText));
      std::memcpy(q, kText, sizeof kText);
    }
    benchmark::DoNotOptimize(p.data());
    for (auto& q : p) std::free(q);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_StrStore(benchmark::State& state) {
  std::array<VYR_STRING_DESC, kBatch> d{};
  for (auto _ : state) {
    for (auto& s : d) VYR_StrStore(&s, kText);
    benchmark::DoNotOptimize(d.data());
    std::lock_guard lock(gModule);
    VYR_StrDelete(d.data(), kBatch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- a geometry vector as a heap variable ----

void BM_TempHeapMalloc(benchmark::State& state) {
  struct Made {
    void* rec;
    void* arr;
    void* hv;
  };
  std::array<Made, kBatch> m{};
  for (auto _ : state) {
    for (auto& x : m) {
      x.rec = std::calloc(1, kRecord);
      x.arr = std::malloc(kArrayHeader + kVertices * sizeof(double));
      x.hv = std::calloc(1, kHeapRecord);
    }
    benchmark::DoNotOptimize(m.data());
    for (auto& x : m) {
      std::free(x.rec);
      std::free(x.arr);
      std::free(x.hv);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_TempHeap(benchmark::State& state) {
  std::array<VYR_HVID, kBatch> ids{};
  for (auto _ : state) {
    {
      // One hold of the mutex per batch, as the module's readers hold it.
      std::lock_guard lock(gModule);
      for (auto& id : ids) {
        VYR_VARIABLE* tmp = nullptr;
        VYR_MakeTempVector(VYR_TYP_DOUBLE, kVertices, 1, &tmp);
        vyr_heap_variable* hv = VYR_HeapVarNew(VYR_TYP_PTR, tmp, 1, 0);
        VYR_Deltmp(tmp);
        id = hv->hash_id;
      }
    }
    benchmark::DoNotOptimize(ids.data());
    std::lock_guard lock(gModule);
    for (auto id : ids) VYR_HeapVarDelete(id, 1, 0);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- many geometry vectors alive at once, as a large read leaves them ----

// Each thread makes kBulk vectors (filling their data, as a reader does),
// keeps them all, then deletes them all; the time covers both. "Cold" runs
// once in a fresh process (run.sh starts one per case), so every page is
// touched for the first time; "Warm" repeats after an untimed round, so
// what the round freed may be reused (the runtime keeps only a few empty
// chunks mapped and returns the rest to the system, malloc keeps it all).
constexpr int kBulk = 1 << 17;

template <bool kHost>
void bulkRound(std::vector<void*>& made) {
  constexpr size_t kData = kVertices * sizeof(double);
  made.resize(kHost ? kBulk : 3 * kBulk);
  for (int i = 0; i < kBulk; ++i) {
    if constexpr (kHost) {
      VYR_VARIABLE* tmp = nullptr;
      vyr_heap_variable* hv = nullptr;
      char* data = nullptr;
      {
        std::lock_guard lock(gModule);
        data = VYR_MakeTempVector(VYR_TYP_DOUBLE, kVertices, 1, &tmp);
        hv = VYR_HeapVarNew(VYR_TYP_PTR, tmp, 1, 0);
        VYR_Deltmp(tmp);
      }
      std::memset(hv->var.value.arr->data, 1, kData);
      (void)data;
      made[i] = hv;
    } else {
      made[3 * i] = std::calloc(1, kRecord);
      char* arr = static_cast<char*>(std::malloc(kArrayHeader + kData));
      std::memset(arr, 0, kArrayHeader);
      std::memset(arr + kArrayHeader, 1, kData);
      made[3 * i + 1] = arr;
      made[3 * i + 2] = std::calloc(1, kHeapRecord);
    }
  }
  benchmark::DoNotOptimize(made.data());
  if constexpr (kHost) {
    std::lock_guard lock(gModule);
    for (void* hv : made) VYR_HeapVarDelete(static_cast<vyr_heap_variable*>(hv)->hash_id, 1, 0);
  } else {
    for (void* p : made) std::free(p);
  }
}

template <bool kHost>
void BM_Bulk(benchmark::State& state) {
  std::vector<void*> made;
  if (state.range(0) == 1) bulkRound<kHost>(made);  // warm: one round first
  for (auto _ : state) bulkRound<kHost>(made);
  state.SetItemsProcessed(state.iterations() * kBulk);
}
void BM_BulkMalloc(benchmark::State& state) { BM_Bulk<false>(state); }
void BM_BulkHost(benchmark::State& state) { BM_Bulk<true>(state); }

// ---- an attribute record as a temporary structure vector ----

void BM_TempStructMalloc(benchmark::State& state) {
  const size_t bytes =
      kArrayHeader + static_cast<size_t>(vyrhost::describeStruct(attributeStruct()).size);
  std::array<std::pair<void*, void*>, kBatch> m{};
  for (auto _ : state) {
    for (auto& [rec, arr] : m) {
      rec = std::calloc(1, kRecord);
      arr = std::calloc(1, bytes);
    }
    benchmark::DoNotOptimize(m.data());
    for (auto& [rec, arr] : m) {
      std::free(rec);
      std::free(arr);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_TempStruct(benchmark::State& state) {
  VYR_StructDefPtr sdef = attributeStruct();
  std::array<VYR_VARIABLE*, kBatch> t{};
  for (auto _ : state) {
    std::lock_guard lock(gModule);
    for (auto& v : t) VYR_MakeTempStructVector(sdef, 1, &v, 1);
    benchmark::DoNotOptimize(t.data());
    for (auto* v : t) VYR_Deltmp(v);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- heap lookup ----

// kBatch heap variables per thread, looked up again and again.
void BM_HashFindMap(benchmark::State& state) {
  std::unordered_map<VYR_HVID, int> map;
  for (VYR_HVID id = 1; id <= kBatch; ++id) map.emplace(id * 7919, 0);
  for (auto _ : state) {
    for (VYR_HVID id = 1; id <= kBatch; ++id) benchmark::DoNotOptimize(map.find(id * 7919));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_HashFind(benchmark::State& state) {
  std::vector<VYR_HVID> ids;
  {
    std::lock_guard lock(gModule);
    for (int i = 0; i < kBatch; ++i) {
      VYR_VARIABLE one{};
      one.type = VYR_TYP_LONG;
      ids.push_back(VYR_HeapVarNew(VYR_TYP_PTR, &one, 1, 0)->hash_id);
    }
  }
  for (auto _ : state) {
    for (auto id : ids) benchmark::DoNotOptimize(VYR_HeapVarHashFind(id));
  }
  std::lock_guard lock(gModule);
  for (auto id : ids) VYR_HeapVarDelete(id, 1, 0);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

#define HOST_BENCH(fn) BENCHMARK(fn)->Threads(1)->Threads(8)->UseRealTime()
HOST_BENCH(BM_StrMalloc);
HOST_BENCH(BM_StrStore);
HOST_BENCH(BM_TempHeapMalloc);
HOST_BENCH(BM_TempHeap);
HOST_BENCH(BM_TempStructMalloc);
HOST_BENCH(BM_TempStruct);
HOST_BENCH(BM_HashFindMap);
HOST_BENCH(BM_HashFind);
// Arg 0: cold (one round, meant for a fresh process), 1: warm.
BENCHMARK(BM_BulkMalloc)->Arg(0)->Iterations(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BulkHost)->Arg(0)->Iterations(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BulkMalloc)->Arg(1)->Iterations(4)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BulkHost)->Arg(1)->Iterations(4)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
