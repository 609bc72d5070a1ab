// Heap variables, object classes and objects.
//
// Pointer heap variables and objects share one space of 32-bit ids that
// starts at 1 and never hands out 0. A heap variable owns its value; freeing
// it never frees the heap variables its pointer values name. An object is a
// heap variable whose value is one zero-filled element of its class's
// structure (the instance data); objects are made and freed only through the
// embedding API (createObject, destroyObject, resetSession) and are not
// counted as heap variables.
//
// Thread use: VYR_HeapVarHashFind may run on any thread while workers make
// and delete heap variables under the module's mutex; making and deleting
// are unlocked operations (one thread at a time), and the registry lets a
// look-up run beside them without a lock (see HeapRegistry). A record found
// stays valid until it is deleted; deleting a heap variable another thread
// still reads is the module's business.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "host_internal.hpp"
#include "memory.hpp"

namespace vyrhost::detail {
namespace {

// A heap variable or object: the interpreter's record alone. An object's
// record carries kObjectMark in its reserved1 field (the interpreter's own);
// its class is found through the registry's map of objects.
struct HeapRecord {
  vyr_heap_variable hv{};
};
constexpr uint32_t kObjectMark = 1;
bool isObject(const HeapRecord* rec) { return rec->hv.reserved1 == kObjectMark; }
static_assert(sizeof(HeapRecord) % kBlockAlign == 0);

// Heap records come from pages of their own (see RecordPool): a reader
// makes one per heap variable, several per entity, in one thread that holds
// the module's lock meanwhile. Used only by the registry's writers (see
// HeapRegistry), one at a time, so it takes no lock.
struct HeapRecordPool : RecordPool {
  HeapRecordPool() : RecordPool(sizeof(HeapRecord)) {}
};
RecordPool& heapRecords() {
  static OwnLine<Immortal<HeapRecordPool>> pool;
  return pool.value.get();
}

struct HeapRecordDelete {
  void operator()(HeapRecord* p) const noexcept {
    p->~HeapRecord();
    heapRecords().give(p);
  }
};
using HeapPtr = std::unique_ptr<HeapRecord, HeapRecordDelete>;

// A new zeroed heap record.
HeapPtr makeHeapRecord() {
  void* p = heapRecords().take();
  if (p == nullptr) throw std::bad_alloc();
  return HeapPtr(::new (p) HeapRecord());
}

// Owns heap variables and objects by id. Records stay at a fixed address
// until taken out.
//
// Who may call what: making and deleting heap variables and objects (add,
// take) happens only inside the operations the interpreter does not lock
// (UnlockedEntry), so writers come one at a time and take no lock here;
// looking a heap variable up (find) may happen on any thread at any time,
// beside a writer.
//
// Ids are handed out in rising order from one counter, so the table is
// indexed by the id itself: chunks of kChunkIds consecutive ids, each an
// array of record pointers, found through a top-level array with one entry
// per chunk. Making, finding and deleting a heap variable is then an index
// into memory that the previous call touched, whatever the number of live
// heap variables, and nothing is ever rehashed. A chunk is made when its
// first id is used and dropped when its last heap variable goes (unless the
// counter is still handing out its ids); one dropped chunk is kept for the
// next. Ids are not reused until the 32-bit space wraps around, and then ids
// still in use are skipped.
//
// A reader counts itself in `readers_` before it follows a chunk pointer;
// a writer that unhooks a chunk frees (or keeps) it only when no reader is
// counted, and otherwise leaves it in `retired_` until a later write sees
// none (the counter and the two pointers are sequentially consistent, so a
// reader either sees the chunk unhooked or is counted when the writer
// looks). Slots are published with release stores and read with acquire
// loads. So a writer's path has no read-modify-write at all, and a reader's
// two.
class HeapRegistry {
 public:
  HeapRegistry()
      : top_(static_cast<std::atomic<Chunk*>*>(std::calloc(kChunks, sizeof(std::atomic<Chunk*>)))) {
    // calloc of this size maps fresh zero pages: only the entries of chunks
    // in use are ever touched. A zeroed atomic pointer holds null.
    static_assert(std::atomic<Chunk*>::is_always_lock_free);
    if (top_ == nullptr) throw std::bad_alloc();
  }

  // Takes rec only on success; on an exception rec still owns the record.
  // cls: the class of an object, null for a pointer heap variable. Writer.
  vyr_heap_variable* add(HeapPtr& rec, ObjectClass* cls) {
    if (cls == nullptr) {
      insert(rec.get());
      pointers_.store(pointers_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return &rec.release()->hv;
    }
    // Objects are few; their ids are also kept in order for objects().
    std::lock_guard lock(objectsMu_);
    rec->hv.reserved1 = kObjectMark;
    const VYR_HVID id = insert(rec.get());
    try {
      objects_.emplace(id, cls);
    } catch (...) {
      (void)remove(id);
      throw;
    }
    return &rec.release()->hv;
  }
  // Any thread.
  vyr_heap_variable* find(VYR_HVID id) {
    HeapRecord* rec = lookup(id);
    return rec == nullptr ? nullptr : &rec->hv;
  }
  ObjectClass* classOf(VYR_HVID id) {
    std::lock_guard lock(objectsMu_);
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : it->second;
  }
  // Removes a heap variable (wantObject false) or an object (true). Writer.
  HeapPtr take(VYR_HVID id, bool wantObject) {
    std::unique_lock<std::mutex> objectsLock;
    if (wantObject) {
      objectsLock = std::unique_lock(objectsMu_);
      if (objects_.count(id) == 0) return nullptr;
    }
    Chunk* chunk = top_[chunkOf(id)].load(std::memory_order_relaxed);
    HeapRecord* found =
        chunk == nullptr ? nullptr : chunk->slots[slotOf(id)].load(std::memory_order_relaxed);
    if (found == nullptr || isObject(found) != wantObject) return nullptr;
    HeapRecord* rec = remove(id);
    if (wantObject) {
      objects_.erase(id);
    } else {
      pointers_.store(pointers_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
    return HeapPtr(rec);
  }
  std::vector<std::pair<VYR_HVID, ObjectClass*>> objects() {
    std::vector<std::pair<VYR_HVID, ObjectClass*>> out;
    std::lock_guard lock(objectsMu_);
    for (auto& [id, cls] : objects_) out.emplace_back(id, cls);
    return out;
  }
  int64_t pointerCount() const { return pointers_.load(std::memory_order_relaxed); }

 private:
  static constexpr unsigned kChunkBits = 10;
  static constexpr VYR_HVID kChunkIds = VYR_HVID{1} << kChunkBits;
  static constexpr size_t kChunks = size_t{1} << (32 - kChunkBits);

  struct Chunk {
    std::array<std::atomic<HeapRecord*>, kChunkIds> slots{};
    VYR_HVID live = 0;  // writers only
  };
  struct FreeTop {
    void operator()(std::atomic<Chunk*>* p) const { std::free(p); }
  };

  static size_t chunkOf(VYR_HVID id) { return id >> kChunkBits; }
  static size_t slotOf(VYR_HVID id) { return id & (kChunkIds - 1); }

  // Empties id's slot (which holds a record). When that was the chunk's last
  // record and the counter is not handing out the chunk's ids, the chunk is
  // unhooked; a later insert into its ids (after the counter wraps) makes
  // one again. Writer.
  HeapRecord* remove(VYR_HVID id) {
    const size_t c = chunkOf(id);
    Chunk* chunk = top_[c].load(std::memory_order_relaxed);
    HeapRecord* rec = chunk->slots[slotOf(id)].load(std::memory_order_relaxed);
    chunk->slots[slotOf(id)].store(nullptr, std::memory_order_relaxed);
    if (--chunk->live == 0 && c != chunkOf(next_)) {
      top_[c].store(nullptr, std::memory_order_seq_cst);
      retire(chunk);
    }
    return rec;
  }

  // An unhooked chunk (all its slots null): kept as the spare, or freed,
  // once no reader can still be looking at it. Writer.
  void retire(Chunk* chunk) {
    retired_.push_back(chunk);  // reserved: never throws while below kMaxRetired
    if (retired_.size() < kMaxRetired && readersPresent()) return;
    // Only when readers never paused while kMaxRetired chunks were
    // unhooked: each is counted for a few instructions.
    while (readersPresent()) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    for (Chunk* gone : retired_) {
      std::unique_ptr<Chunk> owned(gone);
      if (!spare_) spare_ = std::move(owned);
    }
    retired_.clear();
  }

  // The record of id (null when none). Any thread.
  HeapRecord* lookup(VYR_HVID id) {
    std::atomic<int64_t>& count = readerStripe();
    count.fetch_add(1, std::memory_order_seq_cst);
    Chunk* chunk = top_[chunkOf(id)].load(std::memory_order_seq_cst);
    HeapRecord* rec =
        chunk == nullptr ? nullptr : chunk->slots[slotOf(id)].load(std::memory_order_acquire);
    count.fetch_sub(1, std::memory_order_release);
    return rec;
  }

  // Readers are counted in stripes on cache lines of their own, a thread
  // always in the same one, so that look-ups on many threads do not queue
  // on one counter; a writer that unhooks a chunk sums them.
  static constexpr size_t kReaderStripes = 16;
  struct alignas(64) ReaderCount {
    std::atomic<int64_t> n{0};
  };
  std::atomic<int64_t>& readerStripe() {
    thread_local size_t stripe __attribute__((tls_model("initial-exec"))) = kReaderStripes;
    if (stripe == kReaderStripes) {
      stripe = nextStripe_.fetch_add(1, std::memory_order_relaxed) % kReaderStripes;
    }
    return readers_[stripe].n;
  }
  bool readersPresent() {
    for (ReaderCount& r : readers_) {
      if (r.n.load(std::memory_order_seq_cst) != 0) return true;
    }
    return false;
  }

  // Gives rec the next free id and registers it; returns the id. Throws
  // (rec unchanged) when a chunk cannot be made. Writer.
  VYR_HVID insert(HeapRecord* rec) {
    if (retired_.capacity() < kMaxRetired) retired_.reserve(kMaxRetired);
    for (;;) {
      const VYR_HVID id = nextId();
      std::atomic<Chunk*>& entry = top_[chunkOf(id)];
      Chunk* chunk = entry.load(std::memory_order_relaxed);
      if (chunk == nullptr) {
        chunk = spare_ ? spare_.release() : std::make_unique<Chunk>().release();
        // Published with the record below: a reader that finds the chunk
        // finds its slots null or holding a published record.
        entry.store(chunk, std::memory_order_seq_cst);
      }
      std::atomic<HeapRecord*>& slot = chunk->slots[slotOf(id)];
      if (slot.load(std::memory_order_relaxed) != nullptr) continue;  // wrapped onto an id in use
      rec->hv.hash_id = id;
      ++chunk->live;
      slot.store(rec, std::memory_order_release);
      return id;
    }
  }

  // The next id candidate: rising, 0 skipped after the 32-bit space wraps
  // around (ids still in use are skipped by insert()). Writer.
  VYR_HVID nextId() {
    for (;;) {
      const VYR_HVID id = next_++;
      if (id != 0) return id;
    }
  }

  static constexpr size_t kMaxRetired = 64;

  // kChunks entries; an entry owns its chunk (made in insert(), handed to
  // retire() when unhooked).
  std::unique_ptr<std::atomic<Chunk*>[], FreeTop> top_;
  std::array<ReaderCount, kReaderStripes> readers_;
  std::atomic<size_t> nextStripe_{0};
  // Writers only.
  VYR_HVID next_ = 0;
  std::unique_ptr<Chunk> spare_;
  std::vector<Chunk*> retired_;
  // Pointer heap variables alive: written by writers, read by anyone.
  std::atomic<int64_t> pointers_{0};
  // Live objects by id (creation order) with their classes.
  std::mutex objectsMu_;
  std::map<VYR_HVID, ObjectClass*> objects_;
};

HeapRegistry& heap() {
  static Immortal<HeapRegistry> r;
  return r.get();
}

// Owns the object classes (by upper-cased name) for the life of the process.
// Any thread.
class ClassRegistry {
 public:
  ObjectClass* insert(VYR_IDENT* ident) {
    std::lock_guard lock(mu_);
    auto& slot = classes_[upper(ident->name)];
    if (!slot) {
      slot = std::make_unique<ObjectClass>();
      slot->name = upper(ident->name);
      slot->ident = ident;
    }
    return slot.get();
  }
  ObjectClass* find(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = classes_.find(upper(name));
    return it == classes_.end() ? nullptr : it->second.get();
  }
  bool owns(const void* p) {
    std::lock_guard lock(mu_);
    for (auto& [name, cls] : classes_) {
      if (cls.get() == p) return true;
    }
    return false;
  }
  void setReset(ObjectClass* cls, VYR_OBJ_RESET_FUNC hook) {
    std::lock_guard lock(mu_);
    cls->reset = hook;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<ObjectClass>> classes_;
};

ClassRegistry& classes() {
  static Immortal<ClassRegistry> r;
  return r.get();
}

// Takes the heap variable (object false) or object (true) with that id out
// of the registry and frees its value; an id that names nothing of that kind
// is left alone.
void freeRecord(VYR_HVID id, bool object) noexcept {
  HeapPtr rec;
  try {
    rec = heap().take(id, object);
  } catch (...) {
    return;
  }
  if (rec) freeContents(&rec->hv.var);
}

}  // namespace

ObjectClass* findClass(std::string_view name) { return classes().find(name); }

vyr_heap_variable* newObject(ObjectClass* cls) {
  VYR_StructDefPtr sdef = findStructDef(cls->name);
  if (sdef == nullptr) raiseCore(kMsgNoClass, cls->name.c_str());
  const int64_t one = 1;
  VYR_ARRAY_DESC* arr = newArray(structFacts(sdef)->length, 1, &one);
  if (arr == nullptr) raiseCore(kMsgNoMemory);
  HeapPtr rec;
  try {
    rec = makeHeapRecord();
  } catch (...) {
    freeArray(arr);
    raiseCore(kMsgNoMemory);
  }
  rec->hv.var.type = VYR_TYP_STRUCT;
  rec->hv.var.flags = VYR_VFLAG_STRUCT | VYR_VFLAG_ARRAY;
  rec->hv.var.value.s.arr = arr;
  rec->hv.var.value.s.sdef = sdef;
  try {
    return heap().add(rec, cls);
  } catch (...) {
    if (rec) freeContents(&rec->hv.var);
    raiseCore(kMsgNoMemory);
  }
}

ObjectClass* objectClass(VYR_HVID id) { return id == 0 ? nullptr : heap().classOf(id); }

void freeObject(VYR_HVID id) noexcept {
  UnlockedEntry entry("freeing an object");
  freeRecord(id, true);
}

std::vector<std::pair<VYR_HVID, ObjectClass*>> liveObjects() { return heap().objects(); }

int64_t liveHeapVariables() { return heap().pointerCount(); }

}  // namespace vyrhost::detail

using namespace vyrhost::detail;

// A heap variable holding the value of `value`: moved out of a registered
// temporary (which stays allocated, undefined, for the caller's VYR_Deltmp),
// deep-copied from anything else. Null when memory runs out or the type is
// not VYR_TYP_PTR (objects are made through the embedding API).
static vyr_heap_variable* makeHeapVariable(int type, VYR_VARIABLE* value) noexcept {
  if (type != VYR_TYP_PTR) return nullptr;
  try {
    auto rec = makeHeapRecord();
    if (value != nullptr) {
      if (isTemp(value)) {
        moveContents(value, &rec->hv.var);
      } else if (!copyContents(value, &rec->hv.var)) {
        return nullptr;
      }
    }
    try {
      return heap().add(rec, nullptr);
    } catch (...) {
      if (rec) freeContents(&rec->hv.var);
      return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
}

// With the error action a variable that cannot be made raises; otherwise the
// answer is null.
extern "C" vyr_heap_variable* VYR_HeapVarNew(int type, VYR_VARIABLE* value, int, int msg_action) {
  {
    UnlockedEntry entry("VYR_HeapVarNew");
    vyr_heap_variable* made = makeHeapVariable(type, value);
    if (made != nullptr || msg_action != VYR_MSG_LONGJMP) return made;
  }
  return hostOperation("VYR_HeapVarNew", [&]() -> vyr_heap_variable* {
    raiseCore(type != VYR_TYP_PTR ? kMsgBadArgument : kMsgNoMemory, "heap variable type");
  });
}

extern "C" vyr_heap_variable* VYR_HeapVarHashFind(VYR_HVID id) {
  if (id == 0) return nullptr;
  try {
    return heap().find(id);
  } catch (...) {
    return nullptr;
  }
}

// Frees a pointer heap variable and its value. An id that names nothing, or
// names an object, is left alone (objects are destroyed through the
// embedding API, which runs their CLEANUP first).
// With the error action an identifier that names no heap variable raises;
// otherwise it is passed over.
extern "C" void VYR_HeapVarDelete(VYR_HVID id, int, int msg_action) {
  if (msg_action == VYR_MSG_LONGJMP && VYR_HeapVarHashFind(id) == nullptr) {
    hostOperation("VYR_HeapVarDelete", [&] { raiseCore(kMsgBadArgument, "heap identifier"); });
  }
  UnlockedEntry entry("VYR_HeapVarDelete");
  if (id != 0) freeRecord(id, false);
}

// The class record of that name, made on first request. The remaining
// arguments are accepted and not used.
extern "C" void* VYR_ObjInsertDef(VYR_IDENT* name, int, int, int, int) {
  UnlockedEntry entry("VYR_ObjInsertDef");
  if (name == nullptr || name->name == nullptr) return nullptr;
  try {
    return classes().insert(name);
  } catch (...) {
    return nullptr;
  }
}

extern "C" void VYR_ObjSetSessionResetFunc(VYR_StructDefPtr def, VYR_OBJ_RESET_FUNC hook) {
  UnlockedEntry entry("VYR_ObjSetSessionResetFunc");
  if (def == nullptr) return;
  ObjectClass* cls = nullptr;
  if (def->object != nullptr && classes().owns(def->object)) {
    cls = static_cast<ObjectClass*>(def->object);
  } else if (def->id != nullptr) {
    cls = classes().find(def->id->name);
  }
  if (cls != nullptr) classes().setReset(cls, hook);
}

// Instance data of the object the OBJREF variable names when it is an object
// of the class `class_name` (compared case-insensitively), else null.
static void* instanceDataOf(VYR_VARIABLE* object, const char* class_name) {
  if (object == nullptr || object->type != VYR_TYP_OBJREF) return nullptr;
  VYR_HVID id = 0;
  if (object->flags & VYR_VFLAG_ARRAY) {
    if (object->value.arr->count != 1) return nullptr;
    std::memcpy(&id, object->value.arr->data, sizeof id);
  } else {
    id = object->value.hvid;
  }
  ObjectClass* cls = objectClass(id);
  if (cls == nullptr) return nullptr;
  if (class_name != nullptr && !equalsNoCase(cls->name, class_name)) return nullptr;
  vyr_heap_variable* hv = VYR_HeapVarHashFind(id);
  return hv == nullptr ? nullptr : hv->var.value.s.arr->data;
}

// With the error action a reference that names no object of the class
// raises; otherwise the answer is null.
extern "C" void* VYR_ObjGetInstanceData(VYR_VARIABLE* object, int, const char* class_name,
                                        int msg_action) {
  {
    UnlockedEntry entry("VYR_ObjGetInstanceData");
    void* data = instanceDataOf(object, class_name);
    if (data != nullptr || msg_action != VYR_MSG_LONGJMP) return data;
  }
  return hostOperation("VYR_ObjGetInstanceData", [&]() -> void* { raiseCore(kMsgBadObject); });
}
