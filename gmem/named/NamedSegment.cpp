// NamedSegment.cpp -- looking at, reading, writing, listing and removing
// segments by name (see NamedSegment.h).
#include "NamedSegment.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "SegmentNames.h"
#include "ShmName.h"
#include "gmem.h"

namespace vyr::named {
namespace {

// A header without the magic may belong to a segment whose creator is about
// to stamp it; after this long without a change it counts as abandoned.
constexpr auto kCreationGrace = std::chrono::seconds(2);

constexpr const char* kInterrupted =
    "Last global memory write did not complete (the writer stopped during the write)";

bool Young(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto age = std::chrono::seconds(now.tv_sec - st.st_ctim.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - st.st_ctim.tv_nsec);
  return age < kCreationGrace;
}

[[noreturn]] void Fail(NamedError::Kind kind, const std::string& message,
                       int status = GMEM_FAILURE) {
  throw NamedError(kind, status, message);
}

[[noreturn]] void Unknown(const std::string& name) {
  Fail(NamedError::Kind::kUnknown, "Unknown global memory segment '" + name + "'.");
}

// Why `look` cannot be used, with the caller's hint appended.
[[noreturn]] void NotUsable(const std::string& name, const Look& look, const std::string& hint) {
  if (look.kind == LookKind::kBeingWritten)
    Fail(NamedError::Kind::kBeingWritten,
         "Global memory segment '" + name +
             "' is being written (another process has created it and not yet set it up)" + hint);
  Fail(NamedError::Kind::kNotSegment,
       "'" + name + "' is not a global memory segment (" + look.why + ")" + hint);
}

std::string BelongsTo(const std::string& name, const Look& look) {
  return "Global memory segment '" + name + "' belongs to " + OwnerText(look.owner);
}

}  // namespace

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ReadOnlyMapping::ReadOnlyMapping(int fd, std::uint64_t size) : size_(size) {
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p != MAP_FAILED) address_ = p;
}

ReadOnlyMapping::~ReadOnlyMapping() {
  if (address_) ::munmap(address_, size_);
}

bool Look::OtherUsers() const { return kind != LookKind::kAbsent && owner != ::geteuid(); }

std::string OwnerName(uid_t uid) {
  passwd entry{}, *found = nullptr;
  char names[1024];
  if (::getpwuid_r(uid, &entry, names, sizeof names, &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

std::string OwnerText(uid_t uid) {
  passwd entry{}, *found = nullptr;
  char names[1024];
  const std::string id = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &entry, names, sizeof names, &found) == 0 && found)
    return "user " + std::string(found->pw_name) + " (" + id + ")";
  return id;
}

Look Inspect(const std::string& object) {
  Look look;
  look.object = object;
  OwnedFd fd(::shm_open(object.c_str(), O_RDONLY, 0));
  if (fd.get() < 0) {
    const int e = errno;
    if (e == ENOENT) return look;
    struct stat st {};
    const bool seen = ::lstat((kShmDir + object.substr(1)).c_str(), &st) == 0;
    look.owner = seen ? st.st_uid : 0;
    look.fileSize = seen ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (seen && e == EACCES && st.st_uid != ::geteuid()) {
      look.kind = LookKind::kNoAccess;
      return look;
    }
    look.kind = LookKind::kForeign;
    look.why = std::string("cannot be opened: ") + std::strerror(e);
    return look;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    look.kind = LookKind::kForeign;
    look.why = std::string("cannot be examined: ") + std::strerror(errno);
    return look;
  }
  look.owner = st.st_uid;
  look.fileSize = static_cast<std::uint64_t>(st.st_size);
  look.device = st.st_dev;
  look.inode = st.st_ino;
  look.keepable = Keepable(st);
  look.kind = LookKind::kForeign;
  if (!S_ISREG(st.st_mode)) {
    look.why = "not a regular file";
    return look;
  }
  unsigned char raw[GMEM_SLOT_HEADER_SIZE] = {};
  ssize_t got = 0;
  if (look.fileSize > 0) got = ::pread(fd.get(), raw, sizeof raw, 0);
  const char* why = "";
  const GMemHeaderKind kind =
      GMemClassifyHeader(raw, got > 0 ? static_cast<std::uint64_t>(got) : 0, look.fileSize, &why);
  if (kind != GMemHeaderKind::kSlot) {
    if (kind == GMemHeaderKind::kBlank && Young(st)) look.kind = LookKind::kBeingWritten;
    look.why = why;
    return look;
  }
  look.mapping = std::make_shared<ReadOnlyMapping>(fd.get(), look.fileSize);
  if (!look.mapping->address()) {
    look.why = std::string("cannot be mapped: ") + std::strerror(errno);
    look.mapping.reset();
    return look;
  }
  look.slot = std::make_unique<CMemVar>();
  if (!look.slot->Attach(look.mapping->address(), look.fileSize)) {
    look.why = look.slot->GetErrorText();
    return look;
  }
  look.file = std::move(fd);
  Examine(look);
  if (look.kind != LookKind::kSegment) look.file = OwnedFd();
  return look;
}

void Examine(Look& look) {
  look.kind = LookKind::kForeign;
  look.record = nullptr;
  look.state = {};
  if (!look.slot->Describe(&look.info)) {
    if (!look.slot->LastReadRaced()) {
      look.why = std::string("damaged header: ") + look.slot->GetErrorText();
      return;
    }
    // Written all the time: shown as a write under way.
    look.info = {};
    look.info.writeStatus = GMEM_FAILURE;
    look.info.capacity = look.Capacity();
  }
  // The in-place read also checks what the data area holds (string entries).
  look.record = look.slot->ReadVar(1, &look.state);
  look.readError = look.slot->GetErrorText();
  if (look.state.status == GMEM_ERR_INVALID_DATA &&
      look.info.writeStatus != GMEM_ERR_INVALID_DATA) {
    look.why = std::string("damaged header: ") + look.readError;
    return;
  }
  look.kind = LookKind::kSegment;
}

Look InspectSettled(const std::string& object, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  Look look = Inspect(object);
  while (look.kind == LookKind::kBeingWritten && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    look = Inspect(object);
  }
  return look;
}

namespace {

// The caller's memory, filled from the object's file at the offset the
// reader asks for.
class FileTarget : public GMemCopyTarget {
 public:
  FileTarget(GMemCopyTarget& inner, const Look& look)
      : inner_(inner),
        fd_(look.file.get()),
        base_(static_cast<const unsigned char*>(look.mapping->address())) {}
  void* Room(const VYR_VARIABLE& variable, std::uint64_t bytes) noexcept override {
    return inner_.Room(variable, bytes);
  }
  bool Fill(void* room, const unsigned char* from, std::uint64_t bytes) noexcept override {
    auto* to = static_cast<unsigned char*>(room);
    auto offset = static_cast<off_t>(from - base_);
    while (bytes > 0) {
      const ssize_t got = ::pread(fd_, to, bytes, offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;  // the object shrank, or cannot be read
      to += got;
      offset += got;
      bytes -= static_cast<std::uint64_t>(got);
    }
    return true;
  }

 private:
  GMemCopyTarget& inner_;
  int fd_;
  const unsigned char* base_;
};

}  // namespace

VYR_VARIABLE* ReadSettled(const std::string& name, Look& look, int noCopy, GMemCopyTarget* target,
                          VYR_GMEM_ERROR_STATE& state, std::chrono::milliseconds wait) {
  std::unique_ptr<FileTarget> fromFile;
  if (target && look.file.get() >= 0 && look.mapping && !look.kept)
    fromFile = std::make_unique<FileTarget>(*target, look);
  GMemCopyTarget* into = fromFile ? fromFile.get() : target;
  auto read = [&] {
    return into ? look.slot->ReadVarInto(*into, &state) : look.slot->ReadVar(noCopy, &state);
  };
  // A write under way in another process ends soon; one that stays marked
  // as under way was interrupted. The reader has already retried a little.
  const std::uint64_t writesBefore = look.slot->GetWriteCount();
  VYR_VARIABLE* record = read();
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!record && state.status == GMEM_FAILURE && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    record = read();
  }
  if (!record && state.status == GMEM_FAILURE) {
    // Writes kept coming (the count moved), or one stopped inside its write.
    if (look.slot->LastReadRaced() || look.slot->GetWriteCount() != writesBefore)
      Fail(NamedError::Kind::kChanged,
           "Global memory segment '" + name +
               "' kept changing while it was read (another process writes it all the time); "
               "nothing was read.");
    Fail(NamedError::Kind::kInterrupted, kInterrupted);
  }
  if (!record) Fail(NamedError::Kind::kFailed, look.slot->GetErrorText(), state.status);
  return record;
}

std::uint64_t DataBytesNeeded(const VYR_VARIABLE& v) {
  auto length = [](const VYR_STRING_DESC& s) {
    return static_cast<std::uint64_t>(s.length > 0 ? s.length : 0);
  };
  if (!(v.flags & VYR_VFLAG_ARRAY) || !v.value.arr)
    return v.type == VYR_TYP_STRING ? length(v.value.str) + 1 : 0;
  const VYR_ARRAY_DESC& d = *v.value.arr;
  const auto count = static_cast<std::uint64_t>(d.count > 0 ? d.count : 0);
  if (v.type != VYR_TYP_STRING)
    return count * static_cast<std::uint64_t>(CMemVar::VyrTypeSize(v.type));
  std::uint64_t bytes = 16 * count;
  const auto* strings = reinterpret_cast<const VYR_STRING_DESC*>(d.data);
  for (std::uint64_t i = 0; i < count; ++i) bytes += length(strings[i]) + 1;
  return bytes;
}

namespace {

// The library, initialised on first use and kept for the process; it is
// used from one thread at a time.
std::mutex libraryMutex;
bool libraryReady = false;

void LibraryFailure(const std::string& what = {}) {
  std::string text = VYR_GMEM_GetLastError();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  Fail(NamedError::Kind::kFailed, what.empty() ? text : what + ": " + text);
}

void EnsureLibrary(const std::string& clientDir) {
  if (libraryReady) return;
  VYR_GMEM_INIT_DATA init{};
  if (!clientDir.empty()) {
    init.flags = VYR_GMEM_INIT_PATH;
    init.path = clientDir.c_str();
  }
  if (VYR_GMEM_Initialize(&init) != 0) LibraryFailure();
  libraryReady = true;
}

// An array's numbers written into the object's file at the offset the writer
// asks for (the kernel copies them without touching every page of a fresh
// mapping).
class FileSource : public GMemCopySource {
 public:
  FileSource(int fd, const unsigned char* base) : fd_(fd), base_(base) {}
  bool Put(unsigned char* to, const void* from, std::uint64_t bytes) noexcept override {
    const auto* data = static_cast<const unsigned char*>(from);
    auto offset = static_cast<off_t>(to - base_);
    while (bytes > 0) {
      const ssize_t put = ::pwrite(fd_, data, bytes, offset);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      data += put;
      offset += put;
      bytes -= static_cast<std::uint64_t>(put);
    }
    return true;
  }

 private:
  int fd_;
  const unsigned char* base_;
};

// The object under `object` as it is now, or (0, 0).
std::pair<dev_t, ino_t> Identity(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// A segment this process wrote and keeps mapped through the library for the
// next write (WriteRequest::keep).
struct KeptWrite {
  std::string object;  // with its slash
  std::string name;    // as the library was given it
  OwnedFd file;        // the object, held to see it removed
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;  // this process's user when it was kept
  std::uint64_t objectSize = 0;
  std::uint64_t lastUse = 0;
};
std::vector<KeptWrite> keptWrites;                     // guarded by libraryMutex
std::uint64_t writeClock = 0;                          // guarded by libraryMutex
std::chrono::steady_clock::time_point lastWriteSweep;  // guarded by libraryMutex

// Gives a kept mapping back to the library (libraryMutex held).
void Unkeep(const KeptWrite& k) {
  if (gmem.GetSegment(k.name.c_str(), 0, 0, 0, 0)) VYR_GMEM_UnmapSegment(k.name.c_str(), 0);
}

// Lets go of the kept mappings of `object` (of all when `all`), and of
// removed objects when kKeptSweep has passed since that was last checked
// (a system call each) (libraryMutex held).
void DropKeptWrites(const std::string& object, bool all = false) {
  const auto now = std::chrono::steady_clock::now();
  const bool sweep = now - lastWriteSweep >= kKeptSweep;
  if (sweep) lastWriteSweep = now;
  std::erase_if(keptWrites, [&](const KeptWrite& k) {
    struct stat st {};
    const bool drop = all || k.object == object ||
                      (sweep && (::fstat(k.file.get(), &st) != 0 || st.st_nlink == 0));
    if (drop) Unkeep(k);
    return drop;
  });
}

// Writes through the kept mapping of `object` when there is one that the name
// still stands for and the value fits; false when there is none (and the
// caller takes the full way). A failed write throws, as a full one would.
bool WriteKept(const WriteRequest& r, const std::string& object, std::uint64_t needed,
               WriteResult& result) {
  std::lock_guard<std::mutex> lock(libraryMutex);
  DropKeptWrites({});
  const auto it = std::find_if(keptWrites.begin(), keptWrites.end(),
                               [&](const KeptWrite& k) { return k.object == object; });
  if (it == keptWrites.end()) return false;
  // The status of the name is that of the object it stands for: when that
  // is still the kept one, it tells its size, owner and mode too.
  struct stat named {};
  CMemSegment* segment = gmem.GetSegment(it->name.c_str(), 0, 0, 0, 0);
  CMemVar* slot = segment ? segment->GetMainVar() : nullptr;
  if (!slot || ::lstat((kShmDir + object.substr(1)).c_str(), &named) != 0 ||
      !StillKept(named, it->device, it->inode, it->owner, it->objectSize) ||
      needed > it->objectSize - GMEM_SEGMENT_OVERHEAD) {
    Unkeep(*it);
    keptWrites.erase(it);
    return false;
  }
  it->lastUse = ++writeClock;
  VYR_GMEM_ERROR_STATE state{};
  if (slot->WriteVar(r.variable, 0, 0, &state) != 0)
    Fail(NamedError::Kind::kFailed, slot->GetErrorText(),
         state.status ? state.status : GMEM_FAILURE);
  result.size = it->objectSize - GMEM_SEGMENT_OVERHEAD;
  return true;
}

// Keeps the library's mapping of `name` (just written) for the next write
// when its object qualifies; false when it does not (libraryMutex held).
bool KeepWrite(const std::string& name, const std::string& object, OwnedFd file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !Keepable(st)) return false;
  keptWrites.push_back(KeptWrite{object, name, std::move(file), st.st_dev, st.st_ino, st.st_uid,
                                 static_cast<std::uint64_t>(st.st_size), ++writeClock});
  KeepWithinLimits(
      keptWrites, [](const KeptWrite& k) { return k.objectSize; }, Unkeep);
  return true;
}

// Maps the segment through the library at `size` data bytes (creating it when
// it is not there), writes, and unmaps (or keeps the mapping, on request). When the segment exists
// already, the numbers of an array go into its file: an object held open from before the mapping
// that the name still stands for after it is the one the library mapped (a name, once taken from an
// object, never comes back to it).
void WriteThroughLibrary(const WriteRequest& r, const std::string& object, std::uint64_t size,
                         bool lockProtect, bool hidden) {
  std::lock_guard<std::mutex> lock(libraryMutex);
  EnsureLibrary(r.clientDir);
  const char* name = r.name.c_str();
  // A kept mapping under this name (or another spelling of it) is of an
  // object the name may no longer stand for: mapped afresh.
  DropKeptWrites(object);
  if (gmem.GetSegment(name, 0, 0, 0, 0)) VYR_GMEM_UnmapSegment(name, 0);
  OwnedFd file(::shm_open(object.c_str(), O_RDWR, 0));
  const auto before = Identity(file.get());
  if (VYR_GMEM_MapSegment(name, size, lockProtect, hidden) != 0) LibraryFailure();
  CMemSegment* segment = gmem.GetSegment(name, 0, 0, 0, 0);
  CMemVar* slot = segment ? segment->GetMainVar() : nullptr;
  OwnedFd now(::shm_open(object.c_str(), O_RDONLY, 0));
  const bool direct = slot && before.second != 0 && Identity(now.get()) == before;
  VYR_GMEM_ERROR_STATE state{};
  int rc = 0;
  std::string error;
  if (direct) {
    FileSource source(file.get(),
                      reinterpret_cast<const unsigned char*>(segment->GetMappedAddress()));
    rc = slot->WriteVarWith(r.variable, 0, 0, &state, source);
    if (rc != 0) error = slot->GetErrorText();
  } else {
    rc = VYR_GMEM_WriteVar(name, r.variable, 0, 0, &state);
    if (rc != 0) error = VYR_GMEM_GetLastError();
  }
  // Kept only when the object held from before the mapping is the one the
  // library mapped (see above): a segment this write created is kept from
  // its next write on.
  const bool kept = rc == 0 && r.keep && direct && KeepWrite(r.name, object, std::move(now));
  if (!kept && VYR_GMEM_UnmapSegment(name, 0) != 0 && rc == 0) LibraryFailure();
  if (rc != 0) Fail(NamedError::Kind::kFailed, error, state.status ? state.status : GMEM_FAILURE);
}

}  // namespace

WriteResult WriteNamed(const WriteRequest& r, const Phrases& phrases) {
  if (!r.variable) Fail(NamedError::Kind::kFailed, "No variable to write.");
  const std::uint64_t needed = DataBytesNeeded(*r.variable);
  // The default size of a new (or re-created) segment leaves room to grow.
  const std::uint64_t fresh = r.size ? r.size : std::max(needed, kMinimumNewSize);
  const std::string object = vyr::ipc::ShmObjectName(r.name);
  WriteResult result;
  if (r.keep && WriteKept(r, object, needed, result)) return result;
  Look look = InspectSettled(object, std::chrono::milliseconds(2000));
  if (look.kind == LookKind::kAbsent) {
    WriteThroughLibrary(r, object, fresh, r.lockProtect, r.hidden);
    result.size = fresh;
    return result;
  }
  if (look.OtherUsers())
    Fail(NamedError::Kind::kOtherUser,
         BelongsTo(r.name, look) +
             "; nothing was written (another user's segment is never written into).");
  if (look.kind != LookKind::kSegment)
    NotUsable(r.name, look, "; nothing was written (" + phrases.force + " removes it).");
  if (needed <= look.Capacity()) {
    WriteThroughLibrary(r, object, look.Capacity(), r.lockProtect, r.hidden);
    result.size = look.Capacity();
    return result;
  }
  if (!r.resize)
    Fail(NamedError::Kind::kTooSmall,
         "Global memory segment '" + r.name + "' holds at most " + std::to_string(look.Capacity()) +
             " data bytes and the value needs " + std::to_string(needed) +
             "; nothing was written. Write with " + phrases.resize +
             " to re-create it large enough.",
         GMEM_ERR_TOO_BIG);
  // Re-created under the same name, keeping its settings; a process that
  // still maps the old object keeps seeing that one.
  const bool hidden = r.hidden || look.info.hidden, lock = r.lockProtect || look.info.lockProtect;
  if (::shm_unlink(object.c_str()) != 0 && errno != ENOENT)
    Fail(NamedError::Kind::kFailed,
         "Cannot remove global memory segment '" + r.name + "': " + std::strerror(errno));
  WriteThroughLibrary(r, object, fresh, lock, hidden);
  result.recreated = true;
  result.size = fresh;
  return result;
}

void ForgetKept(const std::string& object) {
  ForgetKeptLooks(object);
  std::lock_guard<std::mutex> lock(libraryMutex);
  DropKeptWrites(object, object.empty());
}

void DestroyNamed(const std::string& name, bool force, const Phrases& phrases) {
  const std::string object = ResolveObject(name);
  // This process's own kept mappings would keep the object's memory alive.
  ForgetKept(object);
  Look look = Inspect(object);
  if (look.kind == LookKind::kAbsent) Unknown(name);
  if (look.OtherUsers()) {
    // The shared-memory directory is sticky: only the owner (or a process
    // that may override that, as root) removes an object.
    if (::geteuid() != 0)
      Fail(NamedError::Kind::kOtherUser, BelongsTo(name, look) + "; only that user can remove it.");
    if (!force)
      Fail(NamedError::Kind::kOtherUser,
           BelongsTo(name, look) + "; only " + phrases.force + " removes it.");
  } else if (look.kind != LookKind::kSegment && !force) {
    NotUsable(name, look, "; only " + phrases.force + " removes it.");
  }
  if (::shm_unlink(object.c_str()) != 0) {
    if (errno == ENOENT) Unknown(name);
    Fail(NamedError::Kind::kFailed,
         "Cannot remove global memory segment '" + name + "': " + std::strerror(errno));
  }
}

std::string ShortType(int type) {
  std::string name = VYRTypeToString(type);
  return name.rfind("VYR_TYP_", 0) == 0 ? name.substr(8) : std::to_string(type);
}

namespace {

Row DescribeRow(const std::string& name, const Look& look) {
  Row r;
  r.name = name;
  r.mapped = look.fileSize;
  if (look.OtherUsers()) r.owner = OwnerName(look.owner);
  auto finish = [&](std::string status) {
    r.status = r.owner ? "(owned by " + OwnerText(look.owner) + ")" : std::move(status);
    return r;
  };
  if (look.kind == LookKind::kBeingWritten) return finish("(being written)");
  if (look.kind != LookKind::kSegment) return finish("(not a global memory segment)");
  const GMemSlotInfo& h = look.info;
  r.bytes = look.Capacity();
  r.hidden = h.hidden != 0;
  if (h.lockProtect && h.lockName[0]) r.lock = h.lockName;
  r.mark = h.writeMark;
  const int s = h.writeStatus;
  if (s == GMEM_SUCCESS && look.state.status != 0) return finish("unreadable: " + look.readError);
  if (s == GMEM_SUCCESS) {
    r.type = ShortType(h.type);
    r.dims = std::vector<std::int64_t>(h.dims, h.dims + h.nDims);
    r.used = h.used;
    return finish("ok");
  }
  if (s == GMEM_FAILURE) return finish("write under way or interrupted");
  std::string status = std::string("write failed: ") + GMemStatusToString(s);
  if (s == GMEM_ERR_UNSUPPORTED_TYPE) r.type = ShortType(h.type);
  if (s == GMEM_ERR_TOO_BIG) status += " (needs " + std::to_string(h.needed) + " bytes)";
  return finish(status);
}

}  // namespace

std::vector<Row> ListRows(bool hidden) {
  std::vector<std::string> entries;
  if (DIR* dir = ::opendir(kShmDir.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (UnderPrefix(e->d_name)) entries.push_back(e->d_name);
    ::closedir(dir);
  }
  std::vector<Row> rows;
  for (const auto& entry : entries) {
    Look look = Inspect("/" + entry);
    if (look.kind == LookKind::kAbsent) continue;  // removed since the directory was read
    if (look.kind == LookKind::kSegment && look.info.hidden && !hidden) continue;
    rows.push_back(DescribeRow(ListedName(entry), look));
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  return rows;
}

}  // namespace vyr::named
