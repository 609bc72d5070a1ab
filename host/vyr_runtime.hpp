// vyr_runtime.hpp -- embedding API of the host runtime.
//
// The host runtime (libvyr_host.so) is our stand-in for the VYR interpreter:
// it implements every operation of vyr_host.h and lets C++ code load an
// extension module, create objects of the classes it registers and call their
// methods exactly as the interpreter would (argument list, keyword list,
// routine tables, error unwinding).
//
// Contract:
//  - There is one runtime per process (the C operations are global); every
//    function here may be called from the thread that drives the module. The
//    runtime is not a sandbox: a module that corrupts memory corrupts the
//    process.
//  - A message the module raises (VYR_MessageFromBlock with action 2,
//    VYR_MessageVE_STRUC_REQ, or a host operation that raises on the
//    module's behalf) and every error of the runtime's own dispatch (argument
//    count, unknown or ambiguous keyword, unknown method) reach the caller of
//    callFunction/callProcedure/createObject as a vyrhost::Raised exception,
//    thrown from the dispatch frame once the call's temporaries are freed.
//  - How a raise leaves the module's frames (Unwind):
//      Unwind::Jump (the default) does what the interpreter does: the raise
//        longjmps from the raising host operation straight back to a setjmp
//        in the runtime's dispatch. No destructor in the module's frames
//        runs: a lock still held stays held, an owning object leaks. A
//        module must therefore have nothing with a destructor alive (and no
//        lock held) whenever it raises or calls a host operation that may.
//      Unwind::Exception throws vyrhost::Raised through the module's frames,
//        so their destructors run (for comparison with Jump).
//    The mode is read from the environment variable VYR_HOST_UNWIND ("jump"
//    or "exception"; unset means "jump"; anything else makes instance()
//    throw std::invalid_argument) when the runtime starts, and can be changed
//    with setUnwind() between calls. Raises outside a routine call are always
//    thrown; a raise on another thread than a call's in progress ends the
//    process.
//  - Var owns one interpreter variable and frees it when destroyed; results
//    of functions arrive as Vars.
//  - counts() reports live temporaries, heap variables, runtime-owned
//    strings and anonymous structure definitions, so tests can check that a
//    call left nothing behind. With TempsOnRaise::Keep a call that raises
//    leaves its temporaries as the interpreter may.
//  - The runtime promises no more than the interpreter: the operations the
//    interpreter does not lock take no lock here either, and a second thread
//    entering one while another is inside ends the process (ThreadSanitizer
//    builds also report two such calls that nothing orders); a raise from a
//    thread other than the routine call's ends the process; routine and
//    keyword tables that the interpreter could not search make the load fail
//    or end the process; the bytes of the interpreter's records that a
//    module is not given hold garbage.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vyr_host.h"

namespace vyrhost {

// An error raised through the interpreter.
struct Raised : std::runtime_error {
  Raised(std::string block, std::string name, int code, std::string text)
      : std::runtime_error(text),
        block(std::move(block)),
        name(std::move(name)),
        code(code),
        text(std::move(text)) {}
  std::string block;  // "VYR_MBLK_SHAPE", or "VYR_MBLK_CORE" for the runtime's own
  std::string name;   // message name, e.g. "VYR_M_SHAPE_FILEOPEN"
  int code;           // e.g. -16
  std::string text;   // formatted, e.g. "VYRFFSHAPE::OPEN: Shapefile already open."
};

// A module that could not be loaded (dlopen, missing VYR_Load, VYR_Load gave 0).
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An owned interpreter variable. Move-only. Destroying it frees the variable
// and everything it owns (array data, strings; not the heap variables that
// pointer values name).
//
// Owns: one variable record. Adopting a runtime temporary (a function result,
// a VYR_MakeTemp* result) makes the Var its owner; should the module free
// that temporary first (VYR_Deltmp, VYR_VarCopy using it up), the Var notices
// and frees nothing. Any other adopted record must come from Var::release().
// Callers may pass get() to any operation that takes a variable; release()
// gives up ownership (get() is then null). Readers throw std::logic_error for
// undefined variables and structures, std::out_of_range for bad indexes.
// Thread use: one thread at a time per Var.
class Var {
 public:
  Var();                              // undefined variable
  explicit Var(VYR_VARIABLE* adopt);  // takes ownership (temporary or not)
  Var(Var&&) noexcept;
  Var& operator=(Var&&) noexcept;
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  ~Var();

  VYR_VARIABLE* get() const { return v_; }
  VYR_VARIABLE* operator->() const { return v_; }
  VYR_VARIABLE* release();

  // Makers (non-temporary variables).
  static Var scalar(int type, double value);  // any numeric type, converted
  static Var int16(int16_t v);
  static Var int32(int32_t v);
  static Var int64(int64_t v);
  static Var dbl(double v);
  static Var str(const std::string& s);
  static Var array(int type, std::vector<int64_t> dims);  // zero-filled
  static Var int32s(const std::vector<int32_t>& v);
  static Var doubles(const std::vector<double>& v, std::vector<int64_t> dims = {});
  static Var strings(const std::vector<std::string>& v);
  static Var structs(VYR_StructDefPtr sdef, int64_t count);  // zero-filled vector
  static Var heapRef(VYR_HVID id);  // VYR_TYP_PTR scalar naming a heap variable

  // Readers.
  int type() const;
  bool isArray() const;
  bool isStruct() const;
  int64_t count() const;                 // 1 for a scalar
  std::vector<int64_t> dims() const;     // empty for a scalar
  double asDouble(int64_t i = 0) const;  // element i converted
  int64_t asInt(int64_t i = 0) const;
  std::string asString(int64_t i = 0) const;
  char* data() const;  // element 0 (scalar: the value)

 private:
  void reset() noexcept;
  VYR_VARIABLE* v_;
  bool temp_ = false;  // v_ is a runtime temporary (freed through the runtime)
  uint64_t seq_ = 0;   // its sequence number, so a temporary the module
                       // already freed is never mistaken for a newer one
};

// Reads a tag of structure element `elt` of a structure variable. Borrows
// the variable, which must outlive the view; tag names match in any case.
// Throws std::invalid_argument when the variable is not a structure.
struct StructView {
  explicit StructView(const VYR_VARIABLE* v);
  int64_t count() const;
  int tagIndex(const std::string& tag) const;  // -1 when absent
  char* tagAddress(int64_t elt, const std::string& tag) const;
  int tagType(const std::string& tag) const;
  std::vector<std::string> tagNames() const;
  const VYR_VARIABLE* var;
};

// A keyword as interpreter code passes it: NAME=var (NAME in any case, a
// unique abbreviation is accepted). For an output keyword the runtime hands
// the module the address of `var`; the caller keeps ownership of `var`.
struct Keyword {
  std::string name;
  VYR_VARIABLE* var;
};

using Args = std::vector<VYR_VARIABLE*>;
using Keywords = std::vector<Keyword>;

// One entry of the runtime's keyword list, the list a routine receives as
// argk: an array of entries ended by one whose name is null.
struct KeywordEntry {
  const char* name;
  VYR_VARIABLE* var;
};

// Builds the runtime's keyword list for a set of keywords, e.g. to call
// VYR_KWProcessByOffset directly. Holds copies of the names; the variables
// stay the caller's. Movable; argk() is valid while the list lives.
class KeywordList {
 public:
  explicit KeywordList(const Keywords& kw);
  char* argk();  // null when there are no keywords

 private:
  std::vector<std::string> names_;
  std::vector<KeywordEntry> entries_;
};

struct RoutineInfo {
  std::string name;
  bool function;
  int argMin, argMax;
  bool keywords;
};

// How a raise leaves the module's frames; see the file comment.
enum class Unwind { Jump, Exception };

// What becomes of the temporaries a call made when it raises: Free frees
// them (and the keyword processing's), Keep leaves them alive, as nothing
// promises that the interpreter frees them; tests run with Keep and count
// what a call left behind.
enum class TempsOnRaise { Free, Keep };

struct Counts {
  int64_t temporaries = 0;
  int64_t heapVariables = 0;
  int64_t strings = 0;
  int64_t definitions = 0;  // anonymous structure definitions
  bool operator==(const Counts&) const = default;
};

// Readable Counts in test failure messages.
inline std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{temporaries " << c.temporaries << ", heap variables " << c.heapVariables
            << ", strings " << c.strings << ", anonymous definitions " << c.definitions << "}";
}

// What the runtime knows of a structure definition it made: its name ("" for
// an anonymous one), the size of one element, whether it is an object
// class's, and its tags in order (name, offset in an element, type code,
// dimensions: empty for a scalar tag). The interpreter's record gives a
// module only offsets and types; drivers read the rest here.
struct TagInfo {
  std::string name;
  int64_t offset = 0;
  int type = 0;
  std::vector<int64_t> dims;
};
struct StructInfo {
  std::string name;
  int64_t size = 0;
  bool objectClass = false;
  std::vector<TagInfo> tags;
};
// Throws std::invalid_argument for null. Any thread (a definition does not
// change once made), while a variable holds the definition.
StructInfo describeStruct(VYR_StructDefPtr sdef);

// Failure injection for the registration operations, for load tests.
enum Refuse : unsigned {
  kRefuseNothing = 0,
  kRefuseMessageBlock = 1,
  kRefuseFunctionTable = 2,
  kRefuseProcedureTable = 4,
};

// An object created through createObject. Destroying the handle does not
// destroy the object; call destroyObject (which sets id to 0) or
// resetSession. Calls on an object that no longer exists raise
// VYR_M_BAD_OBJECT.
struct Object {
  VYR_HVID id = 0;
  Var ref;  // VYR_TYP_OBJREF scalar naming the object
};

// The runtime. Owns the registries of structures, classes, routines, message
// blocks, heap variables, temporaries and strings for the life of the
// process; loaded modules are never unloaded. Every member is called on the
// thread that drives the module (the interpreter's thread). Of the C
// operations, a module's worker threads may call VYR_StrStore,
// VYR_HeapVarHashFind and VYR_StructTagIdentHash at any time; the
// variable-making ones only under the module's own mutex (the runtime does
// not lock them, as the interpreter does not).
class Runtime {
 public:
  static Runtime& instance();

  // dlopen the module (RTLD_NOW | RTLD_LOCAL), resolve and call VYR_Load.
  // Throws LoadError (with dlerror text, or "VYR_Load returned 0").
  void loadModule(const std::string& path);

  // Creates an object of a registered class: zero-filled instance data of the
  // class's structure, then CLASS::INIT (when registered) with the object
  // prepended to args. Returns the object and INIT's result (undefined Var
  // when the class has no INIT). An INIT that returns 0 leaves the object
  // alive (the caller decides); an INIT that raises gets CLEANUP run and the
  // object freed before the Raised reaches the caller.
  std::pair<Object, Var> createObject(const std::string& className, const Args& args = {},
                                      const Keywords& kw = {});
  // Calls CLASS::METHOD as a function / procedure; the object is prepended.
  Var callFunction(const Object& obj, const std::string& method, const Args& args = {},
                   const Keywords& kw = {});
  void callProcedure(const Object& obj, const std::string& method, const Args& args = {},
                     const Keywords& kw = {});
  // Runs CLASS::CLEANUP (when registered), then frees the object; the object
  // is freed even when CLEANUP raises (the Raised then follows). Destroying
  // an object that no longer exists does nothing.
  void destroyObject(Object& obj);
  // Calls the session-reset hook of each live object of every class that has
  // one and frees those objects; every hook runs even when one raises, and
  // the first Raised follows. Objects of classes without a hook stay.
  void resetSession();

  // Instance data of a live object (null when the id names none).
  void* instanceData(const Object& obj) const;

  // Introspection.
  std::vector<RoutineInfo> routines() const;
  VYR_StructDefPtr findStruct(const std::string& name) const;
  std::vector<std::pair<std::string, std::string>> messages(
      const std::string& block) const;  // (name, format) in order
  bool hasMessageBlock(const std::string& block) const;

  Counts counts() const;
  void setRefuse(unsigned refuse);  // Refuse bits

  // What becomes of a raising call's temporaries (from VYR_HOST_TEMPS_ON_RAISE
  // at start, "free" or "keep"; unset means "free"; anything else makes
  // instance() throw std::invalid_argument).
  TempsOnRaise tempsOnRaise() const;
  void setTempsOnRaise(TempsOnRaise mode);
  // A mark below every temporary made from now on; freeTemporariesSince
  // frees every temporary made after the mark was taken and says how many
  // (for tests that count what a raise left and then clean up).
  uint64_t temporaryMark() const;
  int64_t freeTemporariesSince(uint64_t mark);

  // The unwinding mode (from VYR_HOST_UNWIND at start); change it only
  // between calls.
  Unwind unwind() const;
  void setUnwind(Unwind mode);

  // Text of the last message issued with a returning action (not raised).
  std::string lastMessage() const;

 private:
  Runtime();
};

}  // namespace vyrhost
