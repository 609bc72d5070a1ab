// MemVar.h -- the variable slot of a shared segment and CMemVar, the local
// object that writes and reads it.
//
// A segment holds one slot at offset 0 of its mapping: the 624-byte header
// GMemSlotHeader, then the data area. The header layout is the contract
// between processes and is pinned byte for byte below.
//
// CMemVar owns its variable record (first member, so the record's address is
// the object's address), an array descriptor with room for 64 dimensions and
// a local buffer that only grows. It never trusts the slot: whatever another
// process left there, a read reads nothing outside the mapping and reports a
// damaged header as GMEM_ERR_INVALID_DATA. One thread at a time.
//
// Processes are not synchronised (no locks), so a read checks that no write
// overlapped it: it reads the header again after taking the data and
// compares, the write count included (a writer makes it odd while it writes
// and even when it is done). A read that a write overlapped is retried a few
// times and then fails with GMEM_FAILURE; it never returns values of two
// writes. A write already under way when the read begins is reported at
// once (GMEM_FAILURE, as the slot says). A writer that does not count its writes (another
// implementation of the slot) is still caught when its write changes the header or is under way
// when the header is read again; one that rewrites a value of the same shape between the two looks
// is not.
//
// This is the one decoder of the slot: the library's reads, vyr-gmem and the
// Python module all read through it (the latter two on a read-only mapping,
// through Attach, Describe and ReadVarInto).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "vyr_gmem.h"

inline constexpr std::uint16_t GMEM_SLOT_MAGIC = 0xCAB;
inline constexpr std::uint64_t GMEM_SLOT_HEADER_SIZE = 624;
// Header plus the 16 unused bytes at the end of every segment.
inline constexpr std::uint64_t GMEM_SEGMENT_OVERHEAD = 640;
inline constexpr int GMEM_MAX_DIMS = 64;

struct GMemSlotHeader {
  std::int64_t writeStatus;          // 0: status of the last write, -1 while one runs
  std::uint16_t control;             // 8: bits 0-11 magic, bits 12-15 write mark
  std::uint8_t attributes;           // 10: bit 0 hidden, bit 1 lock-protect
  std::uint8_t reserved1[5];         // 11
  char lockName[32];                 // 16
  std::uint64_t writeCount;          // 48: odd while a write runs, even between writes
  std::int64_t type;                 // 56
  unsigned char value[16];           // 64
  std::int64_t nDims;                // 80
  std::int64_t count;                // 88
  std::int64_t eltSize;              // 96
  std::int64_t dataSize;             // 104
  std::int64_t dims[GMEM_MAX_DIMS];  // 112
};
static_assert(sizeof(GMemSlotHeader) == GMEM_SLOT_HEADER_SIZE);
static_assert(offsetof(GMemSlotHeader, control) == 8);
static_assert(offsetof(GMemSlotHeader, attributes) == 10);
static_assert(offsetof(GMemSlotHeader, lockName) == 16);
static_assert(offsetof(GMemSlotHeader, writeCount) == 48);
static_assert(offsetof(GMemSlotHeader, type) == 56);
static_assert(offsetof(GMemSlotHeader, value) == 64);
static_assert(offsetof(GMemSlotHeader, nDims) == 80);
static_assert(offsetof(GMemSlotHeader, dataSize) == 104);
static_assert(offsetof(GMemSlotHeader, dims) == 112);

// One entry of a stored string array; offset runs from the entry to its text.
struct GMemStringEntry {
  std::int32_t length;
  std::int16_t kind;
  std::int16_t reserved;
  std::int64_t offset;
};
static_assert(sizeof(GMemStringEntry) == 16);

// An array descriptor followed by room for the dimensions beyond the eight
// of VYR_ARRAY_DESC, so that all 64 a slot can hold fit.
struct GMemArrayDesc {
  VYR_ARRAY_DESC desc;
  VYR_MEMINT moreDims[GMEM_MAX_DIMS - VYR_MAX_ARRAY_DIM];
};
static_assert(offsetof(GMemArrayDesc, moreDims) ==
              offsetof(VYR_ARRAY_DESC, dims) + VYR_MAX_ARRAY_DIM * sizeof(VYR_MEMINT));

// How the first bytes of a shared object look before anything is decoded.
enum class GMemHeaderKind {
  kSlot,     // a stamped slot header: CMemVar can attach to it
  kBlank,    // empty or all zeros: a creator has not yet stamped it
  kForeign,  // too small, or no magic: not a segment
};
// Classifies an object of objectSize bytes whose first `available` bytes
// (at most GMEM_SLOT_HEADER_SIZE are looked at) are `raw`. For kBlank and
// kForeign, *why (when not null) gets a short reason ("empty", "no header",
// "too small", "no segment header").
VYR_GMEM_EXPORT GMemHeaderKind GMemClassifyHeader(const void* raw, std::uint64_t available,
                                                  std::uint64_t objectSize, const char** why);

// What a slot header says, checked as a read checks it (CMemVar::Describe).
struct GMemSlotInfo {
  int writeStatus;  // status of the last write: 0, or -2, -4, -16 (a read
                    // that meets -1 reports a write under way instead)
  int type;         // the stored type code; for -2 the refused one
  int nDims;        // 0 for a scalar
  std::int64_t dims[GMEM_MAX_DIMS];
  std::uint64_t capacity;  // data bytes the segment holds
  std::uint64_t used;      // data bytes the stored value takes
  std::uint64_t needed;    // for -4: data bytes the refused value needed
  int hidden;
  int lockProtect;
  int writeMark;
  char lockName[32];  // NUL-terminated; empty without lock-protect
};

// Memory a caller provides for the data of one read (CMemVar::ReadVarInto).
class VYR_GMEM_EXPORT GMemCopyTarget {
 public:
  virtual ~GMemCopyTarget() = default;
  // Room for `bytes` bytes of the numeric array that `variable` describes
  // (type, flags and dimensions as read; its data is not yet set), or null
  // to give up the read. Called again when a retry finds another array.
  virtual void* Room(const VYR_VARIABLE& variable, std::uint64_t bytes) noexcept = 0;
  // Moves the `bytes` bytes at `from` in the mapping into room: copied from
  // the mapping unless the caller reads the same object another way (its
  // file, at the same offset). false fails the read. The reader's checks
  // hold either way: they look at the header before and after.
  virtual bool Fill(void* room, const unsigned char* from, std::uint64_t bytes) noexcept;
};

// How a write moves an array's numbers into the slot (CMemVar::WriteVarWith):
// copied into the mapping unless the caller writes the same object another
// way (its file, at the same offset). false fails the write.
class VYR_GMEM_EXPORT GMemCopySource {
 public:
  virtual ~GMemCopySource() = default;
  virtual bool Put(unsigned char* to, const void* from, std::uint64_t bytes) noexcept;
};

// The local buffer of a variable object, allocated with malloc.
struct GMemFreeDeleter {
  void operator()(unsigned char* p) const noexcept { std::free(p); }
};
using LocalBuffer = std::unique_ptr<unsigned char[], GMemFreeDeleter>;

class VYR_GMEM_EXPORT CMemVar {
 public:
  CMemVar();
  ~CMemVar();
  CMemVar(const CMemVar&) = delete;
  CMemVar& operator=(const CMemVar&) = delete;

  // Zeroes every field (the local buffer is freed).
  void Clear();
  // Attaches to the slot at header (slotSize = mapped size); stamps the magic
  // into a header that has none. 1, or 0 with the error text set.
  int Initialize(void* header, std::uint64_t slotSize);
  // Attaches for reading only, to a mapping that may be read-only: a header
  // without the magic is refused, nothing is ever written. Only the read
  // operations (ReadVar, ReadVarInto, Describe, StillCurrent, Info) may be
  // used then. 1, or 0 with the error text set.
  int Attach(const void* header, std::uint64_t slotSize);

  int IsHidden() const;
  int IsLockProtect() const;
  // Effective only on a header this object stamped (IsNewHeader).
  void SetHidden(int hidden);
  void SetLockProtect(int lockProtect);
  void SetLockName(const char* name);
  const char* GetLockName() const;

  int WriteVar(VYR_VARIABLE* variable, int scalarOnly, int noWriteMark,
               VYR_GMEM_ERROR_STATE* state);
  // WriteVar with the numbers of an array moved by `source`.
  int WriteVarWith(VYR_VARIABLE* variable, int scalarOnly, int noWriteMark,
                   VYR_GMEM_ERROR_STATE* state, GMemCopySource& source);
  VYR_VARIABLE* ReadVar(int noCopy, VYR_GMEM_ERROR_STATE* state);
  // Reads as ReadVar with a copy does, but copies a numeric array straight
  // into the memory `target` gives (the record's data then points there);
  // every other value is read into the local buffer as ReadVar does.
  VYR_VARIABLE* ReadVarInto(GMemCopyTarget& target, VYR_GMEM_ERROR_STATE* state);
  // 1 when the last successful read is still what the slot holds: no write
  // has begun since (for a noCopy record: its data is still that value).
  int StillCurrent() const;
  // 1 when the last read failed because writes kept overlapping it.
  int LastReadRaced() const { return lastReadRaced_; }
  // The slot's write count now: it moves on with every write that counts
  // (odd while one runs), so a caller that waits can tell a writer that
  // keeps writing from one that stopped inside its write.
  std::uint64_t GetWriteCount() const;
  // Fills info from one consistent look at the header, refusing a damaged
  // header as a read would (same message). 1, or 0 with the error text set.
  int Describe(GMemSlotInfo* info);

  char* ReAllocLocalBufferArea(std::uint64_t size);
  VYR_ARRAY_DESC* GetVyrArray(std::uint64_t size);
  VYR_ARRAY_DESC* GetVyrArrayNoCopy(char* data);

  // One line describing the slot; a static text replaced by the next call.
  const char* Info(long detail);
  // Frees the local buffer.
  void Release();

  int IsNewHeader() const { return newHeader_; }
  int GetStatus() const { return status_; }
  const char* GetErrorText() const { return errorText_; }
  VYR_VARIABLE* GetVariable() { return &variable_; }
  GMemSlotHeader* GetHeader() const { return header_; }
  std::uint64_t GetSlotSize() const { return slotSize_; }
  std::uint64_t GetBufferCapacity() const { return capacity_; }

  static int SupportedTypes(int type);
  static int VyrTypeSize(int type);
  static const char* VYRTypeToString(int type);

 private:
  void Prologue();
  // Clears the last error and checks the arguments of Initialize and Attach.
  bool UsableSlot(const void* header, std::uint64_t slotSize);
  void Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Fails a read with GMEM_ERR_INVALID_DATA; the record is zeroed again.
  VYR_VARIABLE* InvalidData(VYR_GMEM_ERROR_STATE& state, const char* what);
  void ClearDescription();
  const char* InfoLine(long detail);
  // Zeroes the variable record and the array descriptor.
  void ClearRecord();
  void SetWriteMark(int noWriteMark);
  // ReAllocLocalBufferArea and GetVyrArray for a caller that fills the first
  // `overwritten` bytes of a new buffer itself: only the rest is cleared.
  char* GrowLocalBuffer(std::uint64_t size, std::uint64_t overwritten);
  VYR_ARRAY_DESC* GetVyrArrayFor(std::uint64_t size, std::uint64_t overwritten);
  int WriteTooSmall(std::uint64_t needed, VYR_GMEM_ERROR_STATE* state);
  int WriteInvalid(const char* what, VYR_GMEM_ERROR_STATE* state);
  int WriteArray(VYR_VARIABLE* variable, VYR_GMEM_ERROR_STATE* state, GMemCopySource& source);
  // One attempt at a read; `step` says whether it stands or must be retried.
  enum class ReadStep { kDone, kUnderWay, kChanged };
  VYR_VARIABLE* ReadWithRetries(int noCopy, GMemCopyTarget* target, VYR_GMEM_ERROR_STATE* state);
  VYR_VARIABLE* ReadOnce(int noCopy, GMemCopyTarget* target, VYR_GMEM_ERROR_STATE& state,
                         ReadStep& step);
  VYR_VARIABLE* Decode(const GMemSlotHeader& h, int noCopy, GMemCopyTarget* target,
                       VYR_GMEM_ERROR_STATE& state);
  VYR_VARIABLE* ReadArray(const GMemSlotHeader& h, int noCopy, GMemCopyTarget* target,
                          VYR_GMEM_ERROR_STATE& state);
  // Copies the fixed header fields (and, when their count is sound, the
  // dimensions) into snapshot.
  void Snapshot(GMemSlotHeader& snapshot) const;
  // Whether the header still equals snapshot.
  bool Unchanged(const GMemSlotHeader& snapshot) const;
  void BeginWrite();
  void EndWrite();
  int WriteBody(VYR_VARIABLE* variable, int scalarOnly, int noWriteMark,
                VYR_GMEM_ERROR_STATE* state, GMemCopySource& source);
  VYR_MEMINT* DescDims() {
    return reinterpret_cast<VYR_MEMINT*>(reinterpret_cast<char*>(&array_) +
                                         offsetof(VYR_ARRAY_DESC, dims));
  }
  unsigned char* DataArea() const {
    return reinterpret_cast<unsigned char*>(header_) + GMEM_SLOT_HEADER_SIZE;
  }
  // Bytes a variable may use in the data area.
  std::uint64_t Capacity() const { return slotSize_ - GMEM_SEGMENT_OVERHEAD; }

  VYR_VARIABLE variable_;
  GMemArrayDesc array_;
  LocalBuffer buffer_;
  std::uint64_t capacity_;
  std::uint64_t slotSize_;
  GMemSlotHeader* header_;
  int newHeader_;
  int status_;
  char errorText_[2048];
  // What the last read saw, for StillCurrent; valid when readValid_ is set.
  GMemSlotHeader readHeader_;
  int readValid_;
  int lastReadRaced_;
  int readOnly_;              // attached through Attach
  std::uint64_t writeCount_;  // the odd count of the write under way
};

// Free-function spellings of the type utilities.
VYR_GMEM_EXPORT int SupportedTypes(int type);
VYR_GMEM_EXPORT int VyrTypeSize(int type);
VYR_GMEM_EXPORT const char* VYRTypeToString(int type);
