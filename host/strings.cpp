// Runtime-owned texts of string descriptors.
//
// Every text the runtime stores in a VYR_STRING_DESC comes from here and is
// registered, so that it is counted and so that a text the runtime did not
// allocate (a module's literal, memory of another library) is never freed.
// Safe to call from any thread: the registry's shard mutexes are leaves.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "flat_table.hpp"
#include "host_internal.hpp"

namespace vyrhost::detail {
namespace {

// Owns every runtime-allocated text until it is released; any thread. The
// texts' addresses are spread over sharded tables, so storing and deleting
// texts on several threads takes different locks, and the allocation and the
// copy happen before any lock is taken.
class StringRegistry {
 public:
  char* allocate(const char* text, size_t len) {
    char* p = static_cast<char*>(std::malloc(len + 1));
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, text, len);
    p[len] = '\0';
    auto& shard = live_.shardOfAddress(p);
    try {
      std::lock_guard lock(shard.mu);
      shard.table.insert(key(p), Unit{});
    } catch (...) {
      std::free(p);
      throw;
    }
    return p;
  }
  void release(char* p) noexcept {
    auto& shard = live_.shardOfAddress(p);
    {
      std::lock_guard lock(shard.mu);
      if (!shard.table.erase(key(p), nullptr)) return;  // not ours: leave it alone
    }
    std::free(p);
  }
  int64_t count() {
    int64_t n = 0;
    for (auto& shard : live_.shards()) {
      std::lock_guard lock(shard.mu);
      n += static_cast<int64_t>(shard.table.size());
    }
    return n;
  }

 private:
  struct Unit {};
  static uint64_t key(const char* p) { return reinterpret_cast<uintptr_t>(p); }
  ShardedTables<Unit> live_;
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
  desc->reserved = 0;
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

extern "C" void VYR_StrDelete(VYR_STRING_DESC* s, VYR_MEMINT count) { clearStrings(s, count); }
