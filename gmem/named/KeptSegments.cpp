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

}  // namespace

bool StillKept(const struct stat& named, dev_t device, ino_t inode, uid_t owner,
               std::uint64_t objectSize) {
  return named.st_dev == device && named.st_ino == inode && S_ISREG(named.st_mode) &&
         named.st_uid == owner && (named.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         static_cast<std::uint64_t>(named.st_size) == objectSize;
}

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
  const Look& kept = taken->look;
  if (!StillKept(now, kept.device, kept.inode, kept.owner, kept.fileSize)) return std::nullopt;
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
  KeepWithinLimits(
      keptLooks, [](const KeptLook& kept) { return kept.look.fileSize; },
      [&](KeptLook& oldest) { dropped.push_back(std::move(oldest)); });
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
