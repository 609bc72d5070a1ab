// ffShapeBoundary.h -- what makes each method routine one boundary.
//
// The interpreter leaves a routine that raises by a non-local jump: no C++
// destructor in the routine's frames runs. So every routine has three
// phases, in this order (the reset hook and VYR_Load too):
//
//  1. Take the arguments: keyword processing, the instance data, the host
//     calls that may raise on the caller's input, and the checks of the
//     arguments, in the order the method's callers see them. Nothing with a
//     destructor is alive and no lock is held; temporaries made here are
//     held by plain pointers (on a raise the interpreter frees the call's
//     temporaries itself; otherwise the routine frees them in phase 3).
//     A check fails with ffShapeRaise().
//  2. The body, run by ffShapeBoundary::run(): C++ with RAII for every
//     handle, lock, cache reference and temporary, calling no host operation
//     that may raise (only returning forms). A failure is ffShapeFail(code),
//     which throws to run(); any other exception (out of memory, anything)
//     becomes VYR_M_SHAPE_FATAL with its text. run() returns only after
//     every object of the body is destroyed and every lock released.
//  3. Free what phase 1 made (freeKeywords, release), then return the result
//     or raise the pending message with raisePending().
//
// A routine may repeat phases 1 and 2 (PUTENTITY takes each entity's
// arrays, then writes it); the rule holds at every step.
#pragma once

#include <exception>
#include <new>

#include "vyr_shape.h"

namespace ffShapeBoundary {

// A failure inside a body: the message to raise once the body is left.
struct Failure {
  int code;
};

// Ends a body with message `code` (thrown to run(), never to the host).
[[noreturn]] inline void fail(int code) { throw Failure{code}; }

// What a body leaves for its routine: nothing, or one message. Trivially
// destructible, so it may live in a frame a raise leaves.
struct Pending {
  bool raise = false;
  int code = 0;
  char detail[160] = {};  // the "%s" of VYR_M_SHAPE_FATAL

  static Pending fatal(const char* what) noexcept;
};

// Runs a body (callable with no arguments) and reports how it ended.
template <class Body>
Pending run(Body&& body) noexcept {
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

// The instance data of an object reference (null when it names no object
// of the class), the one way every method finds it.
VYR_FFShape_t* instanceData(VYR_VARIABLE* object);

// Frees the keyword processing's temporaries when the keyword record's free
// flag (its first field, freeFlag in every record) is set.
void freeKeywords(int freeFlag);

// A value converted with VYR_VarTypeConvert: `var` is what to read; `made`
// when the conversion made a new temporary (not the caller's variable),
// which release() frees. Trivially destructible.
struct Converted {
  VYR_VARIABLE* var = nullptr;
  bool made = false;
};
// Converts `source` to `type` (phase 1: the conversion may raise).
Converted convert(VYR_VARIABLE* source, int type);
// Frees what convert() made; the caller's own variable never (no raise).
void release(Converted& c) noexcept;

}  // namespace ffShapeBoundary
