// Where does a parallel region per row start to pay? Recodes one row of a
// given width in place, either on the calling thread or in a parallel region
// that splits the row contiguously over the team, and reports the time per
// row. Rows narrower than the crossover are recoded on the calling thread by
// recode; the row loop is the same one-word-per-eight-pixels loop it uses.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void recodeRange(unsigned char* p, std::int64_t n, const unsigned char* lut) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    std::uint64_t out = 0;
    for (int b = 0; b < 8; ++b) out |= std::uint64_t{lut[(w >> (8 * b)) & 0xff]} << (8 * b);
    std::memcpy(p + i, &out, 8);
  }
  for (; i < n; ++i) p[i] = lut[p[i]];
}

struct Row {
  explicit Row(std::int64_t n) : pixels(static_cast<std::size_t>(n)) {
    for (int v = 0; v < 256; ++v) lut[v] = static_cast<unsigned char>(255 - v);
    for (std::size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  }
  std::vector<unsigned char> pixels;
  unsigned char lut[256];
};

void BM_RowSerial(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Row row(n);
  for (auto _ : state) {
    recodeRange(row.pixels.data(), n, row.lut);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_RowParallel(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  Row row(n);
  unsigned char* p = row.pixels.data();
  const unsigned char* lut = row.lut;
  for (auto _ : state) {
#pragma omp parallel num_threads(threads)
    {
      const std::int64_t team = omp_get_num_threads();
      const std::int64_t t = omp_get_thread_num();
      const std::int64_t q = n / team;
      const std::int64_t r = n % team;
      const std::int64_t size = t < r ? q + 1 : q;
      const std::int64_t start = t < r ? t * (q + 1) : r + t * q;
      recodeRange(p + start, size, lut);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
}

constexpr std::int64_t kWidths[] = {1 << 12, 1 << 14, 1 << 16, 1 << 18, 1 << 20, 1 << 22,
                                    12800000};

void serialArgs(benchmark::internal::Benchmark* b) {
  for (auto w : kWidths) b->Arg(w);
}
void parallelArgs(benchmark::internal::Benchmark* b) {
  for (auto w : kWidths)
    for (int t : {2, 4, 8}) b->Args({w, t});
}

BENCHMARK(BM_RowSerial)->Apply(serialArgs)->UseRealTime();
BENCHMARK(BM_RowParallel)->Apply(parallelArgs)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
