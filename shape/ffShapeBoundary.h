// ffShapeBoundary.h -- what makes each method routine one boundary.
//
// The interpreter leaves a routine that raises by a non-local jump: no C++
// destructor in the routine's frames runs, and nothing promises that it
// frees the temporaries the routine made. So every routine has three
// phases, in this order (the reset hook and VYR_Load too):
//
//  1. Take the arguments: keyword processing (whose temporaries are freed at
//     once: every value the module keeps is copied into its keyword record),
//     the instance data, the host calls that may raise on the caller's
//     input, and the checks of the arguments, in the order the method's
//     callers see them. Nothing with a destructor is alive and no lock is
//     held (the records used here are trivially destructible, which static
//     asserts pin). Temporaries the phase makes are kept in an ArgTemps; the
//     host calls that may raise come before the first of them is made, as
//     far as the order of the checks allows, and a check that fails raises
//     through ArgTemps::raise, which frees them first.
//  2. The body, run by ffShapeBoundary::run(): C++ with RAII for every
//     handle, lock, cache reference and temporary, calling no host operation
//     that may raise (such a call traps, see ffShapeHost.h). A failure is
//     fail(code), which throws to run(); any other exception (out of memory,
//     anything) becomes VYR_M_SHAPE_FATAL with its text. run() returns only
//     after every object of the body is destroyed and every lock released.
//  3. Free what phase 1 made (ArgTemps::freeAll), then return the result or
//     raise the pending message with raisePending().
//
// A routine may repeat phases 1 and 2 (PUTENTITY takes each entity's
// arrays, then writes it); the rule holds at every step.
#pragma once

#include <exception>
#include <new>
#include <type_traits>

#include "ffShapeHost.h"
#include "vyr_shape.h"

namespace ffShapeBoundary {

// A failure inside a body: the message to raise once the body is left.
struct Failure {
  int code;
};

// Ends a body with message `code` (thrown to run(), never to the host).
[[noreturn]] inline void fail(int code) { throw Failure{code}; }

// What a body leaves for its routine: nothing, or one message. Trivially
// destructible, so it may live in a frame a raise leaves; a routine that
// drops it would lose a failure, so it must be looked at.
struct [[nodiscard]] Pending {
  bool raise = false;
  int code = 0;
  char detail[160] = {};  // the "%s" of VYR_M_SHAPE_FATAL

  static Pending fatal(const char* what) noexcept;
};
static_assert(std::is_trivially_destructible_v<Pending>);

// Marks the calling thread as inside a body for the scope (see
// ffShapeHost::mayRaise).
class BodyScope {
 public:
  BodyScope() noexcept : outer_(ffShapeHost::inBody) { ffShapeHost::inBody = true; }
  ~BodyScope() { ffShapeHost::inBody = outer_; }
  BodyScope(const BodyScope&) = delete;
  BodyScope& operator=(const BodyScope&) = delete;

 private:
  bool outer_;
};

// Runs a body (callable with no arguments) and reports how it ended.
template <class Body>
[[nodiscard]] Pending run(Body&& body) noexcept {
  BodyScope scope;
  try {
    body();
    return {};
  } catch (const Failure& f) {
    Pending p;
    p.raise = true;
    p.code = f.code;
    return p;
  } catch (const std::exception& e) {
    return Pending::fatal(e.what());
  } catch (...) {
    return Pending::fatal("unknown exception");
  }
}

// Raises the pending message, if any (phase 3; nothing may be alive).
void raisePending(const Pending& p);

// The instance data of an object reference, the one way every method finds
// it (raises for a reference that names no object of the class).
VYR_FFShape_t* instanceData(VYR_VARIABLE* object);

// Frees the keyword processing's temporaries when the keyword record's free
// flag (its first field, freeFlag in every record) is set. Called right
// after the processing, so that no later raise can leave them behind.
void freeKeywords(int freeFlag);

// The temporaries an argument phase made, freed before any raise the
// routine decides and at its end. Trivially destructible; holds at most
// kMax (a routine that needs more traps).
struct ArgTemps {
  static constexpr int kMax = 8;
  VYR_VARIABLE* made[kMax] = {};
  int count = 0;

  void add(VYR_VARIABLE* temp) noexcept;
  // Frees every temporary held (under the module-wide mutex) and forgets
  // them.
  void freeAll() noexcept FFSHAPE_EXCLUDES(ffShapeHelpers::globalMutex());
  // Frees them, then raises message `code`.
  [[noreturn]] void raise(int code) FFSHAPE_NO_MODULE_LOCKS;
};
static_assert(std::is_trivially_destructible_v<ArgTemps>);

// A value converted with VYR_VarTypeConvert: `var` is what to read; a new
// temporary the conversion made (not the caller's variable) is held by the
// ArgTemps given to convert(). Trivially destructible.
struct Converted {
  VYR_VARIABLE* var = nullptr;
};
static_assert(std::is_trivially_destructible_v<Converted>);
// Converts `source` to `type` (phase 1: the conversion may raise; call it
// with nothing in `temps` where the checks' order allows).
Converted convert(VYR_VARIABLE* source, int type, ArgTemps& temps);

// A new temporary made in an argument phase (under the module-wide mutex),
// held by `temps`; data of `count` elements of `type` with initialisation
// `init`, or null.
char* makeVector(int type, VYR_MEMINT count, int init, ArgTemps& temps, VYR_VARIABLE** out)
    FFSHAPE_EXCLUDES(ffShapeHelpers::globalMutex());

}  // namespace ffShapeBoundary
