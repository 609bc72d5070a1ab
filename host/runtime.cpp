// Runtime: loading modules and calling their routines as the interpreter
// does.
//
// Every call goes through dispatch(): the argument count and keyword use are
// checked against the routine's record before the routine runs; the routine
// gets the argument list (object reference first) and the runtime's keyword
// list and runs under a dispatch point (unwind.cpp). An error it raises
// (arriving by a jump back to that point, or thrown, by the unwinding mode),
// or any other exception escaping it, ends here: the temporaries made during
// the call (keyword temporaries included) are freed unless the runtime keeps
// them (TempsOnRaise::Keep, as nothing promises the interpreter frees them),
// and the caller receives vyrhost::Raised. Heap variables are the module's
// own business and are left alone.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "host_internal.hpp"

namespace vyrhost {

using namespace detail;

namespace {

constexpr const char* kInternalName = "VYR_M_INTERNAL";

// An OBJREF scalar naming `id`, as interpreter code hands an object over.
VYR_VARIABLE objectRef(VYR_HVID id) {
  VYR_VARIABLE v{};
  v.type = VYR_TYP_OBJREF;
  v.value.hvid = id;
  return v;
}

// Runs `body` as the call of `routine`; see the file comment. `body`
// returns false when the routine was left by a jump to its dispatch point;
// the parked raise is then reported like a thrown one.
// What a call that raised leaves: everything it made, or nothing.
void afterRaise(CallScope& scope) noexcept {
  UnlockedEntry entry("the end of a routine call that raised");
  if (tempsOnRaiseMode() == TempsOnRaise::Free) {
    scope.releaseAfterRaise();
  } else {
    scope.forgetKeywordTemps();
  }
}

template <class Body>
void guardedCall(const std::string& routine, Body&& body) {
  CallScope scope(routine);
  bool returned = false;
  try {
    returned = body();
  } catch (const Raised&) {
    afterRaise(scope);
    throw;
  } catch (const std::exception& e) {
    afterRaise(scope);
    throw Raised(kCoreBlock, kInternalName, -kMsgInternal, e.what());
  } catch (...) {
    afterRaise(scope);
    throw Raised(kCoreBlock, kInternalName, -kMsgInternal, "unknown exception");
  }
  if (!returned) {
    afterRaise(scope);
    throw takeParked();
  }
}

// One routine call as the dispatch point runs it.
struct RoutineCall {
  const Routine* routine;
  int argc;
  VYR_VARIABLE** argv;
  char* argk;
  VYR_VARIABLE* result;
};

void invokeRoutine(void* p) {
  auto& c = *static_cast<RoutineCall*>(p);
  const Routine& r = *c.routine;
  // A routine registered without the keyword flag takes no keyword list:
  // call it through its own two-parameter type.
  using FunctionNoKw = VYR_VARIABLE* (*)(int, VYR_VARIABLE*[]);
  using ProcedureNoKw = void (*)(int, VYR_VARIABLE*[]);
  const bool takesKeywords = (r.flags & VYR_SYSFUN_KEYWORDS) != 0;
  if (r.function) {
    c.result = takesKeywords ? reinterpret_cast<VYR_SYSFUN_FUNCTION>(r.fn)(c.argc, c.argv, c.argk)
                             : reinterpret_cast<FunctionNoKw>(r.fn)(c.argc, c.argv);
  } else if (takesKeywords) {
    reinterpret_cast<VYR_SYSFUN_PROCEDURE>(r.fn)(c.argc, c.argv, c.argk);
  } else {
    reinterpret_cast<ProcedureNoKw>(r.fn)(c.argc, c.argv);
  }
}

// Calls a routine with the object and the plain arguments; returns a
// function's result (null for procedures).
VYR_VARIABLE* dispatch(const Routine& r, VYR_HVID object, const Args& args, const Keywords& kw) {
  VYR_VARIABLE* result = nullptr;
  guardedCall(r.name, [&] {
    const int argc = static_cast<int>(args.size()) + 1;
    if (argc < r.argMin || argc > r.argMax) raiseCore(kMsgArgCount);
    if (!kw.empty() && !(r.flags & VYR_SYSFUN_KEYWORDS)) {
      raiseCore(kMsgKeywordsRefused, r.name.c_str());
    }
    VYR_VARIABLE self = objectRef(object);
    std::vector<VYR_VARIABLE*> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(&self);
    argv.insert(argv.end(), args.begin(), args.end());
    KeywordList list(kw);
    RoutineCall call{&r, argc, argv.data(), list.argk(), nullptr};
    if (!callAtDispatchPoint(invokeRoutine, &call)) return false;
    result = call.result;
    return true;
  });
  return result;
}

// The routine CLASS::METHOD of an object's class.
Routine methodOf(VYR_HVID object, const std::string& method, bool function) {
  ObjectClass* cls = objectClass(object);
  if (cls == nullptr) raiseCore(kMsgBadObject);
  const std::string name = cls->name + "::" + upper(method);
  auto r = findRoutine(name, function);
  if (!r) raiseCore(kMsgNoMethod, name.c_str());
  return *r;
}

// A function result as a Var: a temporary is adopted; anything else (a
// variable the routine does not own the right to hand over) is copied.
Var adoptResult(VYR_VARIABLE* result) {
  if (result == nullptr) return Var();
  if (isTemp(result)) return Var(result);
  Var copy;
  VYR_VarCopy(result, copy.get());
  return copy;
}

// Runs CLEANUP of an object when its class registers one, then frees it.
void cleanupAndFree(VYR_HVID id) {
  ObjectClass* cls = objectClass(id);
  if (cls == nullptr) return;
  auto cleanup = findRoutine(cls->name + "::CLEANUP", false);
  try {
    if (cleanup) dispatch(*cleanup, id, {}, {});
  } catch (...) {
    freeObject(id);
    throw;
  }
  freeObject(id);
}

}  // namespace

Runtime::Runtime() {
  const char* env = std::getenv("VYR_HOST_UNWIND");
  const std::string mode = env != nullptr ? env : "";
  if (mode.empty() || mode == "jump") {
    setUnwindMode(Unwind::Jump);
  } else if (mode == "exception") {
    setUnwindMode(Unwind::Exception);
  } else {
    throw std::invalid_argument("VYR_HOST_UNWIND must be jump or exception, not \"" + mode + "\"");
  }
  const char* temps = std::getenv("VYR_HOST_TEMPS_ON_RAISE");
  const std::string keep = temps != nullptr ? temps : "";
  if (keep.empty() || keep == "free") {
    setTempsOnRaiseMode(TempsOnRaise::Free);
  } else if (keep == "keep") {
    setTempsOnRaiseMode(TempsOnRaise::Keep);
  } else {
    throw std::invalid_argument("VYR_HOST_TEMPS_ON_RAISE must be free or keep, not \"" + keep +
                                "\"");
  }
}

Runtime& Runtime::instance() {
  static Runtime runtime;
  return runtime;
}

Unwind Runtime::unwind() const { return unwindMode(); }

void Runtime::setUnwind(Unwind mode) { setUnwindMode(mode); }

void Runtime::loadModule(const std::string& path) {
  // The module stays loaded for the life of the process: its routines and
  // hooks are registered and may be called at any time.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = dlerror();
    throw LoadError(err != nullptr ? err : path + ": cannot be loaded");
  }
  using LoadFn = int (*)();
  auto load = reinterpret_cast<LoadFn>(dlsym(handle, "VYR_Load"));
  if (load == nullptr) throw LoadError(path + ": no VYR_Load entry point");
  int ok = 0;
  takeLoadProblem();
  try {
    ok = load();
  } catch (const std::exception& e) {
    throw LoadError(path + ": VYR_Load failed: " + e.what());
  } catch (...) {
    throw LoadError(path + ": VYR_Load failed");
  }
  if (ok == 0) {
    const std::string why = takeLoadProblem();
    throw LoadError(path + ": VYR_Load returned 0" + (why.empty() ? "" : ": " + why));
  }
}

std::pair<Object, Var> Runtime::createObject(const std::string& className, const Args& args,
                                             const Keywords& kw) {
  ObjectClass* cls = findClass(className);
  if (cls == nullptr) raiseCore(kMsgNoClass, upper(className).c_str());
  Object obj;
  {
    UnlockedEntry entry("Runtime::createObject");
    obj.id = newObject(cls)->hash_id;
  }
  VYR_VARIABLE ref = objectRef(obj.id);
  VYR_VarCopy(&ref, obj.ref.get());
  Var result;
  if (auto init = findRoutine(cls->name + "::INIT", true)) {
    try {
      result = adoptResult(dispatch(*init, obj.id, args, kw));
    } catch (...) {
      // INIT raised: the object never came to be. CLEANUP still runs so that
      // whatever INIT acquired before raising is released.
      try {
        cleanupAndFree(obj.id);
      } catch (...) {
      }
      throw;
    }
  }
  return {std::move(obj), std::move(result)};
}

Var Runtime::callFunction(const Object& obj, const std::string& method, const Args& args,
                          const Keywords& kw) {
  const Routine r = methodOf(obj.id, method, true);
  return adoptResult(dispatch(r, obj.id, args, kw));
}

void Runtime::callProcedure(const Object& obj, const std::string& method, const Args& args,
                            const Keywords& kw) {
  const Routine r = methodOf(obj.id, method, false);
  dispatch(r, obj.id, args, kw);
}

void Runtime::destroyObject(Object& obj) {
  const VYR_HVID id = obj.id;
  obj.id = 0;
  cleanupAndFree(id);
}

// Hooks run outside any routine call ("%N" expands to nothing). Every hook
// runs and every such object is freed even when one raises; the first error
// is then reported.
void Runtime::resetSession() {
  std::exception_ptr first;
  for (auto [id, cls] : liveObjects()) {
    if (cls->reset == nullptr) continue;
    try {
      guardedCall("", [&, id = id, cls = cls] {
        vyr_heap_variable* hv = VYR_HeapVarHashFind(id);
        if (hv == nullptr) return true;
        struct ResetCall {
          VYR_OBJ_RESET_FUNC hook;
          vyr_heap_variable* object;
        } call{cls->reset, hv};
        return callAtDispatchPoint(
            [](void* p) {
              auto* c = static_cast<ResetCall*>(p);
              c->hook(c->object);
            },
            &call);
      });
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    freeObject(id);
  }
  if (first) std::rethrow_exception(first);
}

void* Runtime::instanceData(const Object& obj) const {
  if (objectClass(obj.id) == nullptr) return nullptr;
  vyr_heap_variable* hv = VYR_HeapVarHashFind(obj.id);
  return hv == nullptr ? nullptr : hv->var.value.s.arr->data;
}

std::vector<RoutineInfo> Runtime::routines() const {
  std::vector<RoutineInfo> out;
  for (const auto& r : allRoutines()) {
    out.push_back({r.name, r.function, r.argMin, r.argMax, (r.flags & VYR_SYSFUN_KEYWORDS) != 0});
  }
  return out;
}

VYR_StructDefPtr Runtime::findStruct(const std::string& name) const { return findStructDef(name); }

std::vector<std::pair<std::string, std::string>> Runtime::messages(const std::string& block) const {
  const MessageBlock* b = findBlock(block);
  return b == nullptr ? std::vector<std::pair<std::string, std::string>>{} : b->messages;
}

bool Runtime::hasMessageBlock(const std::string& block) const {
  return findBlock(block) != nullptr;
}

Counts Runtime::counts() const {
  UnlockedEntry entry("Runtime::counts");
  return Counts{liveTemps(), liveHeapVariables(), liveStrings(), liveAnonymousStructs()};
}

TempsOnRaise Runtime::tempsOnRaise() const { return tempsOnRaiseMode(); }

void Runtime::setTempsOnRaise(TempsOnRaise mode) { setTempsOnRaiseMode(mode); }

uint64_t Runtime::temporaryMark() const {
  UnlockedEntry entry("Runtime::temporaryMark");
  return nextTempSeq();
}

int64_t Runtime::freeTemporariesSince(uint64_t mark) {
  UnlockedEntry entry("Runtime::freeTemporariesSince");
  const int64_t before = liveTemps();
  releaseTempsSince(mark);
  return before - liveTemps();
}

void Runtime::setRefuse(unsigned refuse) { setRefuseBits(refuse); }

std::string Runtime::lastMessage() const { return detail::lastMessage(); }

}  // namespace vyrhost
