// Variables: array blocks, temporaries, freeing and copying values, and the
// variable-making operations.
//
// Ownership: a variable owns its array block (descriptor and data in one
// allocation), the runtime-owned texts of its strings and of the string tags
// of its structure data. It never owns the heap variables its pointer values
// name. Temporaries are records the runtime allocates and registers; they
// live until VYR_Deltmp (or the end of a call that raised).
//
// Thread use: temporaries are made and freed only by the operations the
// interpreter does not lock (UnlockedEntry): on worker threads the module
// serialises those calls with its own mutex, so the temporary registry takes
// no lock. Other threads may store strings or look up heap variables
// meanwhile (those registries keep their own locks).
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "flat_table.hpp"
#include "host_internal.hpp"
#include "memory.hpp"

namespace vyrhost::detail {
namespace {

// An array block is the descriptor with the data right behind it, 8-byte
// aligned (enough for every element type), in one block (memory.hpp). The
// descriptor ends after its nDims dimensions: the dimension slots beyond
// them are not part of it (the data starts there), which saves 40 to 56
// bytes on every one- or two-dimensional array. Every field keeps its
// offset; no reader looks past nDims dimensions.
size_t arrayHeader(int nDims) {
  return offsetof(VYR_ARRAY_DESC, dims) + sizeof(VYR_MEMINT) * static_cast<size_t>(nDims);
}
static_assert(offsetof(VYR_ARRAY_DESC, dims) % kBlockAlign == 0);

// Numeric data a caller asked to leave uninitialised (it fills every element
// itself) is left as the allocator hands it out in optimised builds: writing
// it twice would double the memory traffic of a large read and take its page
// faults while the caller holds its lock. Builds with assertions fill it
// with this byte instead, so that an element a module forgot to write stands
// out in tests.
#ifdef NDEBUG
constexpr bool kFillUninitialised = false;
#else
constexpr bool kFillUninitialised = true;
#endif
constexpr unsigned char kUninitialisedByte = 0xA5;

// A temporary's record: the variable handed out (its address is the
// temporary's identity) and its sequence number.
struct TempRecord {
  VYR_VARIABLE var{};
  uint64_t seq = 0;
};
static_assert(offsetof(TempRecord, var) == 0);

// The record of the temporary freed last, kept for the next temporary: a
// module mostly makes a temporary, turns it into a heap variable and frees
// it, one after the other, and the runtime's table of temporaries then
// reuses one record instead of asking the allocator for a new one each time
// (whose lock, in a process with threads, is most of what the cycle costs).
// Not locked: used only by the unlocked operations (see the file comment).
OwnLine<TempRecord*> spareTempRecord{};

struct TempRecordDelete {
  void operator()(TempRecord* p) const noexcept {
    p->~TempRecord();
    if (spareTempRecord.value == nullptr) {
      spareTempRecord.value = p;
    } else {
      freeBlock(p);
    }
  }
};
using TempPtr = std::unique_ptr<TempRecord, TempRecordDelete>;

// A new zeroed temporary record: the spare one, or one from the allocator.
TempPtr makeTempRecord() {
  void* p = std::exchange(spareTempRecord.value, nullptr);
  if (p == nullptr) p = allocBlock(sizeof(TempRecord), false);
  if (p == nullptr) throw std::bad_alloc();
  return TempPtr(::new (p) TempRecord());
}

// Owns the records of live temporaries, each with a sequence number rising
// (so a call that raised can free what it made, and a Var can tell its
// temporary from a newer one at the same address). Not locked: used only by
// the unlocked operations (see the file comment).
//
// The newest temporary is kept beside the table until the next one is
// made: a module mostly makes a temporary, hands it to one operation and
// frees it (an array turned into a heap variable), and then never touches
// the table.
class TempRegistry {
 public:
  VYR_VARIABLE* add(uint64_t* seqOut) {
    TempPtr rec = makeTempRecord();  // zero: undefined
    rec->var.flags = VYR_VFLAG_TEMP;
    rec->seq = takeSeq();
    if (newest_ != nullptr) {
      live_.insert(key(&newest_->var), newest_);  // may throw: newest_ stays
    }
    newest_ = rec.release();
    if (seqOut != nullptr) *seqOut = newest_->seq;
    return &newest_->var;
  }
  // Unregisters v (only if its number is seq, when seq != 0).
  TempPtr take(VYR_VARIABLE* v, uint64_t seq) {
    if (newest_ != nullptr && &newest_->var == v) {
      if (seq != 0 && newest_->seq != seq) return nullptr;
      return TempPtr(std::exchange(newest_, nullptr));
    }
    TempRecord** found = live_.find(key(v));
    if (found == nullptr || (seq != 0 && (*found)->seq != seq)) return nullptr;
    TempRecord* rec = nullptr;
    live_.erase(key(v), &rec);
    return TempPtr(rec);
  }
  std::vector<TempPtr> takeSince(uint64_t first) {
    std::vector<TempPtr> out;
    std::vector<uint64_t> keys;
    live_.forEach([&](uint64_t k, TempRecord* rec) {
      if (rec->seq >= first) keys.push_back(k);
    });
    out.reserve(keys.size() + 1);
    for (uint64_t k : keys) {
      TempRecord* rec = nullptr;
      live_.erase(k, &rec);
      out.emplace_back(rec);
    }
    if (newest_ != nullptr && newest_->seq >= first)
      out.emplace_back(std::exchange(newest_, nullptr));
    return out;
  }
  bool contains(const VYR_VARIABLE* v, uint64_t* seq) {
    const TempRecord* rec = nullptr;
    if (newest_ != nullptr && &newest_->var == v) {
      rec = newest_;
    } else if (TempRecord** found = live_.find(key(v))) {
      rec = *found;
    } else {
      return false;
    }
    if (seq != nullptr) *seq = rec->seq;
    return true;
  }
  // The number the next temporary gets (numbers rise).
  uint64_t nextSeq() const { return next_; }
  int64_t count() const {
    return static_cast<int64_t>(live_.size()) + (newest_ != nullptr ? 1 : 0);
  }

 private:
  static uint64_t key(const VYR_VARIABLE* v) { return reinterpret_cast<uintptr_t>(v); }
  FlatTable<TempRecord*> live_;
  TempRecord* newest_ = nullptr;  // owned; not in live_
  uint64_t takeSeq() { return next_++; }
  uint64_t next_ = 1;
};

TempRegistry& temps() {
  static OwnLine<Immortal<TempRegistry>> r;
  return r.value.get();
}

void destroyTemp(TempPtr rec) noexcept {
  if (rec) freeContents(&rec->var);
}

// Frees the runtime-owned texts of the string tags of `count` structure
// elements at `data`.
void clearStructStrings(const VYR_STRUCTURE* sdef, char* data, int64_t count) {
  const StructFacts* facts = structFacts(sdef);
  if (facts == nullptr || data == nullptr) return;
  for (const TagFacts& tag : facts->tags) {
    if (tag.type != VYR_TYP_STRING) continue;
    for (int64_t e = 0; e < count; ++e) {
      clearStrings(reinterpret_cast<VYR_STRING_DESC*>(data + e * facts->length + tag.offset),
                   tag.count);
    }
  }
}

// Empties the string tags of copied structure data without freeing (the
// texts belong to the source), then fills them with copies of the source's.
void copyStructStrings(const VYR_STRUCTURE* sdef, const char* from, char* to, int64_t count) {
  const StructFacts* facts = structFacts(sdef);
  if (facts == nullptr) return;
  for (int pass = 0; pass < 2; ++pass) {
    for (const TagFacts& tag : facts->tags) {
      if (tag.type != VYR_TYP_STRING) continue;
      const int64_t n = tag.count;
      for (int64_t e = 0; e < count; ++e) {
        auto* dst = reinterpret_cast<VYR_STRING_DESC*>(to + e * facts->length + tag.offset);
        auto* src = reinterpret_cast<const VYR_STRING_DESC*>(from + e * facts->length + tag.offset);
        for (int64_t k = 0; k < n; ++k) {
          if (pass == 0) {
            dst[k].text = nullptr;
            dst[k].length = 0;
          } else if (src[k].length > 0 && src[k].text != nullptr) {
            storeString(&dst[k], src[k].text, static_cast<size_t>(src[k].length));
            dst[k].kind = src[k].kind;
          }
        }
      }
    }
  }
}

// Makes a registered temporary holding an array of `type` (not STRUCT).
char* makeTempArray(int type, int nDims, const int64_t* dims, int init,
                    VYR_VARIABLE** out) noexcept {
  if (out == nullptr) return nullptr;
  *out = nullptr;
  if (!validType(type) || dims == nullptr) return nullptr;
  // Data the caller fills itself is not zeroed (see kFillUninitialised).
  const bool uninitialised = init == 1 && numericType(type);
  const bool patterned = uninitialised && kFillUninitialised;
  VYR_ARRAY_DESC* arr = newArray(elementSize(type), nDims, dims, !uninitialised);
  if (arr == nullptr) return nullptr;
  VYR_VARIABLE* v = newTemp();
  if (v == nullptr) {
    freeArray(arr);
    return nullptr;
  }
  v->type = static_cast<uint8_t>(type);
  v->flags |= VYR_VFLAG_ARRAY;
  v->value.arr = arr;
  try {
    if (patterned) {
      std::memset(arr->data, kUninitialisedByte, static_cast<size_t>(arr->byteSize));
    } else if (type == VYR_TYP_STRING) {
      // Empty strings; the bytes a descriptor does not define are garbage.
      auto* d = reinterpret_cast<VYR_STRING_DESC*>(arr->data);
      for (int64_t i = 0; i < arr->count; ++i)
        std::memset(&d[i].reserved, kGarbage, sizeof d[i].reserved);
    } else if (init == 2 && type != VYR_TYP_PTR && type != VYR_TYP_OBJREF) {
      for (int64_t i = 0; i < arr->count; ++i) {
        Number n;
        n.s = i;
        writeNumber(type, arr->data + i * arr->eltSize, n);
      }
    }
  } catch (...) {
    releaseTemp(v);
    return nullptr;
  }
  *out = v;
  return arr->data;
}

}  // namespace

// ---- types ----

bool validType(int type) {
  return type >= VYR_TYP_BYTE && type <= VYR_TYP_ULONG64 && type != VYR_TYP_STRUCT;
}

bool numericType(int type) {
  switch (type) {
    case VYR_TYP_BYTE:
    case VYR_TYP_INT:
    case VYR_TYP_LONG:
    case VYR_TYP_FLOAT:
    case VYR_TYP_DOUBLE:
    case VYR_TYP_COMPLEX:
    case VYR_TYP_DCOMPLEX:
    case VYR_TYP_UINT:
    case VYR_TYP_ULONG:
    case VYR_TYP_LONG64:
    case VYR_TYP_ULONG64:
      return true;
    default:
      return false;
  }
}

int64_t elementSize(int type) {
  switch (type) {
    case VYR_TYP_BYTE:
      return 1;
    case VYR_TYP_INT:
    case VYR_TYP_UINT:
      return 2;
    case VYR_TYP_LONG:
    case VYR_TYP_ULONG:
    case VYR_TYP_FLOAT:
      return 4;
    case VYR_TYP_PTR:
    case VYR_TYP_OBJREF:
      return 4;  // the 32-bit heap id
    case VYR_TYP_DOUBLE:
    case VYR_TYP_COMPLEX:
    case VYR_TYP_LONG64:
    case VYR_TYP_ULONG64:
      return 8;
    case VYR_TYP_STRING:
    case VYR_TYP_DCOMPLEX:
      return 16;
    default:
      return 0;
  }
}

int64_t elementAlign(int type) {
  switch (type) {
    case VYR_TYP_COMPLEX:
      return 4;  // two floats
    case VYR_TYP_STRING:
    case VYR_TYP_DCOMPLEX:
      return 8;
    default:
      return elementSize(type) > 0 ? elementSize(type) : 1;
  }
}

// ---- arrays ----

VYR_ARRAY_DESC* newArray(int64_t eltSize, int nDims, const int64_t* dims, bool zeroData) noexcept {
  if (eltSize < 1 || nDims < 1 || nDims > VYR_MAX_ARRAY_DIM || dims == nullptr) return nullptr;
  // Overflow checks by multiplication, not division: this runs for every
  // variable a reader makes, under its caller's lock.
  int64_t count = 1;
  for (int d = 0; d < nDims; ++d) {
    if (dims[d] < 1 || __builtin_mul_overflow(count, dims[d], &count)) return nullptr;
  }
  int64_t bytes = 0;
  if (__builtin_mul_overflow(count, eltSize, &bytes) ||
      bytes > INT64_MAX - static_cast<int64_t>(sizeof(VYR_ARRAY_DESC)))
    return nullptr;
  // Data left to the caller is not touched here: its pages are first
  // written by the caller, after it has released its locks where it can.
  const size_t header = arrayHeader(nDims);
  void* block = allocBlock(header + static_cast<size_t>(bytes), zeroData);
  if (block == nullptr) return nullptr;
  if (!zeroData) std::memset(block, 0, header);
  auto* arr = static_cast<VYR_ARRAY_DESC*>(block);
  // The bytes between nDims and the dimensions are the interpreter's.
  arr->flags = kGarbage;
  std::memset(arr->reserved, kGarbage, sizeof arr->reserved);
  arr->eltSize = eltSize;
  arr->byteSize = bytes;
  arr->count = count;
  arr->data = static_cast<char*>(block) + header;
  arr->nDims = static_cast<uint8_t>(nDims);
  for (int d = 0; d < nDims; ++d) arr->dims[d] = dims[d];
  return arr;
}

void freeArray(VYR_ARRAY_DESC* arr) noexcept {
  if (arr != nullptr) freeBlock(arr);
}

// ---- values ----

void freeContents(VYR_VARIABLE* v) noexcept {
  if (v == nullptr) return;
  if (v->flags & VYR_VFLAG_ARRAY) {
    VYR_ARRAY_DESC* arr = v->value.arr;
    if (arr != nullptr) {
      if (v->flags & VYR_VFLAG_STRUCT) {
        clearStructStrings(v->value.s.sdef, arr->data, arr->count);
        releaseStruct(v->value.s.sdef);
      } else if (v->type == VYR_TYP_STRING) {
        clearStrings(reinterpret_cast<VYR_STRING_DESC*>(arr->data), arr->count);
      }
      freeArray(arr);
    }
  } else if (v->type == VYR_TYP_STRING) {
    clearStrings(&v->value.str, 1);
  }
  v->type = VYR_TYP_UNDEF;
  v->flags &= VYR_VFLAG_TEMP;
  std::memset(&v->value, 0, sizeof v->value);
}

bool copyContents(const VYR_VARIABLE* src, VYR_VARIABLE* dst) noexcept {
  const uint8_t keep = dst->flags & VYR_VFLAG_TEMP;
  dst->type = VYR_TYP_UNDEF;
  dst->flags = keep;
  std::memset(&dst->value, 0, sizeof dst->value);
  if (src == nullptr || src->type == VYR_TYP_UNDEF) return true;
  try {
    if (src->flags & VYR_VFLAG_ARRAY) {
      const VYR_ARRAY_DESC* from = src->value.arr;
      VYR_ARRAY_DESC* arr = newArray(from->eltSize, from->nDims, from->dims);
      if (arr == nullptr) return false;
      std::memcpy(arr->data, from->data, static_cast<size_t>(arr->byteSize));
      dst->type = src->type;
      dst->flags = static_cast<uint8_t>((src->flags & ~VYR_VFLAG_TEMP) | keep);
      dst->value = src->value;
      dst->value.arr = arr;
      if (src->flags & VYR_VFLAG_STRUCT) {
        retainStruct(src->value.s.sdef);
        copyStructStrings(src->value.s.sdef, from->data, arr->data, arr->count);
      } else if (src->type == VYR_TYP_STRING) {
        auto* d = reinterpret_cast<VYR_STRING_DESC*>(arr->data);
        auto* s = reinterpret_cast<const VYR_STRING_DESC*>(from->data);
        for (int64_t i = 0; i < arr->count; ++i) d[i].text = nullptr, d[i].length = 0;
        for (int64_t i = 0; i < arr->count; ++i) {
          if (s[i].length > 0 && s[i].text != nullptr) {
            storeString(&d[i], s[i].text, static_cast<size_t>(s[i].length));
          }
          d[i].kind = s[i].kind;
        }
      }
      return true;
    }
    dst->type = src->type;
    dst->flags = static_cast<uint8_t>((src->flags & ~VYR_VFLAG_TEMP) | keep);
    dst->value = src->value;
    if (src->type == VYR_TYP_STRING) {
      dst->value.str.text = nullptr;
      dst->value.str.length = 0;
      if (src->value.str.length > 0 && src->value.str.text != nullptr) {
        storeString(&dst->value.str, src->value.str.text,
                    static_cast<size_t>(src->value.str.length));
      }
      dst->value.str.kind = src->value.str.kind;
    }
    return true;
  } catch (...) {
    freeContents(dst);
    return false;
  }
}

void moveContents(VYR_VARIABLE* src, VYR_VARIABLE* dst) noexcept {
  const uint8_t keep = dst->flags & VYR_VFLAG_TEMP;
  dst->type = src->type;
  dst->flags = static_cast<uint8_t>((src->flags & ~VYR_VFLAG_TEMP) | keep);
  dst->value = src->value;
  src->type = VYR_TYP_UNDEF;
  src->flags &= VYR_VFLAG_TEMP;
  std::memset(&src->value, 0, sizeof src->value);
}

char* elementAddress(const VYR_VARIABLE* v, int64_t i) {
  if (v->flags & VYR_VFLAG_ARRAY) return v->value.arr->data + i * v->value.arr->eltSize;
  return const_cast<char*>(reinterpret_cast<const char*>(&v->value));
}

int64_t elementCount(const VYR_VARIABLE* v) {
  if (v == nullptr || v->type == VYR_TYP_UNDEF) return 0;
  if (v->flags & VYR_VFLAG_ARRAY) return v->value.arr->count;
  return 1;
}

// ---- temporaries ----

VYR_VARIABLE* newTemp(uint64_t* seq) noexcept {
  try {
    return temps().add(seq);
  } catch (...) {
    return nullptr;
  }
}

uint64_t nextTempSeq() { return temps().nextSeq(); }

bool releaseTemp(VYR_VARIABLE* v, uint64_t seq) noexcept {
  auto rec = temps().take(v, seq);
  if (!rec) return false;
  destroyTemp(std::move(rec));
  return true;
}

bool isTemp(const VYR_VARIABLE* v, uint64_t* seq) { return temps().contains(v, seq); }

void releaseTempsSince(uint64_t first) noexcept {
  std::vector<TempPtr> gone;
  try {
    gone = temps().takeSince(first);
  } catch (...) {
    return;
  }
  for (auto& rec : gone) destroyTemp(std::move(rec));
}

int64_t liveTemps() { return temps().count(); }

}  // namespace vyrhost::detail

using namespace vyrhost::detail;

// ---- operations ----

extern "C" VYR_VARIABLE* VYR_GettmpInt(int16_t value) {
  UnlockedEntry entry("VYR_GettmpInt");
  VYR_VARIABLE* v = newTemp();
  if (v == nullptr) return nullptr;
  v->type = VYR_TYP_INT;
  v->value.i = value;
  return v;
}

// Initialisation: 0 zero-fills, 1 leaves numeric contents to the caller (not
// cleared, or a recognisable pattern in builds with assertions; strings and
// pointers are zeroed), 2 sets element i to i. Invalid types or dimensions
// give null.
extern "C" char* VYR_MakeTempVector(int type, VYR_MEMINT count, int init, VYR_VARIABLE** out) {
  UnlockedEntry entry("VYR_MakeTempVector");
  const int64_t dims[1] = {count};
  return makeTempArray(type, 1, dims, init, out);
}

extern "C" char* VYR_MakeTempArray(int type, int n_dims, VYR_MEMINT dims[], int init,
                                   VYR_VARIABLE** out) {
  UnlockedEntry entry("VYR_MakeTempArray");
  return makeTempArray(type, n_dims, dims, init, out);
}

// Structure data is always zero-filled.
extern "C" char* VYR_MakeTempStructVector(VYR_StructDefPtr sdef, VYR_MEMINT count,
                                          VYR_VARIABLE** out, int) {
  UnlockedEntry entry("VYR_MakeTempStructVector");
  if (out == nullptr) return nullptr;
  *out = nullptr;
  const StructFacts* facts = structFacts(sdef);
  if (facts == nullptr || facts->length < 1) return nullptr;
  const int64_t dims[1] = {count};
  VYR_ARRAY_DESC* arr = newArray(facts->length, 1, dims);
  if (arr == nullptr) return nullptr;
  VYR_VARIABLE* v = newTemp();
  if (v == nullptr) {
    freeArray(arr);
    return nullptr;
  }
  v->type = VYR_TYP_STRUCT;
  v->flags |= VYR_VFLAG_STRUCT | VYR_VFLAG_ARRAY;
  v->value.s.arr = arr;
  v->value.s.sdef = sdef;
  retainStruct(sdef);
  *out = v;
  return arr->data;
}

// A zero-filled temporary byte vector of count * elt_size bytes (at least one).
extern "C" char* VYR_GetScratch(VYR_VARIABLE** out, VYR_MEMINT count, VYR_MEMINT elt_size) {
  UnlockedEntry entry("VYR_GetScratch");
  if (out == nullptr) return nullptr;
  *out = nullptr;
  if (count < 0 || elt_size < 0 || (elt_size > 0 && count > INT64_MAX / elt_size)) return nullptr;
  const int64_t bytes = std::max<int64_t>(1, count * elt_size);
  return makeTempArray(VYR_TYP_BYTE, 1, &bytes, 0, out);
}

static void raisingStoreScalar(VYR_VARIABLE* dest, int type, VYR_ALLTYPES* value) {
  if (dest == nullptr) return;
  if (type == VYR_TYP_UNDEF) {
    freeContents(dest);
    return;
  }
  if (!validType(type) || value == nullptr) {
    raiseCore(kMsgBadArgument, "type code for a scalar");
  }
  // Build the new value first: the source may live inside dest.
  VYR_VARIABLE fresh{};
  fresh.type = static_cast<uint8_t>(type);
  if (type == VYR_TYP_STRING) {
    if (value->str.length > 0 && value->str.text != nullptr) {
      try {
        storeString(&fresh.value.str, value->str.text, static_cast<size_t>(value->str.length));
      } catch (...) {
        raiseCore(kMsgNoMemory);
      }
    }
  } else {
    std::memcpy(&fresh.value, value, static_cast<size_t>(elementSize(type)));
  }
  freeContents(dest);
  moveContents(&fresh, dest);
}

extern "C" void VYR_StoreScalar(VYR_VARIABLE* dest, int type, VYR_ALLTYPES* value) {
  return hostOperation("VYR_StoreScalar", [&] { return raisingStoreScalar(dest, type, value); });
}

static void raisingVarCopy(VYR_VARIABLE* src, VYR_VARIABLE* dst) {
  if (src == nullptr || dst == nullptr || src == dst) return;
  VYR_VARIABLE fresh{};
  if (isTemp(src)) {
    moveContents(src, &fresh);  // the temporary is used up
    releaseTemp(src);
  } else if (!copyContents(src, &fresh)) {
    raiseCore(kMsgNoMemory);
  }
  freeContents(dst);
  moveContents(&fresh, dst);
}

extern "C" void VYR_VarCopy(VYR_VARIABLE* src, VYR_VARIABLE* dst) {
  return hostOperation("VYR_VarCopy", [&] { return raisingVarCopy(src, dst); });
}

// Frees a temporary; anything else (a caller's variable, an already freed
// temporary) is left alone.
extern "C" void VYR_Deltmp(VYR_VARIABLE* var) {
  UnlockedEntry entry("VYR_Deltmp");
  if (var != nullptr) releaseTemp(var);
}

// A temporary is freed outright; any other variable loses its value and
// becomes undefined (the record stays with its owner).
extern "C" void VYR_Delvar(VYR_VARIABLE* var) {
  UnlockedEntry entry("VYR_Delvar");
  if (var == nullptr) return;
  if (!releaseTemp(var)) freeContents(var);
}

static void raisingVarGetData(VYR_VARIABLE* var, VYR_MEMINT* count, char** data, int) {
  if (var == nullptr) raiseCore(kMsgBadArgument, "null variable");
  if (var->type == VYR_TYP_UNDEF) raiseCore(kMsgUndefined);
  if (count != nullptr) *count = elementCount(var);
  if (data != nullptr) *data = elementAddress(var, 0);
}

extern "C" void VYR_VarGetData(VYR_VARIABLE* var, VYR_MEMINT* count, char** data,
                               int ensure_simple) {
  return hostOperation("VYR_VarGetData",
                       [&] { return raisingVarGetData(var, count, data, ensure_simple); });
}

static VYR_STRING_DESC* raisingVarGet1EltStringDesc(VYR_VARIABLE* var, char*, int) {
  if (var != nullptr && var->type == VYR_TYP_STRING) {
    if (!(var->flags & VYR_VFLAG_ARRAY)) return &var->value.str;
    if (var->value.arr->count == 1) return reinterpret_cast<VYR_STRING_DESC*>(var->value.arr->data);
  }
  raiseCore(kMsgStringRequired);
}

extern "C" VYR_STRING_DESC* VYR_VarGet1EltStringDesc(VYR_VARIABLE* var, char* id, int contiguous) {
  return hostOperation("VYR_VarGet1EltStringDesc",
                       [&] { return raisingVarGet1EltStringDesc(var, id, contiguous); });
}
