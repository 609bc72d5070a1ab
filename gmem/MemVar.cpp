// MemVar.cpp -- CMemVar: writing and reading the variable slot, the type
// utilities and the status texts.
#include "MemVar.h"

#include <emmintrin.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace {

constexpr std::uint16_t kMagicMask = 0x0FFF;
constexpr std::uint16_t kWriteMarkOne = 0x1000;
constexpr std::size_t kDescriptionStart = offsetof(GMemSlotHeader, type);  // 56
constexpr std::size_t kFixedHeader = offsetof(GMemSlotHeader, dims);       // 112
constexpr std::uint64_t kFirstBuffer = 1024;

bool MulOverflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  return __builtin_mul_overflow(a, b, out);
}

void AppendF(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendF(std::string& out, const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  out.append(big.data(), static_cast<std::size_t>(n));
}

// A read that a write overlapped is tried this many times in all; between
// the tries it waits a little longer each time (about 1.3 ms in all), so
// that a write under way in another process can end.
constexpr int kReadAttempts = 5;

void PauseBeforeRetry(int attempt) {
  static constexpr long kPauseNs[kReadAttempts] = {0, 0, 50000, 200000, 1000000};
  if (kPauseNs[attempt] == 0) {
    ::sched_yield();
    return;
  }
  timespec pause{0, kPauseNs[attempt]};
  ::nanosleep(&pause, nullptr);
}

// The write count is the one header field read and written as an atomic:
// readers order their look at the data between two looks at the header.
std::atomic_ref<std::uint64_t> WriteCountOf(GMemSlotHeader* h) {
  return std::atomic_ref<std::uint64_t>(h->writeCount);
}

// Orders a reader's loads: everything read before it is read before
// everything after it. The acquire fence keeps the compiler from moving
// loads across; lfence does the same for the processor, whose string copies
// (rep movs, which memcpy uses for middle sizes) may take their bytes out
// of order with the plain loads around them.
inline void OrderLoads() {
  std::atomic_thread_fence(std::memory_order_acquire);
  _mm_lfence();
}

// Statuses a writer leaves in the header; anything else is damage.
bool KnownWriteStatus(std::int64_t s) {
  return s == GMEM_FAILURE || s == GMEM_ERR_UNSUPPORTED_TYPE || s == GMEM_ERR_TOO_BIG ||
         s == GMEM_ERR_INVALID_DATA || s == GMEM_ERR_NOT_SCALAR;
}

// Checks the dimensions of a stored array against its element count; the
// product must be exact and must not overflow.
bool DimsMatchCount(const std::int64_t* dims, std::int64_t nDims, std::int64_t count) {
  std::uint64_t product = 1;
  for (std::int64_t i = 0; i < nDims; ++i) {
    if (dims[i] < 1) return false;
    if (MulOverflows(product, static_cast<std::uint64_t>(dims[i]), &product)) return false;
    if (product > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return false;
  }
  return count >= 1 && product == static_cast<std::uint64_t>(count);
}

}  // namespace

// ---------------------------------------------------------------------------
// Type utilities and status texts

int CMemVar::SupportedTypes(int type) {
  auto code = static_cast<unsigned>(type);
  if (code > 15) return 0;
  return (0xFAFEu >> code) & 1u;
}

int CMemVar::VyrTypeSize(int type) {
  static constexpr int kSizes[15] = {1, 2, 4, 4, 8, 8, 16, 16, 16, 0, 4, 2, 4, 8, 8};
  if (type < 1 || type > 15) return 0;
  return kSizes[type - 1];
}

const char* CMemVar::VYRTypeToString(int type) {
  static const char* const kNames[16] = {
      "VYR_TYP_UNDEF",  "VYR_TYP_BYTE",     "VYR_TYP_INT",     "VYR_TYP_LONG",
      "VYR_TYP_FLOAT",  "VYR_TYP_DOUBLE",   "VYR_TYP_COMPLEX", "VYR_TYP_STRING",
      "VYR_TYP_STRUCT", "VYR_TYP_DCOMPLEX", "VYR_TYP_PTR",     "VYR_TYP_OBJREF",
      "VYR_TYP_UINT",   "VYR_TYP_ULONG",    "VYR_TYP_LONG64",  "VYR_TYP_ULONG64"};
  if (type < 0 || type > 15) return "";
  return kNames[type];
}

int SupportedTypes(int type) { return CMemVar::SupportedTypes(type); }
int VyrTypeSize(int type) { return CMemVar::VyrTypeSize(type); }
const char* VYRTypeToString(int type) { return CMemVar::VYRTypeToString(type); }

extern "C" const char* GMemStatusToString(int status) {
  switch (status) {
    case GMEM_SUCCESS:
      return "Success";
    case GMEM_ERR_UNSUPPORTED_TYPE:
      return "Unsupported type";
    case GMEM_ERR_TOO_BIG:
      return "Data too big to fit in global memory";
    case GMEM_ERR_INVALID_DATA:
      return "Invalid data";
    case GMEM_ERR_NOT_SCALAR:
      return "Data not scalar";
    default:
      return "Unknown error";
  }
}

// ---------------------------------------------------------------------------
// Life cycle

CMemVar::CMemVar() { Clear(); }

CMemVar::~CMemVar() { Release(); }

void CMemVar::Clear() {
  std::memset(&variable_, 0, sizeof variable_);
  std::memset(&array_, 0, sizeof array_);
  buffer_.reset();  // a cleared object holds no buffer, so none can leak
  capacity_ = 0;
  slotSize_ = 0;
  header_ = nullptr;
  newHeader_ = 0;
  status_ = 0;
  errorText_[0] = '\0';
  std::memset(&readHeader_, 0, sizeof readHeader_);
  readValid_ = 0;
  lastReadRaced_ = 0;
  readOnly_ = 0;
  writeCount_ = 0;
}

void CMemVar::Release() {
  buffer_.reset();
  capacity_ = 0;
}

void CMemVar::Prologue() {
  status_ = 0;
  errorText_[0] = '\0';
}

void CMemVar::Fail(const char* format, ...) {
  status_ = -1;
  va_list args;
  va_start(args, format);
  std::vsnprintf(errorText_, sizeof errorText_, format, args);
  va_end(args);
}

bool CMemVar::UsableSlot(const void* header, std::uint64_t slotSize) {
  Prologue();
  if (!header) {
    Fail("Pointer to global shared memory is NULL.");
    return false;
  }
  if (slotSize < GMEM_SEGMENT_OVERHEAD) {
    Fail("Minimum size for global shared memory must be %d bytes.",
         static_cast<int>(GMEM_SEGMENT_OVERHEAD));
    return false;
  }
  return true;
}

int CMemVar::Initialize(void* header, std::uint64_t slotSize) {
  if (!UsableSlot(header, slotSize)) return 0;
  header_ = static_cast<GMemSlotHeader*>(header);
  slotSize_ = slotSize;
  readOnly_ = 0;
  readValid_ = 0;
  std::uint16_t control = header_->control;
  newHeader_ = (control & kMagicMask) != GMEM_SLOT_MAGIC;
  if (newHeader_)
    header_->control = static_cast<std::uint16_t>((control & 0xF000) | GMEM_SLOT_MAGIC);
  return 1;
}

int CMemVar::Attach(const void* header, std::uint64_t slotSize) {
  if (!UsableSlot(header, slotSize)) return 0;
  const auto* h = static_cast<const GMemSlotHeader*>(header);
  if ((h->control & kMagicMask) != GMEM_SLOT_MAGIC) {
    Fail("The shared memory holds no global memory segment header.");
    return 0;
  }
  // The object only reads through the pointer from here on (readOnly_ keeps
  // the writing operations away from it).
  header_ = const_cast<GMemSlotHeader*>(h);
  slotSize_ = slotSize;
  newHeader_ = 0;
  readOnly_ = 1;
  readValid_ = 0;
  return 1;
}

GMemHeaderKind GMemClassifyHeader(const void* raw, std::uint64_t available,
                                  std::uint64_t objectSize, const char** why) {
  auto say = [why](GMemHeaderKind kind, const char* text) {
    if (why) *why = text;
    return kind;
  };
  // A creator sizes its new object and then stamps the header; until then
  // the object is empty or its header all zeros.
  if (objectSize == 0) return say(GMemHeaderKind::kBlank, "empty");
  const auto* bytes = static_cast<const unsigned char*>(raw);
  const std::uint64_t looked =
      available < GMEM_SLOT_HEADER_SIZE ? available : GMEM_SLOT_HEADER_SIZE;
  if (objectSize >= GMEM_SEGMENT_OVERHEAD && looked == GMEM_SLOT_HEADER_SIZE &&
      std::all_of(bytes, bytes + looked, [](unsigned char c) { return c == 0; }))
    return say(GMemHeaderKind::kBlank, "no header");
  if (objectSize < GMEM_SEGMENT_OVERHEAD) return say(GMemHeaderKind::kForeign, "too small");
  if (looked < offsetof(GMemSlotHeader, attributes))
    return say(GMemHeaderKind::kForeign, "cannot be read");
  std::uint16_t control = 0;
  std::memcpy(&control, bytes + offsetof(GMemSlotHeader, control), sizeof control);
  if ((control & kMagicMask) != GMEM_SLOT_MAGIC)
    return say(GMemHeaderKind::kForeign, "no segment header");
  return say(GMemHeaderKind::kSlot, "");
}

// ---------------------------------------------------------------------------
// Header attributes

int CMemVar::IsHidden() const {
  if (!header_ || (header_->control & kMagicMask) != GMEM_SLOT_MAGIC) return 0;
  return header_->attributes & 1;
}

int CMemVar::IsLockProtect() const {
  if (!header_ || (header_->control & kMagicMask) != GMEM_SLOT_MAGIC) return 0;
  return (header_->attributes >> 1) & 1;
}

void CMemVar::SetHidden(int hidden) {
  if (!newHeader_ || !header_ || (header_->control & kMagicMask) != GMEM_SLOT_MAGIC) return;
  header_->attributes = static_cast<std::uint8_t>((header_->attributes & ~1u) | (hidden & 1));
}

void CMemVar::SetLockProtect(int lockProtect) {
  if (!newHeader_ || !header_ || (header_->control & kMagicMask) != GMEM_SLOT_MAGIC) return;
  header_->attributes =
      static_cast<std::uint8_t>((header_->attributes & ~2u) | ((lockProtect & 1) << 1));
}

void CMemVar::SetLockName(const char* name) {
  if (!newHeader_ || !header_ || !name || !*name) return;
  std::memset(header_->lockName, 0, sizeof header_->lockName);
  std::memcpy(header_->lockName, name, strnlen(name, sizeof header_->lockName - 1));
}

const char* CMemVar::GetLockName() const { return IsLockProtect() ? header_->lockName : nullptr; }

// ---------------------------------------------------------------------------
// Writing

void CMemVar::ClearDescription() {
  // Offsets 56 to 639: the description and the first 16 bytes of the data
  // area; magic, attributes and lock name stay. Plain 16-byte stores: this
  // runs on every write, where a string instruction's start-up would cost
  // more than the stores themselves.
  auto* p = reinterpret_cast<unsigned char*>(header_) + kDescriptionStart;
  const __m128i zero = _mm_setzero_si128();
  static_assert((GMEM_SEGMENT_OVERHEAD - kDescriptionStart) % 16 == 8);
  std::memset(p, 0, 8);
  for (std::size_t off = 8; off < GMEM_SEGMENT_OVERHEAD - kDescriptionStart; off += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + off), zero);
  header_->control &= kMagicMask;
}

void CMemVar::ClearRecord() {
  std::memset(&variable_, 0, sizeof variable_);
  // The room beyond the standard descriptor holds dimensions only after a
  // read of more than VYR_MAX_ARRAY_DIM of them.
  const bool spareUsed = array_.desc.nDims > VYR_MAX_ARRAY_DIM;
  std::memset(&array_.desc, 0, sizeof array_.desc);
  if (spareUsed) std::memset(array_.moreDims, 0, sizeof array_.moreDims);
}

void CMemVar::SetWriteMark(int noWriteMark) {
  if (noWriteMark == 0)
    header_->control = static_cast<std::uint16_t>((header_->control & kMagicMask) | kWriteMarkOne);
}

int CMemVar::WriteTooSmall(std::uint64_t needed, VYR_GMEM_ERROR_STATE* state) {
  ClearDescription();
  header_->writeStatus = GMEM_ERR_TOO_BIG;
  std::memcpy(header_->value, &needed, sizeof needed);
  if (state) {
    state->status = GMEM_ERR_TOO_BIG;
    state->size = needed;
  }
  Fail("Global memory size too small: Current size :%llu Needed size: %llu",
       static_cast<unsigned long long>(Capacity()), static_cast<unsigned long long>(needed));
  return -1;
}

// A variable whose own description cannot be stored (no descriptor, too many
// dimensions, sizes that overflow 64 bits): refused as invalid data, so that
// nothing is written outside the header's fields or the data area.
int CMemVar::WriteInvalid(const char* what, VYR_GMEM_ERROR_STATE* state) {
  ClearDescription();
  header_->writeStatus = GMEM_ERR_INVALID_DATA;
  if (state) state->status = GMEM_ERR_INVALID_DATA;
  Fail("%s: %s", GMemStatusToString(GMEM_ERR_INVALID_DATA), what);
  return -1;
}

void CMemVar::BeginWrite() {
  // Odd while the write runs, also after a writer that died with the count
  // odd. Release: the count is stored before anything the write changes.
  writeCount_ = (WriteCountOf(header_).load(std::memory_order_relaxed) + 1) | 1;
  WriteCountOf(header_).store(writeCount_, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

void CMemVar::EndWrite() {
  // Even again, after everything the write changed.
  WriteCountOf(header_).store(writeCount_ + 1, std::memory_order_release);
}

bool GMemCopyTarget::Fill(void* room, const unsigned char* from, std::uint64_t bytes) noexcept {
  std::memcpy(room, from, bytes);
  return true;
}

bool GMemCopySource::Put(unsigned char* to, const void* from, std::uint64_t bytes) noexcept {
  std::memcpy(to, from, bytes);
  return true;
}

int CMemVar::WriteVar(VYR_VARIABLE* variable, int scalarOnly, int noWriteMark,
                      VYR_GMEM_ERROR_STATE* state) {
  GMemCopySource copy;
  return WriteVarWith(variable, scalarOnly, noWriteMark, state, copy);
}

int CMemVar::WriteVarWith(VYR_VARIABLE* variable, int scalarOnly, int noWriteMark,
                          VYR_GMEM_ERROR_STATE* state, GMemCopySource& source) {
  Prologue();
  if (state) *state = {};
  if (!header_) {
    Fail("Global memory has not yet been mapped.");
    return -1;
  }
  if (readOnly_) {
    Fail("The segment is attached for reading only.");
    return -1;
  }
  if (!variable) {
    Fail("VYR variable reference is NULL.");
    return -1;
  }
  BeginWrite();
  const int result = WriteBody(variable, scalarOnly, noWriteMark, state, source);
  EndWrite();
  return result;
}

int CMemVar::WriteBody(VYR_VARIABLE* variable, int scalarOnly, int noWriteMark,
                       VYR_GMEM_ERROR_STATE* state, GMemCopySource& source) {
  ClearDescription();
  header_->writeStatus = GMEM_FAILURE;  // a write is under way

  const int type = variable->type;
  if (type == VYR_TYP_UNDEF) {
    header_->writeStatus = GMEM_SUCCESS;
    return 0;
  }
  if (!SupportedTypes(type)) {
    header_->writeStatus = GMEM_ERR_UNSUPPORTED_TYPE;
    header_->type = type;
    if (state) {
      state->status = GMEM_ERR_UNSUPPORTED_TYPE;
      state->type = type;
    }
    Fail("Unsupported VYR data type: %s.", VYRTypeToString(type));
    return -1;
  }

  if (variable->flags & VYR_VFLAG_ARRAY) {
    SetWriteMark(noWriteMark);
    if (scalarOnly) {
      header_->writeStatus = GMEM_ERR_NOT_SCALAR;
      if (state) state->status = GMEM_ERR_NOT_SCALAR;
      Fail("Cannot write array variable when requested to only write scalar values.");
      return -1;
    }
    return WriteArray(variable, state, source);
  }

  SetWriteMark(noWriteMark);
  header_->type = type;
  if (type != VYR_TYP_STRING) {
    std::memcpy(header_->value, variable->value.bytes, sizeof header_->value);
    header_->writeStatus = GMEM_SUCCESS;
    return 0;
  }
  // A negative length is stored as the empty string.
  const VYR_STRING_DESC& str = variable->value.str;
  const std::uint64_t length = str.length > 0 ? static_cast<std::uint64_t>(str.length) : 0;
  if (length + 1 > Capacity()) return WriteTooSmall(length + 1, state);
  unsigned char* area = DataArea();
  std::memset(area, 0, length + 1);
  // Copy at most length characters, stopping early at a NUL.
  if (str.text && length > 0) std::memcpy(area, str.text, strnlen(str.text, length));
  const std::int64_t stored = static_cast<std::int64_t>(length);
  std::memcpy(header_->value, &stored, sizeof stored);
  header_->writeStatus = GMEM_SUCCESS;
  return 0;
}

int CMemVar::WriteArray(VYR_VARIABLE* variable, VYR_GMEM_ERROR_STATE* state,
                        GMemCopySource& source) {
  const VYR_ARRAY_DESC* desc = variable->value.arr;
  if (!desc) return WriteInvalid("the array descriptor is NULL.", state);
  const int nDims = desc->nDims;
  if (nDims < 1 || nDims > GMEM_MAX_DIMS) {
    char what[96];
    std::snprintf(what, sizeof what, "an array of %d dimensions (1 to %d can be stored).", nDims,
                  GMEM_MAX_DIMS);
    return WriteInvalid(what, state);
  }
  // The interpreter's descriptor may carry more than VYR_MAX_ARRAY_DIM
  // dimensions behind the declared ones.
  const auto* dims = reinterpret_cast<const VYR_MEMINT*>(reinterpret_cast<const char*>(desc) +
                                                         offsetof(VYR_ARRAY_DESC, dims));
  std::uint64_t count = 1;
  for (int i = 0; i < nDims; ++i) {
    if (dims[i] < 1) {
      char what[96];
      std::snprintf(what, sizeof what, "dimension %d has size %lld.", i + 1,
                    static_cast<long long>(dims[i]));
      return WriteInvalid(what, state);
    }
    if (MulOverflows(count, static_cast<std::uint64_t>(dims[i]), &count) ||
        count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return WriteInvalid("the element count overflows 64 bits.", state);
  }
  if (!desc->data) return WriteInvalid("the array data is NULL.", state);

  const int type = variable->type;
  unsigned char* area = DataArea();
  std::uint64_t dataSize = 0;
  if (type != VYR_TYP_STRING) {
    const std::uint64_t eltSize = static_cast<std::uint64_t>(VyrTypeSize(type));
    if (MulOverflows(eltSize, count, &dataSize))
      return WriteInvalid("the data size overflows 64 bits.", state);
    if (dataSize > Capacity()) return WriteTooSmall(dataSize, state);
    if (!source.Put(area, desc->data, dataSize)) {
      // The header keeps saying that this write did not complete.
      if (state) state->status = GMEM_FAILURE;
      Fail("The data could not be written into the segment.");
      return -1;
    }
    header_->eltSize = static_cast<std::int64_t>(eltSize);
  } else {
    const auto* strings = reinterpret_cast<const VYR_STRING_DESC*>(desc->data);
    std::uint64_t chars = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::int32_t length = strings[i].length;
      chars += static_cast<std::uint64_t>(length > 0 ? length : 0) + 1;
    }
    std::uint64_t entries = 0;
    if (MulOverflows(count, sizeof(GMemStringEntry), &entries) ||
        __builtin_add_overflow(entries, chars, &dataSize))
      return WriteInvalid("the data size overflows 64 bits.", state);
    if (dataSize > Capacity()) return WriteTooSmall(dataSize, state);
    std::memset(area, 0, dataSize);
    std::uint64_t next = entries;
    for (std::uint64_t i = 0; i < count; ++i) {
      const VYR_STRING_DESC& s = strings[i];
      const std::int32_t length = s.length > 0 ? s.length : 0;
      GMemStringEntry entry{};
      entry.length = length;
      entry.offset = static_cast<std::int64_t>(next - i * sizeof(GMemStringEntry));
      std::memcpy(area + i * sizeof(GMemStringEntry), &entry, sizeof entry);
      if (length > 0 && s.text)
        std::memcpy(area + next, s.text, strnlen(s.text, static_cast<std::size_t>(length)));
      next += static_cast<std::uint64_t>(length) + 1;
    }
    header_->eltSize = sizeof(VYR_STRING_DESC);
  }
  header_->type = type;
  header_->nDims = nDims;
  header_->count = static_cast<std::int64_t>(count);
  header_->dataSize = static_cast<std::int64_t>(dataSize);
  std::memcpy(header_->dims, dims, static_cast<std::size_t>(nDims) * sizeof(std::int64_t));
  header_->writeStatus = GMEM_SUCCESS;
  return 0;
}

// ---------------------------------------------------------------------------
// Reading

char* CMemVar::ReAllocLocalBufferArea(std::uint64_t size) { return GrowLocalBuffer(size, 0); }

char* CMemVar::GrowLocalBuffer(std::uint64_t size, std::uint64_t overwritten) {
  if (size == 0) return nullptr;
  if (capacity_ >= size) return reinterpret_cast<char*>(buffer_.get());
  std::uint64_t want = size > kFirstBuffer ? size : kFirstBuffer;
  // A new buffer reads as zeros. The first `overwritten` bytes are about to
  // be filled by the caller, so only the rest is cleared here: clearing
  // memory only to copy over it doubles the cost of a read into a new
  // buffer (the C library hands out reused memory, which it would have to
  // clear first).
  LocalBuffer grown(static_cast<unsigned char*>(std::malloc(want)));
  if (!grown) {
    Fail("Failed to create internal buffer.");
    return nullptr;
  }
  const std::uint64_t filled = overwritten < size ? overwritten : size;
  std::memset(grown.get() + filled, 0, want - filled);
  buffer_ = std::move(grown);
  capacity_ = want;
  return reinterpret_cast<char*>(buffer_.get());
}

VYR_ARRAY_DESC* CMemVar::GetVyrArray(std::uint64_t size) { return GetVyrArrayFor(size, 0); }

VYR_ARRAY_DESC* CMemVar::GetVyrArrayFor(std::uint64_t size, std::uint64_t overwritten) {
  char* data = GrowLocalBuffer(size, overwritten);
  if (!data) return nullptr;
  return GetVyrArrayNoCopy(data);
}

VYR_ARRAY_DESC* CMemVar::GetVyrArrayNoCopy(char* data) {
  variable_.flags = VYR_VFLAG_ARRAY;
  variable_.value.arr = &array_.desc;
  array_.desc.data = data;
  return &array_.desc;
}

VYR_VARIABLE* CMemVar::InvalidData(VYR_GMEM_ERROR_STATE& state, const char* what) {
  ClearRecord();
  state = {};
  state.status = GMEM_ERR_INVALID_DATA;
  Fail("%s: %s", GMemStatusToString(GMEM_ERR_INVALID_DATA), what);
  return nullptr;
}

namespace {

// What makes a header impossible to read, as the text after "Invalid data: ",
// or null for a sound one. Only the header: a read also checks what the data
// area holds (a string's terminator, the string entries). A type that the
// slot cannot hold is not damage; a read reports it as unsupported.
const char* HeaderDamage(const GMemSlotHeader& h, std::uint64_t capacity) {
  const std::int64_t s = h.writeStatus;
  const std::int64_t t = h.type;
  if (s != GMEM_SUCCESS) {
    if (!KnownWriteStatus(s)) return "the slot header holds an unknown write status.";
    if (s == GMEM_ERR_UNSUPPORTED_TYPE && (t < 0 || t > 255))
      return "the slot header holds an unknown type code.";
    return nullptr;
  }
  if (t == VYR_TYP_UNDEF) return nullptr;
  if (t < 0 || t > 255) return "the slot header holds an unknown type code.";
  if (!CMemVar::SupportedTypes(static_cast<int>(t))) return nullptr;
  if (h.nDims < 0 || h.nDims > GMEM_MAX_DIMS)
    return "the slot header holds an impossible number of dimensions.";
  if (h.nDims == 0) {
    if (t != VYR_TYP_STRING) return nullptr;
    std::int64_t length;
    std::memcpy(&length, h.value, sizeof length);
    if (length < 0 || length > std::numeric_limits<std::int32_t>::max() ||
        static_cast<std::uint64_t>(length) + 1 > capacity)
      return "the stored string does not fit in the mapping.";
    return nullptr;
  }
  if (!DimsMatchCount(h.dims, h.nDims, h.count))
    return "the element count does not match the dimensions.";
  if (h.eltSize != CMemVar::VyrTypeSize(static_cast<int>(t)))
    return "the element size does not match the type.";
  if (h.dataSize < 0 || static_cast<std::uint64_t>(h.dataSize) > capacity)
    return "the data size exceeds the mapping.";
  std::uint64_t table = 0;
  if (MulOverflows(static_cast<std::uint64_t>(h.count), static_cast<std::uint64_t>(h.eltSize),
                   &table))
    return "the data size overflows 64 bits.";
  const auto dataSize = static_cast<std::uint64_t>(h.dataSize);
  if (t != VYR_TYP_STRING ? dataSize != table : dataSize < table)
    return "the data size does not match the elements.";
  return nullptr;
}

bool WriteUnderWay(const GMemSlotHeader& h) {
  return (h.writeCount & 1) != 0 || h.writeStatus == GMEM_FAILURE;
}

}  // namespace

void CMemVar::Snapshot(GMemSlotHeader& snapshot) const {
  std::memcpy(&snapshot, header_, kFixedHeader);
  if (snapshot.nDims > 0 && snapshot.nDims <= GMEM_MAX_DIMS)
    std::memcpy(snapshot.dims, header_->dims,
                static_cast<std::size_t>(snapshot.nDims) * sizeof(std::int64_t));
}

bool CMemVar::Unchanged(const GMemSlotHeader& snapshot) const {
  // Copied first, compared after: memcmp on memory that another process is
  // changing may load a differing byte again to compute its result, see it
  // changed back, and call the two equal.
  GMemSlotHeader now;
  std::memcpy(&now, header_, kFixedHeader);
  if (std::memcmp(&now, &snapshot, kFixedHeader) != 0) return false;
  if (snapshot.nDims > 0 && snapshot.nDims <= GMEM_MAX_DIMS) {
    const auto bytes = static_cast<std::size_t>(snapshot.nDims) * sizeof(std::int64_t);
    std::memcpy(now.dims, header_->dims, bytes);
    return std::memcmp(now.dims, snapshot.dims, bytes) == 0;
  }
  return true;
}

std::uint64_t CMemVar::GetWriteCount() const {
  return header_ ? WriteCountOf(header_).load(std::memory_order_acquire) : 0;
}

int CMemVar::StillCurrent() const {
  if (!header_ || !readValid_) return 0;
  OrderLoads();
  return Unchanged(readHeader_) ? 1 : 0;
}

VYR_VARIABLE* CMemVar::ReadVar(int noCopy, VYR_GMEM_ERROR_STATE* statePtr) {
  return ReadWithRetries(noCopy, nullptr, statePtr);
}

VYR_VARIABLE* CMemVar::ReadVarInto(GMemCopyTarget& target, VYR_GMEM_ERROR_STATE* statePtr) {
  return ReadWithRetries(0, &target, statePtr);
}

VYR_VARIABLE* CMemVar::ReadWithRetries(int noCopy, GMemCopyTarget* target,
                                       VYR_GMEM_ERROR_STATE* statePtr) {
  VYR_GMEM_ERROR_STATE scratch{};
  VYR_GMEM_ERROR_STATE& state = statePtr ? *statePtr : scratch;
  lastReadRaced_ = 0;
  readValid_ = 0;
  ReadStep step = ReadStep::kDone;
  VYR_VARIABLE* record = nullptr;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (attempt > 0) PauseBeforeRetry(attempt);
    record = ReadOnce(noCopy, target, state, step);
    if (step == ReadStep::kDone) {
      readValid_ = record && state.status == GMEM_SUCCESS;
      return record;
    }
    // A write under way when the reader first looks is reported at once,
    // as the slot says; one met after an overlap is waited for.
    if (step == ReadStep::kUnderWay && attempt == 0) return record;
  }
  if (step == ReadStep::kUnderWay) return record;
  // Every attempt overlapped a write: nothing of it is handed out.
  ClearRecord();
  state = {};
  state.status = GMEM_FAILURE;
  lastReadRaced_ = 1;
  Fail(
      "Global memory variable changed while it was read: another process wrote it during "
      "each of %d attempts.",
      kReadAttempts);
  return nullptr;
}

VYR_VARIABLE* CMemVar::ReadOnce(int noCopy, GMemCopyTarget* target, VYR_GMEM_ERROR_STATE& state,
                                ReadStep& step) {
  Prologue();
  state = {};
  ClearRecord();
  step = ReadStep::kDone;
  if (!header_) {
    Fail("Global memory has not yet been mapped.");
    return nullptr;
  }
  // One snapshot of the header: another process may change it at any moment,
  // so every check and every use below reads the copy. The data is taken
  // after it (acquire) and before the second look.
  GMemSlotHeader& h = readHeader_;
  Snapshot(h);
  OrderLoads();
  if (WriteUnderWay(h)) {
    state.status = GMEM_FAILURE;
    Fail("Last global memory write generated an error: %s", GMemStatusToString(GMEM_FAILURE));
    step = ReadStep::kUnderWay;
    return nullptr;
  }
  VYR_VARIABLE* record = Decode(h, noCopy, target, state);
  OrderLoads();
  if (!Unchanged(h)) step = ReadStep::kChanged;
  return record;
}

VYR_VARIABLE* CMemVar::Decode(const GMemSlotHeader& h, int noCopy, GMemCopyTarget* target,
                              VYR_GMEM_ERROR_STATE& state) {
  const std::int64_t s = h.writeStatus;
  const std::int64_t t = h.type;
  if (const char* damage = HeaderDamage(h, Capacity())) return InvalidData(state, damage);

  if (s != GMEM_SUCCESS) {
    state.status = static_cast<std::int32_t>(s);
    Fail("Last global memory write generated an error: %s",
         GMemStatusToString(static_cast<int>(s)));
    if (s == GMEM_ERR_TOO_BIG) {
      std::uint64_t needed;
      std::memcpy(&needed, h.value, sizeof needed);
      state.size = needed;
      variable_.type = VYR_TYP_ULONG64;
      variable_.value.ul64 = needed;
      return &variable_;
    }
    if (s == GMEM_ERR_UNSUPPORTED_TYPE) {
      state.type = static_cast<std::int32_t>(t);
      variable_.type = static_cast<std::uint8_t>(t);
      return &variable_;
    }
    return nullptr;
  }
  if (t == VYR_TYP_UNDEF) return &variable_;
  if (!SupportedTypes(static_cast<int>(t))) {
    state.status = GMEM_ERR_UNSUPPORTED_TYPE;
    state.type = static_cast<std::int32_t>(t);
    Fail("Unsupported VYR data type: %s.", VYRTypeToString(static_cast<int>(t)));
    return nullptr;
  }
  if (h.nDims != 0) return ReadArray(h, noCopy, target, state);

  // Scalar.
  variable_.flags = 0;
  variable_.type = static_cast<std::uint8_t>(t);
  std::memcpy(variable_.value.bytes, h.value, sizeof h.value);
  if (t != VYR_TYP_STRING) return &variable_;

  std::int64_t length;
  std::memcpy(&length, h.value, sizeof length);
  const unsigned char* area = DataArea();
  if (area[length] != '\0') return InvalidData(state, "the stored string has no terminator.");
  // The text and its terminator are written below.
  char* text = GrowLocalBuffer(static_cast<std::uint64_t>(length) + 1,
                               static_cast<std::uint64_t>(length) + 1);
  if (!text) {
    std::memset(&variable_, 0, sizeof variable_);
    return nullptr;
  }
  std::memcpy(text, area, static_cast<std::size_t>(length));
  text[length] = '\0';
  variable_.value.str.length = static_cast<std::int32_t>(length);
  variable_.value.str.kind = 0;
  variable_.value.str.reserved = 0;
  variable_.value.str.text = text;
  return &variable_;
}

VYR_VARIABLE* CMemVar::ReadArray(const GMemSlotHeader& h, int noCopy, GMemCopyTarget* target,
                                 VYR_GMEM_ERROR_STATE& state) {
  // HeaderDamage has checked the dimensions, sizes and their products.
  const std::int64_t nDims = h.nDims;
  const int t = static_cast<int>(h.type);
  const std::int64_t count = h.count;
  const std::uint64_t dataSize = static_cast<std::uint64_t>(h.dataSize);
  const std::uint64_t table =
      static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(h.eltSize);

  // The record first, so that a caller's target sees what it gets room for.
  variable_.flags = VYR_VFLAG_ARRAY | VYR_VFLAG_X10;
  variable_.type = static_cast<std::uint8_t>(t);
  variable_.value.arr = &array_.desc;
  array_.desc.eltSize = h.eltSize;
  array_.desc.byteSize = static_cast<VYR_MEMINT>(t == VYR_TYP_STRING ? table : dataSize);
  array_.desc.count = count;
  array_.desc.nDims = static_cast<std::uint8_t>(nDims);
  std::memcpy(DescDims(), h.dims, static_cast<std::size_t>(nDims) * sizeof(std::int64_t));
  auto failed = [&] {
    ClearRecord();
    return static_cast<VYR_VARIABLE*>(nullptr);
  };

  unsigned char* area = DataArea();
  if (t != VYR_TYP_STRING) {
    if (noCopy) {
      array_.desc.data = reinterpret_cast<char*>(area);
    } else if (target) {
      void* room = target->Room(variable_, dataSize);
      if (!room) {
        Fail("No memory was given for the data.");
        return failed();
      }
      if (!target->Fill(room, area, dataSize)) {
        Fail("The data could not be read from the segment.");
        return failed();
      }
      array_.desc.data = static_cast<char*>(room);
    } else {
      // A copy fills all dataSize bytes at once.
      char* local = GrowLocalBuffer(dataSize, dataSize);
      if (!local) return failed();
      std::memcpy(local, area, dataSize);
      array_.desc.data = local;
    }
    return &variable_;
  }

  const std::uint64_t need = noCopy ? table : dataSize;
  char* buffer = GrowLocalBuffer(need, need);  // cleared right below
  if (!buffer) return failed();
  array_.desc.data = buffer;
  auto* local = reinterpret_cast<unsigned char*>(buffer);
  std::memset(local, 0, need);
  std::uint64_t cursor = table;  // where the next text goes (in a copy)
  for (std::int64_t i = 0; i < count; ++i) {
    GMemStringEntry entry;
    const std::uint64_t at = static_cast<std::uint64_t>(i) * sizeof entry;
    std::memcpy(&entry, area + at, sizeof entry);
    VYR_STRING_DESC str{};
    str.kind = 1;
    str.length = entry.length;
    if (entry.length < 0) return InvalidData(state, "a string entry has a negative length.");
    if (entry.length > 0) {
      // The text must lie inside the data area behind the entries, and its
      // terminator too.
      std::int64_t pos = 0;
      const auto len = static_cast<std::uint64_t>(entry.length);
      if (__builtin_add_overflow(static_cast<std::int64_t>(at), entry.offset, &pos) ||
          pos < static_cast<std::int64_t>(table) || static_cast<std::uint64_t>(pos) >= dataSize ||
          len >= dataSize - static_cast<std::uint64_t>(pos))
        return InvalidData(state, "a string entry leaves the data area.");
      const unsigned char* text = area + pos;
      if (text[len] != '\0') return InvalidData(state, "a stored string has no terminator.");
      // Texts take length + 1 bytes each, as the writer lays them out;
      // entries that share or overlap texts would need more than the slot
      // holds (and more than a copy has room for).
      if (len >= dataSize - cursor) return InvalidData(state, "the string entries overlap.");
      if (noCopy) {
        str.text = reinterpret_cast<char*>(const_cast<unsigned char*>(text));
      } else {
        std::memcpy(local + cursor, text, len);
        local[cursor + len] = '\0';
        str.text = reinterpret_cast<char*>(local + cursor);
      }
      cursor += len + 1;
    } else {
      if (cursor >= dataSize) return InvalidData(state, "the string entries overlap.");
      cursor += 1;
    }
    std::memcpy(local + at, &str, sizeof str);
  }
  return &variable_;
}

int CMemVar::Describe(GMemSlotInfo* info) {
  Prologue();
  lastReadRaced_ = 0;
  if (!info) {
    Fail("No place for the description was given.");
    return 0;
  }
  if (!header_) {
    Fail("Global memory has not yet been mapped.");
    return 0;
  }
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (attempt > 0) PauseBeforeRetry(attempt);
    GMemSlotHeader h;
    Snapshot(h);
    OrderLoads();
    const bool underWay = WriteUnderWay(h);
    const char* damage = underWay ? nullptr : HeaderDamage(h, Capacity());
    OrderLoads();
    if (!Unchanged(h)) continue;
    if (damage) {
      Fail("%s: %s", GMemStatusToString(GMEM_ERR_INVALID_DATA), damage);
      return 0;
    }
    *info = {};
    info->capacity = Capacity();
    info->hidden = h.attributes & 1;
    info->lockProtect = (h.attributes >> 1) & 1;
    info->writeMark = h.control >> 12;
    if (info->lockProtect)
      std::memcpy(info->lockName, h.lockName, strnlen(h.lockName, sizeof h.lockName - 1));
    if (underWay) {
      info->writeStatus = GMEM_FAILURE;
      return 1;
    }
    info->writeStatus = static_cast<int>(h.writeStatus);
    info->type = static_cast<int>(h.type);  // HeaderDamage has bounded it
    if (h.writeStatus == GMEM_ERR_TOO_BIG) std::memcpy(&info->needed, h.value, sizeof info->needed);
    if (h.writeStatus != GMEM_SUCCESS || !SupportedTypes(info->type)) return 1;
    if (h.nDims != 0) {
      info->nDims = static_cast<int>(h.nDims);
      std::memcpy(info->dims, h.dims, static_cast<std::size_t>(h.nDims) * sizeof(std::int64_t));
      info->used = static_cast<std::uint64_t>(h.dataSize);
    } else if (h.type == VYR_TYP_STRING) {
      std::int64_t length;
      std::memcpy(&length, h.value, sizeof length);
      info->used = static_cast<std::uint64_t>(length) + 1;
    }
    return 1;
  }
  lastReadRaced_ = 1;
  Fail(
      "Global memory variable changed while it was read: another process wrote it during "
      "each of %d attempts.",
      kReadAttempts);
  return 0;
}

// ---------------------------------------------------------------------------
// Listing

const char* CMemVar::Info(long detail) {
  try {
    return InfoLine(detail);
  } catch (const std::bad_alloc&) {
    return "<Error: out of memory>";
  }
}

const char* CMemVar::InfoLine(long detail) {
  // Grows with the line: a description of 64 dimensions or a large double
  // does not fit a fixed buffer.
  static std::string line;
  line.clear();
  if (!header_) {
    line = "<Error: Global segment not mapped>";
    return line.c_str();
  }
  GMemSlotHeader h;
  std::memcpy(&h, header_, kFixedHeader);
  const std::int64_t s = h.writeStatus;
  if (detail) {
    if (s == GMEM_ERR_UNSUPPORTED_TYPE)
      AppendF(line, "<%d: %s : %d> ", -2, GMemStatusToString(-2), static_cast<int>(h.type));
    else if (s == GMEM_ERR_TOO_BIG) {
      long long needed;
      std::memcpy(&needed, h.value, sizeof needed);
      AppendF(line, "<%d: %s : %lld> ", -4, GMemStatusToString(-4), needed);
    } else {
      int code = (s >= std::numeric_limits<int>::min() && s <= std::numeric_limits<int>::max())
                     ? static_cast<int>(s)
                     : GMEM_FAILURE;
      AppendF(line, "<%d: %s> ", code, GMemStatusToString(code));
    }
  }
  if (h.type == VYR_TYP_UNDEF) {
    line += "<Undefined>";
    return line.c_str();
  }
  if (h.nDims < 0 || h.nDims > GMEM_MAX_DIMS) {
    AppendF(line, "<%d: %s>", GMEM_ERR_INVALID_DATA, GMemStatusToString(GMEM_ERR_INVALID_DATA));
    return line.c_str();
  }
  if (h.nDims != 0) {
    AppendF(line, "%lld ", static_cast<long long>(h.nDims));
    std::int64_t dims[GMEM_MAX_DIMS];
    std::memcpy(dims, header_->dims, static_cast<std::size_t>(h.nDims) * sizeof(std::int64_t));
    for (std::int64_t i = 0; i < h.nDims; ++i)
      AppendF(line, "%lld ", static_cast<long long>(dims[i]));
    AppendF(line, "%lld ", static_cast<long long>(h.type));
    AppendF(line, "%lld ", static_cast<long long>(h.count));
    return line.c_str();
  }
  VYR_ALLTYPES v;
  std::memcpy(&v, h.value, sizeof v);
  std::string value;
  switch (h.type) {
    case VYR_TYP_BYTE:
      AppendF(value, "%d ", v.c);
      break;
    case VYR_TYP_INT:
      AppendF(value, "%d ", v.i);
      break;
    case VYR_TYP_LONG:
    case VYR_TYP_OBJREF:
    case VYR_TYP_ULONG:
      AppendF(value, "%d ", v.l);
      break;
    case VYR_TYP_UINT:
      AppendF(value, "%d ", v.ui);
      break;
    case VYR_TYP_FLOAT:
      AppendF(value, "%f ", static_cast<double>(v.f));
      break;
    case VYR_TYP_DOUBLE:
      AppendF(value, "%f ", v.d);
      break;
    case VYR_TYP_COMPLEX:
      AppendF(value, "COMPLEX(%f, %f)", static_cast<double>(v.cmp.r), static_cast<double>(v.cmp.i));
      break;
    case VYR_TYP_DCOMPLEX:
      AppendF(value, "DCOMPLEX(%f, %f)", v.dcmp.r, v.dcmp.i);
      break;
    case VYR_TYP_LONG64:
      AppendF(value, "%lld ", static_cast<long long>(v.l64));
      break;
    case VYR_TYP_ULONG64:
      AppendF(value, "%llu ", static_cast<unsigned long long>(v.ul64));
      break;
    case VYR_TYP_STRING: {
      std::int64_t length;
      std::memcpy(&length, h.value, sizeof length);
      if (length < 0 || static_cast<std::uint64_t>(length) + 1 > Capacity()) {
        AppendF(value, "<%d: %s>", GMEM_ERR_INVALID_DATA,
                GMemStatusToString(GMEM_ERR_INVALID_DATA));
      } else if (length == 0) {
        value = "\"\"";
      } else {
        // At most 120 characters, and only those before a NUL.
        const auto* area = reinterpret_cast<const char*>(DataArea());
        std::size_t shown = strnlen(area, static_cast<std::size_t>(length < 120 ? length : 120));
        value = "\"";
        value.append(area, shown);
        if (length > 124) value += "...";
        value += "\"";
      }
      break;
    }
    default:
      break;
  }
  AppendF(line, "%d  %s", static_cast<int>(h.type), value.c_str());
  return line.c_str();
}
