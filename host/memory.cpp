// The memory of variables: one allocation per block (see memory.hpp).
#include "memory.hpp"

#include <algorithm>
#include <cstdlib>

#if VYR_HOST_MIMALLOC
#include <mimalloc.h>
#endif

namespace vyrhost::detail {

void* allocBlock(size_t bytes, bool zero) noexcept {
  const size_t n = std::max<size_t>(bytes, 1);
#if VYR_HOST_MIMALLOC
  return zero ? mi_zalloc(n) : mi_malloc(n);
#else
  return zero ? std::calloc(1, n) : std::malloc(n);
#endif
}

void freeBlock(void* p) noexcept {
#if VYR_HOST_MIMALLOC
  mi_free(p);
#else
  std::free(p);
#endif
}

}  // namespace vyrhost::detail
