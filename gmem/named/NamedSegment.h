// NamedSegment.h -- global memory segments by name, as a program beside the
// interpreter meets them: vyr-gmem and the Python module vyr_gmem.
//
// Other processes, and other users, may create, write, read and remove
// segments at the same moment, and files that are not segments may lie under
// the same name prefix. So:
//  - a look (Inspect) opens a segment's object read-only and maps it
//    read-only, and the library's reader (CMemVar, attached for reading
//    only) decodes it: nothing a look or a read does can create, stamp,
//    change or remove anything;
//  - a write maps through the library (which creates the segment when none
//    is there), but only after a look has shown that the name holds no
//    foreign file and no other user's segment, and that the value fits; it
//    never removes a segment except to re-create it on request;
//  - a removal takes a segment of this user; a file that is not a usable
//    segment only when forced; another user's object only when forced and
//    this process may remove it (as root may), else never.
// Failures are thrown as NamedError, whose text is meant for people.
//
// The library is used from one thread at a time: WriteNamed holds a lock of
// its own around it. Looks and reads do not use the library's registry.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MemVar.h"
#include "vyr_gmem.h"

namespace vyr::named {

class NamedError : public std::runtime_error {
 public:
  enum class Kind {
    kUnknown,       // no segment of that name
    kNotSegment,    // a file under the prefix that is not a usable segment
    kBeingWritten,  // a creator has not yet set it up
    kOtherUser,     // another user's object
    kTooSmall,      // the value does not fit the existing segment
    kInterrupted,   // the last write never finished
    kChanged,       // writes kept overlapping the read
    kFailed,        // anything else (the library's or the system's failure)
  };
  NamedError(Kind kind, int status, const std::string& message)
      : std::runtime_error(message), kind_(kind), status_(status) {}
  Kind kind() const { return kind_; }
  // The library's status code (GMEM_*), or GMEM_FAILURE.
  int status() const { return status_; }

 private:
  Kind kind_;
  int status_;
};

// How the caller spells the requests a message may suggest.
struct Phrases {
  std::string force = "destroy --force";
  std::string resize = "--resize";
};

// A file descriptor, closed when its owner goes; movable.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A read-only shared mapping of a whole object. Whoever hands out data that
// points into it keeps it alive (a Python zero-copy view does).
class ReadOnlyMapping {
 public:
  ReadOnlyMapping(int fd, std::uint64_t size);  // address() null on failure
  ~ReadOnlyMapping();
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;
  const void* address() const { return address_; }
  std::uint64_t size() const { return size_; }

 private:
  void* address_ = nullptr;
  std::uint64_t size_ = 0;
};

enum class LookKind {
  kAbsent,        // no object
  kSegment,       // a segment the library's reader accepts
  kBeingWritten,  // empty or zero header, made moments ago
  kForeign,       // not a usable segment (why says what)
  kNoAccess,      // cannot be opened for reading: another user's
};

struct Look {
  LookKind kind = LookKind::kAbsent;
  std::string object;                        // shared-memory object name, with its slash
  std::uint64_t fileSize = 0;                // size of the object
  uid_t owner = 0;                           // meaningful unless kAbsent
  std::string why;                           // kForeign: what is wrong with it
  GMemSlotInfo info{};                       // kSegment: the header, as the reader checked it
  OwnedFd file;                              // kSegment: the object, open for reading
  std::shared_ptr<ReadOnlyMapping> mapping;  // kSegment: the whole object
  std::unique_ptr<CMemVar> slot;             // kSegment: the reader on the mapping
  VYR_GMEM_ERROR_STATE state{};              // kSegment: its first read, in place
  VYR_VARIABLE* record = nullptr;            //   and what it gave
  std::string readError;                     //   and its error text
  bool kept = false;  // kSegment: a look kept from an earlier call (see TakeKeptLook)
  dev_t device = 0;   // the object's identity and whether it may be kept, as
  ino_t inode = 0;    // it was when looked at (unless kAbsent)
  bool keepable = false;

  std::uint64_t Capacity() const { return fileSize - GMEM_SEGMENT_OVERHEAD; }
  bool OtherUsers() const;  // the object belongs to another user
};

// Looks at `object` (a name from ResolveObject or ShmObjectName) without
// touching it.
Look Inspect(const std::string& object);
// Looks again while the object is being created, for up to `wait`.
Look InspectSettled(const std::string& object, std::chrono::milliseconds wait);
// Describes the slot of a look that has one (kind, info, the in-place read)
// afresh: what Inspect does once it has attached the reader.
void Examine(Look& look);

// Kept mappings. A process that reads and writes the same segments again and
// again (the Python module) keeps, between calls, the looks of the last
// segments it read and the library's mappings of the last it wrote, so that
// the next call copies through pages already mapped instead of mapping,
// faulting in and unmapping the whole object each time. Only objects of this
// user that no other user may write, of at most kKeptBytes, are kept: no one
// else can shrink them under the mapping. At most kKeptCount of each kind and
// kKeptBytes of objects of each kind are kept, the least recently used
// going first. Each use checks (one lstat of the name) that the name still
// stands for the kept object: an object replaced under its name is let go
// then. A kept look at an object since removed is let go when this process
// takes a kept look (at any object) at least kKeptSweep after the last such
// check, a kept write mapping likewise when it writes with keep set; one this
// process destroys, at once.
inline constexpr std::size_t kKeptCount = 8;
inline constexpr std::uint64_t kKeptBytes = std::uint64_t{1} << 30;
inline constexpr std::chrono::milliseconds kKeptSweep{100};
// The kept look at `object` when the name still stands for the object it
// maps and that object still qualifies, taken out of the keeping (one caller
// at a time uses a look); nullopt otherwise. Its slot is not described
// afresh (record is null): the read checks the header, and a caller whose
// read through a kept look fails takes a fresh look. `named` is
// the status (lstat) of the object's name, when the caller has it already.
std::optional<Look> TakeKeptLook(const std::string& object,
                                 const std::optional<struct stat>& named = std::nullopt);
// Keeps a look (after a successful read) for the next read, when its object
// qualifies; otherwise lets it go.
void KeepLook(Look&& look);
// Lets go of every kept look and kept write mapping of `object`, or of all
// objects when `object` is empty.
void ForgetKept(const std::string& object = {});
// The same for the kept looks only.
void ForgetKeptLooks(const std::string& object = {});
// Whether an object with this status may be kept mapped: a regular file of
// this user that no other user may write, still linked, of at most
// kKeptBytes.
bool Keepable(const struct stat& st);
// Whether `named` (the status of a kept object's name) is still that object
// (device, inode) of the same size and owner, writable by no other user.
bool StillKept(const struct stat& named, dev_t device, ino_t inode, uid_t owner,
               std::uint64_t objectSize);
// Takes entries of `kept` out (through `drop`, least recently used first by
// their lastUse) until at most kKeptCount remain, of at most kKeptBytes
// together (`bytesOf` each).
template <class Kept, class BytesOf, class Drop>
void KeepWithinLimits(std::vector<Kept>& kept, BytesOf bytesOf, Drop drop) {
  auto total = [&] {
    std::uint64_t bytes = 0;
    for (const Kept& k : kept) bytes += bytesOf(k);
    return bytes;
  };
  while (kept.size() > kKeptCount || total() > kKeptBytes) {
    const auto oldest =
        std::min_element(kept.begin(), kept.end(),
                         [](const Kept& a, const Kept& b) { return a.lastUse < b.lastUse; });
    drop(*oldest);
    kept.erase(oldest);
  }
}

// "user bob (uid 1001)", or "uid 1001" for a uid without a name.
std::string OwnerText(uid_t uid);
// The user name alone, or the uid as text.
std::string OwnerName(uid_t uid);

// Reads the segment `look` found, in place (noCopy) or into the reader's own
// memory, or into `target` when given (numeric arrays only; see
// CMemVar::ReadVarInto). The numbers of a fresh look come from the object's
// file rather than through the mapping: the kernel copies them without
// touching every page of a fresh mapping, which costs microseconds a page on
// some machines; a kept look's mapping has its pages already, and is copied
// from directly. A write under way is waited for up to `wait`. The record may come with a non-zero
// state (a failed write: the status it left); a read that cannot give a record throws. `name` is
// the caller's, for messages.
VYR_VARIABLE* ReadSettled(const std::string& name, Look& look, int noCopy, GMemCopyTarget* target,
                          VYR_GMEM_ERROR_STATE& state,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(500));

// Data bytes a variable takes in a slot (0 for a scalar other than a string).
std::uint64_t DataBytesNeeded(const VYR_VARIABLE& variable);

struct WriteRequest {
  std::string name;  // as the caller gave it
  VYR_VARIABLE* variable = nullptr;
  std::uint64_t size = 0;  // data bytes of a new segment; 0: the default
  bool resize = false;     // re-create an existing segment too small for it
  bool hidden = false;     // settings of a new segment
  bool lockProtect = false;
  std::string clientDir;  // where libvyr_ipcclient.so is; empty: the search
  bool keep = false;      // keep the segment mapped for the next write (see above)
};
struct WriteResult {
  bool recreated = false;  // an existing segment was re-created larger
  std::uint64_t size = 0;  // its data bytes then
};
// New segments get at least this many data bytes by default, so that a
// later, larger value of the same variable usually still fits.
inline constexpr std::uint64_t kMinimumNewSize = 4096;
WriteResult WriteNamed(const WriteRequest& request, const Phrases& phrases = {});

// Removes the object a name stands for (see the rules above).
void DestroyNamed(const std::string& name, bool force, const Phrases& phrases = {});

// One line of a listing. Fields that do not apply are empty.
struct Row {
  std::string name;                               // as printed
  std::optional<std::string> type;                // "LONG"
  std::optional<std::vector<std::int64_t>> dims;  // for a readable value: empty for a scalar
  std::optional<std::uint64_t> bytes;             // data bytes the segment holds
  std::string status;
  std::optional<std::uint64_t> used;  // data bytes of the value
  std::uint64_t mapped = 0;           // bytes of the object
  std::optional<bool> hidden;
  std::optional<std::string> lock;   // the lock name
  std::optional<int> mark;           // the write mark
  std::optional<std::string> owner;  // another user's object: the user
};
// Every object under the prefix, sorted by printed name; hidden segments
// only when `hidden` is set.
std::vector<Row> ListRows(bool hidden);

// The short spelling of a type ("LONG" for VYR_TYP_LONG).
std::string ShortType(int type);

}  // namespace vyr::named
