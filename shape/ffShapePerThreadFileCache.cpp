// ffShapePerThreadFileCache: read-only handle pairs per worker thread, kept
// by file name and the identity of the files; and the settings that decide
// on parallel reads.
#include "ffShapePerThreadFileCache.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "ffShapeReadHooks.h"

namespace {

// The value of environment variable `name`, or `fallback` when it is unset,
// holds no number, or holds a number beyond the unsigned 64-bit range.
unsigned long readSetting(const char* name, unsigned long fallback) {
  const char* env = std::getenv(name);
  if (env == nullptr) return fallback;
  const std::string text(env);
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return fallback;
  return value;
}

}  // namespace

sSHPPair::~sSHPPair() {
  if (hSHP != nullptr) {
    SHPClose(hSHP);
    hSHP = nullptr;
  }
  if (hDBF != nullptr) {
    DBFClose(hDBF);
    hDBF = nullptr;
  }
}

ffShapePerThreadFileCache* ffShapePerThreadFileCache::instance() {
  // Created once, even by concurrent first calls; destroyed at module unload
  // or process exit, which closes the handles of lists nobody holds.
  static ffShapePerThreadFileCache cache;
  return &cache;
}

bool ffShapePerThreadFileCache::insert(const std::string& name, const FileIdentity& files,
                                       bool dbfOnly) {
  if (auto known = cache_.find(name);
      known != cache_.end() && known->second.find(files) != known->second.end()) {
    return true;
  }

  const unsigned long pairs = std::min(numThreads(), kMaxHandlePairs);
  // An empty list would let a parallel read finish without reading anything.
  if (pairs == 0) return false;
  // Holding the only reference: leaving early closes every handle opened.
  // The pairs read through buffered hooks that keep their own offset (no
  // seek system call per record) and load the index lazily (no copy of the
  // whole .shx per pair); what they read is what SHPOpen/DBFOpen would.
  auto list = std::make_shared<PairList>(pairs);
  for (sSHPPair& pair : *list) {
    ffShapeLock hold(pair.mutex);
    if (dbfOnly) {
      pair.hDBF = ffShapeReadHooks::openAttributes(name.c_str());
      if (pair.hDBF == nullptr) return false;
    } else {
      pair.hSHP = ffShapeReadHooks::openGeometry(name.c_str());
      if (pair.hSHP == nullptr) return false;
      // A pair without attribute handle still serves geometry reads.
      pair.hDBF = ffShapeReadHooks::openAttributes(name.c_str());
    }
    // The name may have changed hands since the object opened it: pairs on
    // other files than the object's would read another file.
    if (ffShapeFileChecks::identityOf(pair.hSHP, pair.hDBF) != files) return false;
  }
  cache_[name].emplace(files, std::move(list));
  return true;
}

ffShapePerThreadFileCache::PairListRef ffShapePerThreadFileCache::at(const std::string& name,
                                                                     const FileIdentity& files) {
  return cache_[name].try_emplace(files, nullptr).first->second;
}

void ffShapePerThreadFileCache::erase(const std::string& name) { cache_.erase(name); }

std::string ffShapePerThreadFileCache::keyOf(const VYR_FFShape_t* shape) {
  if (shape->FILENAME.length <= 0 || shape->FILENAME.text == nullptr) return {};
  return std::string(shape->FILENAME.text, static_cast<size_t>(shape->FILENAME.length));
}

std::optional<ffShapePerThreadFileCache::FileIdentity> ffShapePerThreadFileCache::filesOf(
    const VYR_FFShape_t* shape) {
  if (shape->SHAPEHANDLE == nullptr && shape->DBFHANDLE == nullptr) return std::nullopt;
  return ffShapeFileChecks::identityOf(shape->SHAPEHANDLE, shape->DBFHANDLE);
}

ffShapePerThreadFileCache::PairListRef ffShapePerThreadFileCache::parallelPairs(
    const VYR_FFShape_t* shape) {
  const std::optional<FileIdentity> files = filesOf(shape);
  if (!files) return nullptr;
  PairListRef pairs = at(keyOf(shape), *files);
  if (!useCache() || !pairs || pairs->empty()) return nullptr;
  return pairs;
}

ffShapePerThreadFileCache::PairListRef ffShapePerThreadFileCache::find(
    const std::string& name, const FileIdentity& files) const {
  const auto named = cache_.find(name);
  if (named == cache_.end()) return nullptr;
  const auto found = named->second.find(files);
  return found != named->second.end() ? found->second : nullptr;
}

ffShapePerThreadFileCache::PairListRef ffShapePerThreadFileCache::workerPairs(
    const VYR_FFShape_t* shape) const {
  const std::optional<FileIdentity> files = filesOf(shape);
  return files ? find(keyOf(shape), *files) : nullptr;
}

unsigned long ffShapePerThreadFileCache::numThreads() {
  return readSetting("VYR_SHAPE_NUM_THREADS", std::thread::hardware_concurrency());
}

unsigned long ffShapePerThreadFileCache::entityThreshold() {
  return readSetting("VYR_SHAPE_ENTITY_THRESHOLD", 10000);
}

bool ffShapePerThreadFileCache::useCache() { return numThreads() > 1; }
