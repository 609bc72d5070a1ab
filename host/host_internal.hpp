// host_internal.hpp -- the runtime's own parts, shared by its source units.
//
// Nothing here is exported for modules; the units are:
//   memory.cpp       the memory of variables, records and texts (memory.hpp)
//   strings.cpp      runtime-owned texts (VYR_StrStore / VYR_StrDelete)
//   structures.cpp   identifiers, structure definitions and their layout
//   variables.cpp    array blocks, temporaries, freeing and copying values
//   conversion.cpp   element conversion, VYR_VarTypeConvert, VYR_LongScalar
//   heap.cpp         heap variables, object classes and objects
//   messages.cpp     message blocks, the call stack, raising errors
//   keywords.cpp     keyword lists and VYR_KWProcessByOffset
//   routines.cpp     the routine tables (VYR_SysRtnAdd)
//   runtime.cpp      the embedding API's Runtime (loading, dispatch)
//   unwind.cpp       leaving a routine call on a raise (jump or exception)
//   var.cpp          Var, StructView, KeywordList
//   strict.cpp       the checks that a module asks no more than the
//                    interpreter gives (UnlockedEntry, raise threads, tables)
//
// Locks: the operations that the interpreter does not lock either (all but
// VYR_StrStore, VYR_HeapVarHashFind and VYR_StructTagIdentHash) take no lock
// of their own: each enters an UnlockedEntry, which aborts when a second
// thread is inside one of them. The registries those three share with the
// others (strings, heap look-up, identifiers) keep their own leaf locks,
// held only inside that registry's functions and never while calling
// another registry, a module routine or a hook.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vyr_host.h"
#include "vyr_runtime.hpp"

namespace vyrhost::detail {

// A process-lifetime singleton that is never destroyed, so that registries
// outlive every static object of the process and of loaded modules.
template <class T>
class Immortal {
 public:
  Immortal() { ::new (static_cast<void*>(buf_)) T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(buf_)); }

 private:
  alignas(T) unsigned char buf_[sizeof(T)];
};

// A value alone on its cache line: aligned to one and padded to whole ones.
// The runtime's globals that the interpreter's thread writes for every
// variable it makes live so. While a module's workers run, a worker that
// reads a neighbour of such a global pulls the line away, and the next write
// waits to get it back: one read-only flag that happened to sit beside
// gInside made a parallel read of a large file 40 % slower.
template <class T>
struct alignas(64) OwnLine {
  T value;
};

// The byte the runtime fills the parts of the interpreter's records with
// that a module is not given (structure definitions, tag records, array and
// string descriptors): read as a pointer it is not an address, read as a
// size it is negative.
inline constexpr unsigned char kGarbage = 0xBD;

// Marks one call of an operation that the interpreter does not make
// thread-safe (the module serialises them with its own mutex). A second
// thread entering any such operation while one is inside ends the process
// with both names; in ThreadSanitizer builds each entry also writes one
// plain shared variable, so that two entries the module's mutex does not
// order are reported as a race even when they do not overlap. Nested
// entries on one thread count once. Entry and exit are inline: every
// variable a module makes passes here three times (strict.cpp explains the
// check).
struct EntryRecord {
  std::atomic<const char*> op{nullptr};
  pid_t tid = 0;
  int depth = 0;  // nested entries of the owning thread
};
// The thread inside an unlocked operation (its tEntry), or null.
extern OwnLine<std::atomic<EntryRecord*>> gInside;
// The calling thread's record, in the static TLS block (the runtime is
// loaded with the program, never opened later).
extern thread_local constinit EntryRecord tEntry __attribute__((tls_model("initial-exec")));
#if defined(__SANITIZE_THREAD__)
#define VYR_HOST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VYR_HOST_TSAN 1
#endif
#endif
#ifdef VYR_HOST_TSAN
extern const char* volatile gUnorderedWitness;
#endif
// The checks' slow paths: a first entry on a thread, and the failures.
void noteEntryThread() noexcept;
[[noreturn]] void failOverlap(const char* op, pid_t tid, const EntryRecord* other) noexcept;
[[noreturn]] void failEmptied() noexcept;

class UnlockedEntry {
 public:
  [[gnu::always_inline]] explicit UnlockedEntry(const char* op) noexcept {
    EntryRecord& me = tEntry;
    if (me.depth++ > 0) return;
    if (me.tid == 0) noteEntryThread();
    me.op.store(op, std::memory_order_relaxed);
    EntryRecord* other = gInside.value.load(std::memory_order_relaxed);
    if (other != nullptr && other != &me) failOverlap(op, me.tid, other);
    gInside.value.store(&me, std::memory_order_relaxed);
#ifdef VYR_HOST_TSAN
    gUnorderedWitness = op;
#endif
  }
  [[gnu::always_inline]] ~UnlockedEntry() {
    EntryRecord& me = tEntry;
    if (--me.depth > 0) return;
    EntryRecord* now = gInside.value.load(std::memory_order_relaxed);
    if (now != &me) {
      if (now != nullptr) failOverlap(now->op.load(std::memory_order_relaxed), now->tid, &me);
      failEmptied();
    }
    gInside.value.store(nullptr, std::memory_order_relaxed);
  }
  UnlockedEntry(const UnlockedEntry&) = delete;
  UnlockedEntry& operator=(const UnlockedEntry&) = delete;
};

std::string upper(std::string_view s);
bool equalsNoCase(std::string_view a, std::string_view b);

// ---- strings (strings.cpp) ----
// Stores a runtime-owned copy of text[0..len) in desc (length 0: text null).
void storeString(VYR_STRING_DESC* desc, const char* text, size_t len);
// Frees the texts of n descriptors the runtime owns and empties all n.
void clearStrings(VYR_STRING_DESC* desc, int64_t n);
int64_t liveStrings();

// ---- types and arrays (variables.cpp) ----
bool validType(int type);       // 1..15 except STRUCT (8)
bool numericType(int type);     // BYTE..DCOMPLEX except STRING, and UINT..ULONG64
int64_t elementSize(int type);  // size of one element in arrays and structures
int64_t elementAlign(int type);

// A descriptor with its data block behind it, zero-filled. nullptr when the
// dimensions are invalid (n outside 1..8, a dimension below 1) or too large.
// With zeroData false only the descriptor is zeroed: the caller fills the
// data at once.
VYR_ARRAY_DESC* newArray(int64_t eltSize, int nDims, const int64_t* dims,
                         bool zeroData = true) noexcept;
void freeArray(VYR_ARRAY_DESC* arr) noexcept;

// Frees what a variable owns (array block, strings, string tags) and leaves
// it undefined; the TEMP bit is kept. Never touches heap variables.
void freeContents(VYR_VARIABLE* v) noexcept;
// Makes dst (which owns nothing) a deep copy of src; dst keeps its TEMP bit.
// Returns false (dst undefined) when memory ran out.
bool copyContents(const VYR_VARIABLE* src, VYR_VARIABLE* dst) noexcept;
// Moves src's contents into dst (which owns nothing); src becomes undefined.
void moveContents(VYR_VARIABLE* src, VYR_VARIABLE* dst) noexcept;

// Element i of a defined, non-structure variable (scalar: the value).
char* elementAddress(const VYR_VARIABLE* v, int64_t i);
int64_t elementCount(const VYR_VARIABLE* v);  // 0 for undefined, 1 for scalars

// ---- temporaries (variables.cpp) ----
// A new registered, undefined temporary and its sequence number (rising per
// thread, unique).
VYR_VARIABLE* newTemp(uint64_t* seq = nullptr) noexcept;
// A sequence number at or below that of every temporary the calling thread
// makes from now on (numbers rise per thread; see TempRegistry).
uint64_t nextTempSeq();
// Frees a registered temporary; false when v is not one. With seq != 0 only
// the temporary of that sequence number is freed.
bool releaseTemp(VYR_VARIABLE* v, uint64_t seq = 0) noexcept;
// True when v is a live registered temporary (seq receives its number).
bool isTemp(const VYR_VARIABLE* v, uint64_t* seq = nullptr);
// Frees every temporary made at or after sequence number `first`.
void releaseTempsSince(uint64_t first) noexcept;
int64_t liveTemps();

// ---- identifiers and structures (structures.cpp) ----
// What the runtime knows of a tag and of a definition, beyond what the
// interpreter's record gives a module.
struct TagFacts {
  std::string name;
  int type = 0;
  int64_t offset = 0;
  int64_t count = 1;          // elements (1 for a scalar tag)
  std::vector<int64_t> dims;  // empty for a scalar tag
};
struct StructFacts {
  std::string name;    // "" for an anonymous definition
  int64_t length = 0;  // bytes of one element
  std::vector<TagFacts> tags;
};
struct StructRecord;
// The runtime's facts of a definition it made (null for null).
const StructFacts* structFacts(const VYR_STRUCTURE* sdef) noexcept;
// A variable starts / stops holding a definition: an anonymous one is freed
// when the last holder lets go (named ones live for the process).
void retainStruct(const VYR_STRUCTURE* sdef) noexcept;
void releaseStruct(const VYR_STRUCTURE* sdef) noexcept;
int64_t liveAnonymousStructs();
VYR_IDENT* internIdent(std::string_view name);
VYR_StructDefPtr findStructDef(std::string_view name);
int tagIndex(const VYR_STRUCTURE* sdef, std::string_view name);  // -1 when absent

// ---- heap and objects (heap.cpp) ----
struct ObjectClass {
  std::string name;  // upper case
  VYR_IDENT* ident = nullptr;
  VYR_OBJ_RESET_FUNC reset = nullptr;
};
ObjectClass* findClass(std::string_view name);
// A new object of the class: a heap variable holding one zero-filled element
// of the class's structure. Throws Raised when the class has no structure.
vyr_heap_variable* newObject(ObjectClass* cls);
ObjectClass* objectClass(VYR_HVID id);  // null when id names no object
void freeObject(VYR_HVID id) noexcept;
// Live objects (id, class) in creation order.
std::vector<std::pair<VYR_HVID, ObjectClass*>> liveObjects();
int64_t liveHeapVariables();  // pointer heap variables only

// ---- messages and the call stack (messages.cpp) ----
struct MessageBlock {
  std::string name;
  std::vector<std::pair<std::string, std::string>> messages;  // (name, format)
};
MessageBlock* findBlock(std::string_view name);
inline constexpr const char* kCoreBlock = "VYR_MBLK_CORE";

// Message names of the runtime's own block.
enum CoreMessage : int {
  kMsgFatal = 0,
  kMsgInternal = 1,
  kMsgArgCount = 2,
  kMsgKeywordNotAllowed = 3,
  kMsgKeywordAmbiguous = 4,
  kMsgKeywordDuplicate = 5,
  kMsgKeywordsRefused = 6,
  kMsgStructRequired = 7,
  kMsgStringRequired = 8,
  kMsgUndefined = 9,
  kMsgScalarRequired = 10,
  kMsgStructNotAllowed = 11,
  kMsgPointerNotAllowed = 12,
  kMsgNoMethod = 13,
  kMsgNoClass = 14,
  kMsgBadObject = 15,
  kMsgBadMessage = 16,
  kMsgBadArgument = 17,
  kMsgNoMemory = 18,
};
// Raises message `msg` of the runtime's own block; the format arguments follow.
[[noreturn]] void raiseCore(int msg, ...);
// Formats message `msg` of the runtime's own block.
std::string formatCore(int msg, ...);
// Formats message `code` of `block` ("%N" expanded) with the arguments.
std::string formatMessage(const MessageBlock& block, int index, va_list args);

// ---- strict checks (strict.cpp) ----
// A routine call starts / ends on the calling thread.
void enterCall() noexcept;
void leaveCall() noexcept;
// Ends the process when `r` is raised on a thread other than the one
// running the routine call in progress.
void checkRaiseThread(const Raised& r) noexcept;
// Why a routine table cannot be registered ("" when it can): a record
// without name or routine, a name not in upper case, bounds the wrong way
// round, unknown flags, or names not in ascending order.
std::string routineTableProblem(const VYR_SYSFUN_DEF2* defs, int count);
// Ends the process when a keyword table is not sorted, not terminated or
// has names not in upper case (checked once per table).
void checkKeywordTable(const VYR_KW_PAR* table);

// One routine call in progress on the host thread.
struct CallFrame {
  std::string routine;                                      // "CLASS::METHOD"
  uint64_t firstTemp = 0;                                   // first temp seq of the call
  std::vector<std::pair<VYR_VARIABLE*, uint64_t>> kwTemps;  // keyword temporaries
};
// Enters a call: pushes a frame (popped by the guard's destructor).
class CallScope {
 public:
  explicit CallScope(std::string routine);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  // Frees the keyword temporaries and every temporary made during the call.
  void releaseAfterRaise() noexcept;
  // Leaves every temporary of the call alive, the keyword temporaries too.
  void forgetKeywordTemps() noexcept;
};
std::string currentRoutine();
void addKeywordTemp(VYR_VARIABLE* v, uint64_t seq);
void releaseKeywordTemps() noexcept;
void setLastMessage(std::string text);
std::string lastMessage();

// ---- unwinding a raise (unwind.cpp) ----
// Every exported operation that may raise runs its body through
// hostOperation(): inside, the runtime's C++ code raises by throwing Raised
// (raiseCore) and keeps RAII for its own objects; at the operation's edge the
// raise is parked, the operation's objects are destroyed, and the raise then
// leaves by the mode's way (unwindParked). Operations nested in another
// (keyword processing converting a value) hand the raise on by throwing, so
// the outermost one is the only frame a jump starts from.
void setUnwindMode(Unwind mode);
Unwind unwindMode();
void setTempsOnRaiseMode(TempsOnRaise mode);
TempsOnRaise tempsOnRaiseMode();
// Parks a raise on this thread (the message to report once unwound).
void parkRaise(Raised&& r) noexcept;
// Parks core message `msg` (without format arguments).
void parkCore(int msg) noexcept;
// Parks the internal error that stands for exception `e` (its what() as
// the text).
void parkInternal(std::exception_ptr e) noexcept;
// Takes the parked raise (an internal error when none is parked).
Raised takeParked();
// Leaves with the parked raise: a longjmp to the innermost dispatch point
// when the mode is Jump, a routine call is in progress on this thread and no
// other host operation encloses this one; otherwise it throws it.
[[noreturn]] void unwindParked();
// Runs fn(ctx) as a routine call the parked raise may jump back to. Returns
// false when the call was left by such a jump (takeParked() then holds the
// raise), true when it returned. A C++ exception passes through. With
// Unwind::Exception it simply calls fn.
bool callAtDispatchPoint(void (*fn)(void*), void* ctx);

// Depth of host operations running on this thread (see hostOperation).
int& hostOperationDepth() noexcept;

// `op` names the operation for the UnlockedEntry it holds while the body
// runs (released before a raise leaves).
template <class F>
auto hostOperation(const char* op, F&& body) -> decltype(body()) {
  int& depth = hostOperationDepth();
  {
    UnlockedEntry entry(op);
    ++depth;
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        --depth;
        return;
      } else {
        auto result = body();
        --depth;
        return result;
      }
    } catch (Raised& r) {
      --depth;
      parkRaise(std::move(r));
    } catch (const std::bad_alloc&) {
      --depth;
      parkCore(kMsgNoMemory);
    } catch (...) {
      // Any other exception is the runtime's own failure: it must not cross
      // the operation into the module's C frames, so it becomes an internal
      // error raised like any other.
      --depth;
      parkInternal(std::current_exception());
    }
  }
  // Nothing of the body is alive here, and the entry is left.
  unwindParked();
}

// ---- conversion (conversion.cpp) ----
// One element's value on its way from one type to another.
struct Number {
  enum Kind { kSigned, kUnsigned, kReal } kind = kSigned;
  int64_t s = 0;
  uint64_t u = 0;
  double re = 0, im = 0;
};
// Reads an element of a numeric, string (parsed), pointer or object type.
Number readNumber(int type, const char* elt);
// Writes an element of any type but STRUCT; a STRING element receives a new
// runtime-owned text (the element must hold none), pointer types the id.
void writeNumber(int type, char* elt, const Number& n);
// The text of an element as conversion to STRING makes it.
std::string formatElement(int type, const char* elt);
int64_t toInt64(const Number& n);
double toDouble(const Number& n);

// ---- keywords (keywords.cpp) ----
// The runtime's keyword list (argk) is an array of vyrhost::KeywordEntry
// ended by an entry whose name is null; see KeywordList.

// ---- routines (routines.cpp) ----
struct Routine {
  std::string name;  // upper case
  void* fn = nullptr;
  bool function = false;
  int argMin = 0, argMax = 0;
  int flags = 0;
};
// The routine of that name (any case) and kind, if registered.
std::optional<Routine> findRoutine(std::string_view name, bool function);
std::vector<Routine> allRoutines();
unsigned refuseBits();
void setRefuseBits(unsigned bits);
// Why the last routine table was refused ("" when none was), cleared.
std::string takeLoadProblem();

}  // namespace vyrhost::detail
