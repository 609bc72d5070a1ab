// Runtime-owned texts of string descriptors.
//
// Every text the runtime stores in a VYR_STRING_DESC comes from here and is
// registered, so that it is counted and so that a text the runtime did not
// allocate (a module's literal, memory of another library) is never freed.
// Safe to call from any thread: the registry's shard locks are leaves.
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "flat_table.hpp"
#include "host_internal.hpp"
#include "memory.hpp"

namespace vyrhost::detail {
namespace {

// Owns every runtime-allocated text until it is released; any thread.
//
// A text is known by its address. Rather than one table entry per text, the
// registry keeps one entry per 4 KiB page of addresses holding a bit for
// every 8-byte granule of that page, set where a registered text starts.
// The allocator hands out neighbouring addresses to consecutive texts, so
// storing or releasing a text usually finds its page's entry where the
// previous call left it, in cache, however many texts are alive. Blocks
// (memory.hpp) are 8-byte aligned and never overlap, so each
// live text has a granule of its own; an address that is not 8-byte aligned
// is never one of ours. Pages are spread over sharded tables by their 64 MiB
// window (see shardOfAddress), each shard under its own leaf lock; the
// allocation and the copy happen before any lock is taken.
class StringRegistry {
 public:
  char* allocate(const char* text, size_t len) {
    char* p = static_cast<char*>(allocBlock(len + 1, false));
    if (p == nullptr) throw std::bad_alloc();
    if (address(p) % kGranule != 0) {
      // Not an address this registry can tell apart from its neighbours.
      freeBlock(p);
      throw std::bad_alloc();
    }
    std::memcpy(p, text, len);
    p[len] = '\0';
    auto& shard = live_.shardOfAddress(p);
    try {
      std::lock_guard lock(shard.mu);
      PageBits& page = shard.table.findOrInsert(pageOf(p));
      page.word(p) |= page.bit(p);
      ++shard.tally;
    } catch (...) {
      freeBlock(p);
      throw;
    }
    return p;
  }
  void release(char* p) noexcept {
    if (address(p) % kGranule != 0) return;  // not ours: leave it alone
    auto& shard = live_.shardOfAddress(p);
    {
      std::lock_guard lock(shard.mu);
      PageBits* page = shard.table.find(pageOf(p));
      if (page == nullptr || (page->word(p) & page->bit(p)) == 0) return;  // not ours
      page->word(p) &= ~page->bit(p);
      --shard.tally;
      if (page->empty()) shard.table.erase(pageOf(p), nullptr);
    }
    // Freed without a size, so not kept for reuse by size: the text is the
    // caller's to write, and a terminator it overwrote would make any size
    // read from the text larger than the block.
    freeBlock(p);
  }
  int64_t count() {
    int64_t n = 0;
    for (auto& shard : live_.shards()) {
      std::lock_guard lock(shard.mu);
      n += shard.tally;
    }
    return n;
  }

 private:
  static constexpr uintptr_t kPage = 4096;
  static constexpr uintptr_t kGranule = 8;
  static uintptr_t address(const char* p) { return reinterpret_cast<uintptr_t>(p); }
  // Never 0: no block lies in the first page.
  static uint64_t pageOf(const char* p) { return address(p) / kPage; }

  // The texts starting in one page: bit g of the bitmap for granule g.
  struct PageBits {
    std::array<uint64_t, kPage / kGranule / 64> bits{};
    static size_t granule(const char* p) { return address(p) % kPage / kGranule; }
    uint64_t& word(const char* p) { return bits[granule(p) / 64]; }
    static uint64_t bit(const char* p) { return uint64_t{1} << (granule(p) % 64); }
    bool empty() const {
      for (uint64_t w : bits) {
        if (w != 0) return false;
      }
      return true;
    }
  };
  ShardedTables<PageBits> live_;
};

StringRegistry& registry() {
  static Immortal<StringRegistry> r;
  return r.get();
}

}  // namespace

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

void storeString(VYR_STRING_DESC* desc, const char* text, size_t len) {
  // A descriptor's length is a signed 32-bit count; longer texts cannot be
  // described, so they are refused rather than cut short.
  if (len > static_cast<size_t>(INT32_MAX)) throw std::length_error("string too long");
  desc->kind = 0;
  std::memset(&desc->reserved, kGarbage, sizeof desc->reserved);  // the interpreter's bytes
  if (len == 0 || text == nullptr) {
    desc->length = 0;
    desc->text = nullptr;
    return;
  }
  desc->text = registry().allocate(text, len);
  desc->length = static_cast<int32_t>(len);
}

void clearStrings(VYR_STRING_DESC* desc, int64_t n) {
  if (desc == nullptr) return;
  for (int64_t i = 0; i < n; ++i) {
    if (desc[i].text != nullptr) registry().release(desc[i].text);
    desc[i].text = nullptr;
    desc[i].length = 0;
  }
}

int64_t liveStrings() { return registry().count(); }

}  // namespace vyrhost::detail

using namespace vyrhost::detail;

extern "C" void VYR_StrStore(VYR_STRING_DESC* s, const char* text) {
  if (s == nullptr) return;
  // The previous text is not freed: the caller clears the descriptor first
  // with VYR_StrDelete when it held one.
  storeString(s, text, text == nullptr ? 0 : std::strlen(text));
}

extern "C" void VYR_StrDelete(VYR_STRING_DESC* s, VYR_MEMINT count) {
  UnlockedEntry entry("VYR_StrDelete");
  clearStrings(s, count);
}
