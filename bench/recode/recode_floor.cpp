// The baseline of the recode benchmark, the plain block loop: reads
// "recinput" in the current directory a block at a time (128 KiB, or the
// KiB given as second argument), looks every byte up in the table of
// "recode.txt" and writes the block to the file named by the first argument.
// Built twice: recode_floor recodes each block on the one thread;
// recode_floor_parallel (RECODE_FLOOR_PARALLEL) splits each block's lookups
// over the OpenMP threads, one parallel region per block, to measure whether
// spreading the recoding over the processors pays.
//
// Exit status 0, or 1 on any error.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#ifdef RECODE_FLOOR_PARALLEL
#include <omp.h>
#endif

namespace {

void recodeBlock(unsigned char* p, long n, const unsigned char* lut) {
#ifdef RECODE_FLOOR_PARALLEL
#pragma omp parallel
  {
    const long threads = omp_get_num_threads();
    const long t = omp_get_thread_num();
    const long begin = n * t / threads;
    const long end = n * (t + 1) / threads;
    for (long i = begin; i < end; ++i) p[i] = lut[p[i]];
  }
#else
  for (long i = 0; i < n; ++i) p[i] = lut[p[i]];
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  const long blockBytes = (argc > 2 ? std::atol(argv[2]) : 128) * 1024;
  if (blockBytes <= 0) return 1;

  unsigned char lut[256];
  for (int v = 0; v < 256; ++v) lut[v] = static_cast<unsigned char>(v);
  std::FILE* table = std::fopen("recode.txt", "r");
  if (table == nullptr) return 1;
  long oldCode = 0;
  long newCode = 0;
  while (std::fscanf(table, "%ld %ld", &oldCode, &newCode) == 2)
    if (oldCode >= 0 && oldCode <= 255) lut[oldCode] = static_cast<unsigned char>(newCode & 0xff);
  std::fclose(table);

  const int in = ::open("recinput", O_RDONLY);
  const int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) return 1;
  std::vector<unsigned char> block(static_cast<std::size_t>(blockBytes));
  for (;;) {
    const ssize_t got = ::read(in, block.data(), block.size());
    if (got < 0) return 1;
    if (got == 0) break;
    recodeBlock(block.data(), got, lut);
    if (::write(out, block.data(), static_cast<std::size_t>(got)) != got) return 1;
  }
  return ::close(out) == 0 && ::close(in) == 0 ? 0 : 1;
}
