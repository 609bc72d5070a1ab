// Global memory benchmarks. Every figure is read as a ratio against a
// baseline measured in the same run: memcpy of the same bytes for steady
// state writes and reads, a plain shm_open + mmap peer for the cold paths.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ShmName.h"
#include "vyr_gmem.h"

namespace {

// Data size in bytes for the map and unmap cases; both peers of those cases add 640 bytes to it,
// giving 4736.
constexpr std::int64_t kSmall = 4096;
// 1 MiB, or 131072 doubles, for the first-touch cases: at 4 KiB a page that is 256 pages of data,
// enough for faults to dominate the copy.
constexpr std::int64_t kCold = 1 << 20;

// The process id keeps concurrent runs from meeting in one segment, and the size keeps the cases
// of one benchmark apart: Name("write", 4096) in process 77 gives bench_write_77_4096.
std::string Name(const char* what, std::int64_t size) {
  return "bench_" + std::string(what) + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(size);
}

// A failure is recorded in the state but the caller carries on. When that happens before the
// timing loop, the loop then makes no iterations.
void Check(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError(VYR_GMEM_GetLastError());
}

// A double array of `bytes` bytes (at least one element).
struct DoubleArray {
  // The division truncates while byteSize takes `bytes` as given, so the two agree only for
  // multiples of 8: 4096 gives 512 elements.
  explicit DoubleArray(std::int64_t bytes) : values(static_cast<std::size_t>(bytes / 8), 1.25) {
    var.type = VYR_TYP_DOUBLE;
    var.flags = VYR_VFLAG_ARRAY;
    desc.eltSize = 8;
    desc.count = static_cast<VYR_MEMINT>(values.size());
    desc.byteSize = bytes;
    desc.data = reinterpret_cast<char*>(values.data());
    desc.nDims = 1;
    desc.dims[0] = desc.count;
    // var points at this object's own desc, and desc at the vector's buffer. A copied DoubleArray
    // would still point into the original, so pass it by address and keep it alive during the
    // calls.
    var.value.arr = &desc;
  }
  std::vector<double> values;
  VYR_ARRAY_DESC desc{};
  VYR_VARIABLE var{};
};

// A mapped segment for the length of one benchmark, destroyed afterwards.
struct Mapped {
  Mapped(std::string n, std::uint64_t size, benchmark::State& state) : name(std::move(n)) {
    // The parameter n has been moved from by now, so the call must use the member.
    Check(VYR_GMEM_MapSegment(name.c_str(), size, 0, 0) == 0, state);
  }
  ~Mapped() { VYR_GMEM_UnmapSegment(name.c_str(), 1); }
  std::string name;
};

void BM_Memcpy(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  // Filling both vectors touches their pages before timing starts, which leaves only the steady
  // state copy in the loop.
  std::vector<char> src(bytes, 1), dst(bytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    // Nothing reads dst, so without this and the clobber below the compiler could drop the copy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_WriteVar(benchmark::State& state) {
  DoubleArray a(state.range(0));
  Mapped seg(Name("write", state.range(0)), static_cast<std::uint64_t>(state.range(0)), state);
  for (auto _ : state) {
    if (VYR_GMEM_WriteVar(seg.name.c_str(), &a.var, 0, 0, nullptr) != 0) {
      state.SkipWithError(VYR_GMEM_GetLastError());
      // SkipWithError does not leave the loop by itself.
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Shared body of the two read benchmarks. It maps and fills a segment once, then times repeated
// reads of it; noCopy is passed on to the library and also picks a separate segment name.
void ReadLoop(benchmark::State& state, int noCopy) {
  DoubleArray a(state.range(0));
  Mapped seg(Name(noCopy ? "readnc" : "read", state.range(0)),
             static_cast<std::uint64_t>(state.range(0)), state);
  Check(VYR_GMEM_WriteVar(seg.name.c_str(), &a.var, 0, 0, nullptr) == 0, state);
  VYR_GMEM_ERROR_STATE st{};
  VYR_GMEM_ReadVar(seg.name.c_str(), noCopy, &st);  // the local buffer grows once
  for (auto _ : state) {
    VYR_VARIABLE* v = VYR_GMEM_ReadVar(seg.name.c_str(), noCopy, &st);
    if (!v) {
      state.SkipWithError(VYR_GMEM_GetLastError());
      break;
    }
    // Only the data pointer is consumed. The loop does not walk the elements itself, so that cost
    // is in neither read figure.
    benchmark::DoNotOptimize(v->value.arr->data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_ReadVarCopy(benchmark::State& state) { ReadLoop(state, 0); }
void BM_ReadVarNoCopy(benchmark::State& state) { ReadLoop(state, 1); }

void BM_ScalarWriteRead(benchmark::State& state) {
  Mapped seg(Name("scalar", 8), 8, state);
  VYR_VARIABLE v{};
  v.type = VYR_TYP_LONG;
  VYR_GMEM_ERROR_STATE st{};
  for (auto _ : state) {
    // Each pass stores a new value, starting at 1. One iteration is a write plus a read, and the
    // figure is the time of the pair.
    ++v.value.l;
    VYR_GMEM_WriteVar(seg.name.c_str(), &v, 0, 0, &st);
    VYR_VARIABLE* r = VYR_GMEM_ReadVar(seg.name.c_str(), 0, &st);
    benchmark::DoNotOptimize(r->value.l);
  }
}

// Map and unmap (destroying) a new segment of 4 KiB of data.
void BM_MapUnmap(benchmark::State& state) {
  const std::string name = Name("map", kSmall);
  for (auto _ : state) {
    // The unmap runs only if the map succeeded. Its destroy flag lets the next pass create the
    // same name afresh.
    if (VYR_GMEM_MapSegment(name.c_str(), kSmall, 0, 0) != 0 ||
        VYR_GMEM_UnmapSegment(name.c_str(), 1) != 0) {
      state.SkipWithError(VYR_GMEM_GetLastError());
      break;
    }
  }
}

// The peer: create, size, map, unmap and unlink a shared-memory object of
// the same mapped size.
void BM_PeerMapUnmap(benchmark::State& state) {
  const std::string object = "/bench_peer_map_" + std::to_string(::getpid());
  const std::size_t size = kSmall + 640;
  for (auto _ : state) {
    // O_EXCL refuses an existing object, so every pass depends on the unlink that ended the pass
    // before.
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    // A new object has length zero, and touching a mapping beyond the object's end raises SIGBUS,
    // so it is sized before it is mapped.
    if (fd < 0 || ::ftruncate(fd, size) != 0) {
      state.SkipWithError("shm_open");
      break;
    }
    // Mapping alone faults in no page here. The mapping also stays valid after the descriptor is
    // closed.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    benchmark::DoNotOptimize(p);
    ::munmap(p, size);
    ::shm_unlink(object.c_str());
  }
}

// The same peer touching the first page, as mapping a segment must (it
// stamps the slot header): the page fault that separates the two.
void BM_PeerMapTouchUnmap(benchmark::State& state) {
  const std::string object = "/bench_peer_touch_" + std::to_string(::getpid());
  const std::size_t size = kSmall + 640;
  for (auto _ : state) {
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::ftruncate(fd, size) != 0) {
      state.SkipWithError("shm_open");
      break;
    }
    auto* p = static_cast<volatile char*>(
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    // The volatile store cannot be optimised away, and one byte is enough to fault in the whole
    // first page.
    p[8] = 1;
    ::munmap(const_cast<char*>(p), size);
    ::shm_unlink(object.c_str());
  }
}

// The first write into a new segment: page-fault bound.
void BM_FirstWrite(benchmark::State& state) {
  DoubleArray a(kCold);
  const std::string name = Name("first", kCold);
  for (auto _ : state) {
    state.PauseTiming();
    Check(VYR_GMEM_MapSegment(name.c_str(), kCold, 0, 0) == 0, state);
    state.ResumeTiming();
    // The only timed call. Destroying the segment afterwards, with the clock stopped, gives the
    // next pass untouched pages again.
    VYR_GMEM_WriteVar(name.c_str(), &a.var, 0, 0, nullptr);
    state.PauseTiming();
    VYR_GMEM_UnmapSegment(name.c_str(), 1);
    state.ResumeTiming();
  }
}

void BM_PeerFirstWrite(benchmark::State& state) {
  std::vector<char> src(kCold, 1);
  const std::string object = "/bench_peer_first_" + std::to_string(::getpid());
  const std::size_t size = kCold + 640;
  for (auto _ : state) {
    state.PauseTiming();
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::ftruncate(fd, size) != 0) state.SkipWithError("shm_open");
    auto* p = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    state.ResumeTiming();
    // The data starts at offset 624 and ends 16 bytes before the end of the mapping (624 + 1048576
    // = 1049200 of 1049216). This copy is the first touch of those pages.
    std::memcpy(p + 624, src.data(), kCold);
    benchmark::ClobberMemory();
    state.PauseTiming();
    ::munmap(p, size);
    ::shm_unlink(object.c_str());
    state.ResumeTiming();
  }
}

// The first read through a new mapping of a written segment.
void BM_FirstRead(benchmark::State& state) {
  DoubleArray a(kCold);
  const std::string name = Name("firstread", kCold);
  Check(VYR_GMEM_MapSegment(name.c_str(), kCold, 0, 0) == 0, state);
  Check(VYR_GMEM_WriteVar(name.c_str(), &a.var, 0, 0, nullptr) == 0, state);
  // Unmapped with 0, not 1: the loop maps the same name again and expects the written variable to
  // be there.
  VYR_GMEM_UnmapSegment(name.c_str(), 0);
  for (auto _ : state) {
    state.PauseTiming();
    Check(VYR_GMEM_MapSegment(name.c_str(), kCold, 0, 0) == 0, state);
    state.ResumeTiming();
    VYR_GMEM_ERROR_STATE st{};
    VYR_VARIABLE* v = VYR_GMEM_ReadVar(name.c_str(), 0, &st);
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    VYR_GMEM_UnmapSegment(name.c_str(), 0);
    state.ResumeTiming();
  }
  // The loop leaves the segment unmapped but not destroyed, so it is mapped once more just to be
  // removed.
  VYR_GMEM_MapSegment(name.c_str(), kCold, 0, 0);
  VYR_GMEM_UnmapSegment(name.c_str(), 1);
}

void BM_PeerFirstRead(benchmark::State& state) {
  const std::string object = "/bench_peer_read_" + std::to_string(::getpid());
  const std::size_t size = kCold + 640;
  int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0 || ::ftruncate(fd, size) != 0) state.SkipWithError("shm_open");
  {
    auto* p = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    // Writing here allocates the object's pages, which outlive this mapping. The timed faults
    // below then only map existing pages and need not zero new ones.
    std::memset(p + 624, 1, kCold);
    ::munmap(p, size);
  }
  // Zero-filled up front, so the destination adds no first-touch faults to the timed copy.
  std::vector<char> dst(kCold);
  for (auto _ : state) {
    state.PauseTiming();
    // The descriptor stays open across the loop because each pass needs a new mapping of the same
    // object.
    auto* p = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    state.ResumeTiming();
    std::memcpy(dst.data(), p + 624, kCold);
    benchmark::ClobberMemory();
    state.PauseTiming();
    ::munmap(p, size);
    state.ResumeTiming();
  }
  ::close(fd);
  ::shm_unlink(object.c_str());
}

// One element, a page, 1 MiB and 64 MiB. All are multiples of 8, as DoubleArray needs.
void Sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t s :
       {std::int64_t(8), std::int64_t(4096), std::int64_t(1) << 20, std::int64_t(64) << 20})
    b->Arg(s);
}

BENCHMARK(BM_Memcpy)->Apply(Sizes);
BENCHMARK(BM_WriteVar)->Apply(Sizes);
BENCHMARK(BM_ReadVarCopy)->Apply(Sizes);
BENCHMARK(BM_ReadVarNoCopy)->Apply(Sizes);
BENCHMARK(BM_ScalarWriteRead);
BENCHMARK(BM_PeerMapUnmap);
BENCHMARK(BM_PeerMapTouchUnmap);
BENCHMARK(BM_MapUnmap);
BENCHMARK(BM_PeerFirstWrite);
BENCHMARK(BM_FirstWrite);
BENCHMARK(BM_PeerFirstRead);
BENCHMARK(BM_FirstRead);

}  // namespace

int main(int argc, char** argv) {
  // The library is set up before any benchmark runs and released after the last, when every Mapped
  // has already gone out of scope.
  if (VYR_GMEM_Initialize(nullptr) != 0) {
    std::fprintf(stderr, "bench_gmem: %s", VYR_GMEM_GetLastError());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  VYR_GMEM_Release();
  return 0;
}
