// KeptSegments.cpp -- the looks a long-lived process keeps between reads
// (see NamedSegment.h, "Kept mappings").
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "NamedSegment.h"
#include "SegmentNames.h"

namespace vyr::named {
namespace {

struct KeptLook {
  Look look;
  std::uint64_t lastUse = 0;
};

std::mutex keptMutex;
std::vector<KeptLook> keptLooks;                  // guarded by keptMutex
std::uint64_t useClock = 0;                       // guarded by keptMutex
std::chrono::steady_clock::time_point lastSweep;  // guarded by keptMutex

// Moves the looks whose object was removed (or can no longer be examined)
// to `dropped`, to be unmapped once the lock is released; at most every
// kKeptSweep, as each look costs a system call. Called with keptMutex held.
void DropRemoved(std::vector<KeptLook>& dropped) {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastSweep < kKeptSweep) return;
  lastSweep = now;
  for (auto it = keptLooks.begin(); it != keptLooks.end();) {
    struct stat st {};
    if (::fstat(it->look.file.get(), &st) != 0 || st.st_nlink == 0) {
      dropped.push_back(std::move(*it));
      it = keptLooks.erase(it);
    } else {
      ++it;
    }
  }
}

// Whether the object `st` describes (the status of its name) is still the
// kept one: the same object, of the same size and owner (the user it was
// kept for), still writable by no other user.
bool StillKept(const struct stat& st, const KeptLook& k) {
  return st.st_dev == k.look.device && st.st_ino == k.look.inode && S_ISREG(st.st_mode) &&
         st.st_uid == k.look.owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         static_cast<std::uint64_t>(st.st_size) == k.look.fileSize;
}

}  // namespace

bool Keepable(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_nlink > 0 && st.st_size >= 0 &&
         static_cast<std::uint64_t>(st.st_size) <= kKeptBytes;
}

std::optional<Look> TakeKeptLook(const std::string& object,
                                 const std::optional<struct stat>& named) {
  std::vector<KeptLook> dropped;  // unmapped after the lock is released
  std::optional<KeptLook> taken;
  {
    std::lock_guard<std::mutex> lock(keptMutex);
    const auto it = std::find_if(keptLooks.begin(), keptLooks.end(),
                                 [&](const KeptLook& k) { return k.look.object == object; });
    if (it != keptLooks.end()) {
      taken = std::move(*it);
      keptLooks.erase(it);
    }
    DropRemoved(dropped);
  }
  if (!taken) return std::nullopt;
  // The name must still stand for the kept object (the status of a name is
  // that of the object it stands for), and the object must still be one that
  // nobody else can shrink under the mapping.
  struct stat now {};
  if (named)
    now = *named;
  else if (::lstat((kShmDir + object.substr(1)).c_str(), &now) != 0)
    return std::nullopt;
  if (!StillKept(now, *taken)) return std::nullopt;
  // Not examined again: the read that follows checks the header as every
  // read does, and a caller whose read fails takes a fresh look.
  Look look = std::move(taken->look);
  look.kept = true;
  return look;
}

void KeepLook(Look&& look) {
  if (look.kind != LookKind::kSegment || !look.mapping || !look.slot) return;
  // A kept look was checked when it was taken; a fresh one when it was made.
  if (!look.kept && !look.keepable) return;
  look.kept = false;
  KeptLook k{std::move(look), 0};
  k.look.record = nullptr;        // the record belongs to the read that made it
  std::vector<KeptLook> dropped;  // unmapped after the lock is released
  std::lock_guard<std::mutex> lock(keptMutex);
  // Another reader of the same object may have kept its look meanwhile.
  for (auto it = keptLooks.begin(); it != keptLooks.end();)
    if (it->look.object == k.look.object) {
      dropped.push_back(std::move(*it));
      it = keptLooks.erase(it);
    } else {
      ++it;
    }
  k.lastUse = ++useClock;
  keptLooks.push_back(std::move(k));
  auto bytes = [] {
    std::uint64_t total = 0;
    for (const auto& kept : keptLooks) total += kept.look.fileSize;
    return total;
  };
  while (keptLooks.size() > kKeptCount || bytes() > kKeptBytes) {
    const auto oldest = std::min_element(
        keptLooks.begin(), keptLooks.end(),
        [](const KeptLook& a, const KeptLook& b) { return a.lastUse < b.lastUse; });
    dropped.push_back(std::move(*oldest));
    keptLooks.erase(oldest);
  }
}

void ForgetKeptLooks(const std::string& object) {
  std::vector<KeptLook> dropped;
  std::lock_guard<std::mutex> lock(keptMutex);
  for (auto it = keptLooks.begin(); it != keptLooks.end();)
    if (object.empty() || it->look.object == object) {
      dropped.push_back(std::move(*it));
      it = keptLooks.erase(it);
    } else {
      ++it;
    }
}

}  // namespace vyr::named
