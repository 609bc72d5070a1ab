// Loading a module and calling its routines through the runtime: objects,
// argument and keyword checks, results, error unwinding and accounting.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "vyr_runtime.hpp"

namespace {

using vyrhost::Keywords;
using vyrhost::Object;
using vyrhost::Raised;
using vyrhost::Runtime;
using vyrhost::Var;

// Tests cast the untyped pointer from instanceData to this, so the order and types of the fields
// must match the instance record the module defines.
struct HostTest_t {
  VYR_STRING_DESC NAME;
  int32_t COUNT;
  double VALUES[3];
};

// The module is loaded once for the suite, while each test gets a HOSTTEST object of its own.
// Tests see what went on inside the module through the int counters it exports, and compare them
// with values read beforehand, because the counters run on from test to test.
class Dispatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Runtime::instance().loadModule(HOST_TEST_MODULE_PATH);
    // RTLD_NOLOAD gives a handle only to a library that is already in the process, so the counters
    // found through it belong to the very copy the runtime calls into.
    module_ = dlopen(HOST_TEST_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no counter is looked up
    // through a null handle.
    ASSERT_NE(module_, nullptr);
    // The result of INIT is released when SetUp ends, before a test takes its counts.
    auto [o, result] = rt().createObject("HOSTTEST");
    obj_ = std::move(o);
  }
  // Some tests have already let the object go through resetSession; destroying it again then finds
  // nothing.
  void TearDown() override { rt().destroyObject(obj_); }

  static Runtime& rt() { return Runtime::instance(); }
  // The name must be that of an int the module exports. A reference is returned because a test
  // also writes through it, to make the reset hook raise.
  static int& counter(const char* name) { return *static_cast<int*>(dlsym(module_, name)); }

  // Runs `call`, which must raise; returns what it raised.
  template <class F>
  static Raised raised(F&& call) {
    // Only Raised is caught; an exception of another type goes on to the test framework and fails
    // the test there.
    try {
      call();
    } catch (const Raised& e) {
      return e;
    }
    ADD_FAILURE() << "nothing was raised";
    // The empty value lets the caller's comparisons go on and fail one by one.
    return Raised("", "", 0, "");
  }

  static inline void* module_ = nullptr;
  Object obj_;
};

// The class and the keyword are given in lower case and must still be found. COUNT is passed as a
// 16-bit integer and read back from a 32-bit field, so the value has to be converted on its way
// in.
TEST_F(Dispatch, CreateObjectRunsInitWithArgumentsAndKeywords) {
  Var name = Var::str("roads");
  Var count = Var::int16(12);
  auto [obj, result] = rt().createObject("hosttest", {name.get()}, {{"count", count.get()}});
  auto* data = static_cast<HostTest_t*>(rt().instanceData(obj));
  ASSERT_NE(data, nullptr);
  // The text is built from the stored length, so a wrong length shows up as well as wrong
  // characters.
  EXPECT_EQ(std::string(data->NAME.text, data->NAME.length), "roads");
  EXPECT_EQ(data->COUNT, 12);
  EXPECT_EQ(data->VALUES[2], 0.0);  // zero-filled at creation
  EXPECT_EQ(result.type(), VYR_TYP_INT);
  EXPECT_EQ(result.asInt(), 1);
  rt().destroyObject(obj);
  EXPECT_EQ(rt().instanceData(obj), nullptr);
}

TEST_F(Dispatch, FunctionResultIsATemporaryOwnedByTheVar) {
  const auto before = rt().counts();
  {
    Var n = Var::int32(4);
    Var v = rt().callFunction(obj_, "make", {n.get()});  // method name in any case
    EXPECT_EQ(v.type(), VYR_TYP_LONG);
    ASSERT_EQ(v.count(), 4);
    EXPECT_EQ(v.asInt(3), 3);
    // One more, although `n` was also made since `before`: a variable made by Var::int32 is not
    // counted as a temporary, only the function's result is.
    EXPECT_EQ(rt().counts().temporaries, before.temporaries + 1);
  }
  EXPECT_EQ(rt().counts(), before);
}

// With a copy, the result and the argument can be changed and released independently; both must
// still hold their second element afterwards.
TEST_F(Dispatch, ResultThatIsNotATemporaryIsCopied) {
  Var arg = Var::strings({"a", "b"});
  Var result = rt().callFunction(obj_, "ECHO", {arg.get()});
  EXPECT_NE(result.get(), arg.get());
  EXPECT_EQ(result.asString(1), "b");
  EXPECT_EQ(arg.asString(1), "b");
}

TEST_F(Dispatch, CallsOutsideTheRoutineRecordAreRefusedBeforeTheRoutineRuns) {
  Var a = Var::int32(1), b = Var::int32(2);
  Var k = Var::int32(1);
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* name;
    std::string text;
  };
  // MAKE accepts a call without arguments, so in the keyword row nothing but the keyword can be
  // refused. The last row names a method that exists, but as a function: procedures and functions
  // are looked up separately. Names come out in upper case in the messages, so "foo" is reported
  // as FOO.
  const Case cases[] = {
      {"too many arguments",
       [&] {
         rt().callFunction(obj_, "MAKE", {a.get(), b.get()});
       },
       "VYR_M_WRONG_ARG_COUNT", "HOSTTEST::MAKE: Incorrect number of arguments."},
      {"too few arguments", [&] { rt().callFunction(obj_, "ECHO"); }, "VYR_M_WRONG_ARG_COUNT",
       "HOSTTEST::ECHO: Incorrect number of arguments."},
      {"keywords to a routine without them",
       [&] {
         rt().callFunction(obj_, "MAKE", {}, {{"N", k.get()}});
       },
       "VYR_M_KEYWORDS_REFUSED", "Keywords not allowed in call to: HOSTTEST::MAKE"},
      {"unknown keyword",
       [&] {
         rt().callFunction(obj_, "INIT", {}, {{"foo", k.get()}});
       },
       "VYR_M_KEYWORD_NOT_ALLOWED", "Keyword FOO not allowed in call to: HOSTTEST::INIT"},
      {"unknown method", [&] { rt().callProcedure(obj_, "NOSUCH"); }, "VYR_M_NO_METHOD",
       "Attempt to call undefined method: HOSTTEST::NOSUCH."},
      {"function called as procedure", [&] { rt().callProcedure(obj_, "MAKE"); }, "VYR_M_NO_METHOD",
       "Attempt to call undefined method: HOSTTEST::MAKE."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int calls = counter("hosttest_calls");
    const auto before = rt().counts();
    Raised e = raised(c.call);
    EXPECT_EQ(e.block, "VYR_MBLK_CORE");
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.text, c.text);
    // An unknown keyword is noticed only by the keyword processing that the routine itself starts,
    // so INIT has been entered by then and the call counter may have moved.
    if (std::strcmp(c.name, "VYR_M_KEYWORD_NOT_ALLOWED") != 0) {
      EXPECT_EQ(counter("hosttest_calls"), calls);  // the routine never ran
    }
    EXPECT_EQ(rt().counts(), before);
  }
}

// Sets the unwinding mode for a scope and restores the previous one.
class ModeScope {
 public:
  // The old mode is read in the initialiser, before the body replaces it. The runtime is one
  // instance for the whole process, so a mode left set would carry over into later tests.
  explicit ModeScope(vyrhost::Unwind mode) : old_(Runtime::instance().unwind()) {
    Runtime::instance().setUnwind(mode);
  }
  // Runs also when a failed ASSERT returns early or an exception leaves the scope.
  ~ModeScope() { Runtime::instance().setUnwind(old_); }

 private:
  vyrhost::Unwind old_;
};

// Sets what becomes of a raising call's temporaries for a scope.
class TempsScope {
 public:
  // Works as ModeScope does; the two settings are independent, and tests combine them.
  explicit TempsScope(vyrhost::TempsOnRaise mode) : old_(Runtime::instance().tempsOnRaise()) {
    Runtime::instance().setTempsOnRaise(mode);
  }
  ~TempsScope() { Runtime::instance().setTempsOnRaise(old_); }

 private:
  vyrhost::TempsOnRaise old_;
};

struct ModeRow {
  const char* name;
  vyrhost::Unwind mode;
  // Added to the counter's value before the call, to give the value expected after it.
  int guardsUnwound;  // destructors of the module's frames that run on a raise
};
// FAIL has one guard alive when it raises: unwinding by exception destroys it, a jump passes over
// it. Tests that loop over this table expect the same message and accounting from both ways, and
// only the guard count differs.
const ModeRow kModes[] = {{"exception", vyrhost::Unwind::Exception, 1},
                          {"jump", vyrhost::Unwind::Jump, 0}};

TEST_F(Dispatch, RaisedMessageLeavesTheModuleByTheModesWayAndFreesItsTemporaries) {
  // Set explicitly, because the final count comparison holds only when a raising call's
  // temporaries are freed for it.
  TempsScope free(vyrhost::TempsOnRaise::Free);
  for (const ModeRow& row : kModes) {
    SCOPED_TRACE(row.name);
    ModeScope mode(row.mode);
    const int guards = counter("hosttest_guards_destroyed");
    const auto before = rt().counts();
    // A double given to a keyword of another type makes the runtime create a converted copy, which
    // exists only for the call and has to disappear with it.
    Var level = Var::dbl(2.5);  // converted: a keyword temporary
    Raised e = raised([&] { rt().callProcedure(obj_, "FAIL", {}, {{"LEVEL", level.get()}}); });
    EXPECT_EQ(e.block, "HOSTTEST_MBLK");
    EXPECT_EQ(e.name, "HOSTTEST_M_BADVALUE");
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.text, "HOSTTEST::FAIL: Bad value 7 in FAIL-ARG.");
    // A jump leaves the module's frames without running their destructors,
    // as the interpreter does.
    EXPECT_EQ(counter("hosttest_guards_destroyed"), guards + row.guardsUnwound);
    EXPECT_EQ(rt().counts(), before);  // vectors, strings and keyword temporary gone
  }
}

TEST_F(Dispatch, RaiseFromAHostOperationInsideAnotherLeavesByTheModesWay) {
  // Keyword processing converts LEVEL; the conversion refuses a pointer and
  // raises from inside the keyword processing.
  Var target = Var::int32(1);
  vyr_heap_variable* hv = VYR_HeapVarNew(VYR_TYP_PTR, target.get(), 1, 0);
  ASSERT_NE(hv, nullptr);
  Var pointer = Var::heapRef(hv->hash_id);
  for (const ModeRow& row : kModes) {
    SCOPED_TRACE(row.name);
    ModeScope mode(row.mode);
    const int guards = counter("hosttest_guards_destroyed");
    const auto before = rt().counts();
    Raised e = raised([&] { rt().callProcedure(obj_, "FAIL", {}, {{"LEVEL", pointer.get()}}); });
    EXPECT_EQ(e.name, "VYR_M_POINTER_NOT_ALLOWED");
    // The text names the routine being run, FAIL, and not the host operation that refused the
    // pointer.
    EXPECT_EQ(e.text, "HOSTTEST::FAIL: Pointer expression not allowed in this context.");
    EXPECT_EQ(counter("hosttest_guards_destroyed"), guards + row.guardsUnwound);
    EXPECT_EQ(rt().counts(), before);
    // The dispatch point is gone with the call: the next call runs normally.
    EXPECT_EQ(rt().callFunction(obj_, "MAKE").count(), 3);
  }
  // Deleted only after the loop, since `pointer` is passed again in the second round.
  VYR_HeapVarDelete(hv->hash_id, 0, 0);
}

// The same bad input is given twice to three operations: with action 0 they return null or do
// nothing, with VYR_MSG_LONGJMP they raise. Code passing 0 must therefore check the result itself.
TEST_F(Dispatch, OperationsGivenTheErrorActionRaiseWhereTheyWouldAnswerNull) {
  VYR_VARIABLE ref{};
  ref.type = VYR_TYP_OBJREF;
  ref.value.hvid = 0;  // names no object
  EXPECT_EQ(VYR_ObjGetInstanceData(&ref, 0, "HOSTTEST", 0), nullptr);
  EXPECT_EQ(raised([&] { VYR_ObjGetInstanceData(&ref, 0, "HOSTTEST", VYR_MSG_LONGJMP); }).name,
            "VYR_M_BAD_OBJECT");
  Var value = Var::int32(1);
  // Heap variables are made for pointers elsewhere in these tests; VYR_TYP_LONG is not a kind the
  // heap accepts.
  EXPECT_EQ(VYR_HeapVarNew(VYR_TYP_LONG, value.get(), 1, 0), nullptr);
  EXPECT_EQ(raised([&] { VYR_HeapVarNew(VYR_TYP_LONG, value.get(), 1, VYR_MSG_LONGJMP); }).name,
            "VYR_M_BAD_ARGUMENT");
  VYR_HeapVarDelete(0x7ffffff0, 0, 0);  // passed over
  EXPECT_EQ(raised([&] { VYR_HeapVarDelete(0x7ffffff0, 0, VYR_MSG_LONGJMP); }).name,
            "VYR_M_BAD_ARGUMENT");
}

// With Keep, as nothing promises the interpreter frees them, a raising
// call leaves everything it made (keyword temporaries too) until the driver
// frees it.
TEST_F(Dispatch, KeptTemporariesOfARaisingCallStayUntilFreed) {
  TempsScope keep(vyrhost::TempsOnRaise::Keep);
  for (const ModeRow& row : kModes) {
    SCOPED_TRACE(row.name);
    ModeScope mode(row.mode);
    const auto before = rt().counts();
    // Marks a point in time, so that the later call frees what was made after it and leaves older
    // temporaries alone.
    const uint64_t mark = rt().temporaryMark();
    Var level = Var::dbl(2.5);  // converted: a keyword temporary
    EXPECT_EQ(raised([&] {
                rt().callProcedure(obj_, "FAIL", {}, {{"LEVEL", level.get()}});
              }).name,
              "HOSTTEST_M_BADVALUE");
    // Starts from a copy of the earlier counts and adds what the failed call is expected to leave,
    // so a leak of some other kind would also break the comparison.
    auto left = before;
    left.temporaries += 3;  // two vectors and the keyword temporary
    left.strings += 2;
    EXPECT_EQ(rt().counts(), left);
    // The return value is the number of variables freed. The two strings are not in that 3, but
    // they go too, as the next comparison shows.
    EXPECT_EQ(rt().freeTemporariesSince(mark), 3);
    EXPECT_EQ(rt().counts(), before);
  }
}

TEST_F(Dispatch, OtherExceptionsArriveAsInternalErrors) {
  TempsScope free(vyrhost::TempsOnRaise::Free);
  for (const ModeRow& row : kModes) {
    SCOPED_TRACE(row.name);
    ModeScope mode(row.mode);
    const int guards = counter("hosttest_guards_destroyed");
    const auto before = rt().counts();
    Raised e = raised([&] { rt().callProcedure(obj_, "THROW"); });
    EXPECT_EQ(e.block, "VYR_MBLK_CORE");
    EXPECT_EQ(e.name, "VYR_M_INTERNAL");
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.text, "boom");
    // One in both modes, unlike row.guardsUnwound: a C++ exception thrown in the module runs
    // destructors even when raises are set to jump.
    EXPECT_EQ(counter("hosttest_guards_destroyed"), guards + 1);  // an exception unwinds
    EXPECT_EQ(rt().counts(), before);
    // A raise after the exception still finds its own dispatch point.
    Var level = Var::dbl(1);
    // Goes through FAIL in the same mode, so a dispatch point spoilt by the exception would show
    // up as a wrong message or a crash.
    EXPECT_EQ(raised([&] {
                rt().callProcedure(obj_, "FAIL", {}, {{"LEVEL", level.get()}});
              }).name,
              "HOSTTEST_M_BADVALUE");
  }
}

TEST_F(Dispatch, StructureRequiredErrorNamesTheRoutine) {
  Var notStruct = Var::int32(3);
  Raised e = raised([&] { rt().callProcedure(obj_, "STRUCREQ", {notStruct.get()}); });
  EXPECT_EQ(e.block, "VYR_MBLK_CORE");
  EXPECT_EQ(e.name, "VYR_M_STRUC_REQ");
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the wording open.
  EXPECT_EQ(e.text.rfind("HOSTTEST::STRUCREQ: ", 0), 0u) << e.text;
}

TEST_F(Dispatch, OutputKeywordReceivesTheCallersVariable) {
  const auto before = rt().counts();
  Var result = Var::str("old value");
  rt().callProcedure(obj_, "OUTPUT", {}, {{"RES", result.get()}});  // unique prefix
  // The string the variable held is replaced in place by four doubles; the caller's own Var sees
  // the new type without being handed another variable.
  EXPECT_EQ(result.type(), VYR_TYP_DOUBLE);
  ASSERT_EQ(result.count(), 4);
  EXPECT_EQ(result.asDouble(3), 3.0);
  // The variable still belongs to the caller, so it must not carry the mark of a temporary.
  EXPECT_FALSE(result->flags & VYR_VFLAG_TEMP);
  // `before` was taken ahead of `result`, so the variable must be emptied first. The counts then
  // agree only if the old string was freed when the routine overwrote it.
  result = Var();
  EXPECT_EQ(rt().counts(), before);
}

TEST_F(Dispatch, DestroyRunsCleanupOnceAndFreesInstanceStrings) {
  const auto before = rt().counts();
  Var name = Var::str("parcels");
  auto [obj, result] = rt().createObject("HOSTTEST", {name.get()});
  // Releases the result of INIT, which would otherwise still be counted in the comparison at the
  // end.
  result = Var();
  const int cleanups = counter("hosttest_cleanups");
  rt().destroyObject(obj);
  rt().destroyObject(obj);  // a second destroy finds nothing
  EXPECT_EQ(counter("hosttest_cleanups"), cleanups + 1);
  // With the caller's own string gone too, the only thing left that could upset the counts is the
  // copy stored in the instance.
  name = Var();
  EXPECT_EQ(rt().counts(), before);
}

TEST_F(Dispatch, SessionResetCallsTheHookForEveryLiveObjectAndFreesThem) {
  auto a = rt().createObject("HOSTTEST").first;
  auto b = rt().createObject("HOSTTEST").first;
  const int resets = counter("hosttest_resets");
  // Objects go without destroyObject being called for them, and their ids then give no instance
  // data, the fixture's included.
  rt().resetSession();
  EXPECT_EQ(counter("hosttest_resets"), resets + 3);  // a, b and the fixture's object
  EXPECT_EQ(rt().instanceData(a), nullptr);
  EXPECT_EQ(rt().instanceData(b), nullptr);
  EXPECT_EQ(rt().instanceData(obj_), nullptr);
}

TEST_F(Dispatch, ResetHookThatRaisesStillLetsEveryObjectGo) {
  auto a = rt().createObject("HOSTTEST").first;
  const int resets = counter("hosttest_resets");
  // Written through the reference that counter returns; it tells the module's reset hook to raise.
  counter("hosttest_reset_raises") = 1;
  Raised e = raised([&] { rt().resetSession(); });
  EXPECT_EQ(e.name, "HOSTTEST_M_NONE");
  EXPECT_EQ(e.text, "Nothing: reset");  // outside a routine call "%N" is empty
  // Two objects are alive, `a` and the fixture's. Both hooks have run although one raised, so the
  // message reaches the caller only after the whole round, and a raise cannot keep another object
  // alive.
  EXPECT_EQ(counter("hosttest_resets"), resets + 2);
  EXPECT_EQ(rt().instanceData(a), nullptr);
  EXPECT_EQ(rt().instanceData(obj_), nullptr);
}

TEST_F(Dispatch, InitThatRaisesGetsCleanupAndLeavesNoObject) {
  for (const ModeRow& row : kModes) {
    SCOPED_TRACE(row.name);
    ModeScope mode(row.mode);
    const auto before = rt().counts();
    const int cleanups = counter("hosttest_cleanups");
    Var name = Var::str("stored before the raise");
    // INIT refuses -4, but only after it has stored the name, so the object is half set up when
    // the raise comes.
    Var count = Var::int32(-4);
    Raised e = raised([&] {
      rt().createObject("HOSTTEST", {name.get()}, {{"COUNT", count.get()}});
    });
    EXPECT_EQ(e.text, "HOSTTEST::INIT: Bad value -4 in COUNT.");
    // CLEANUP runs although INIT never finished, so a class's cleanup has to cope with fields that
    // INIT had not reached; they are zero, as the record is zero-filled at creation.
    EXPECT_EQ(counter("hosttest_cleanups"), cleanups + 1);
    // Both were made after `before` was taken and must be released ahead of the comparison.
    name = Var();
    count = Var();
    EXPECT_EQ(rt().counts(), before);  // the object's stored name went with it
  }
}

TEST_F(Dispatch, InstanceDataOnlyForObjectsOfTheNamedClass) {
  // A reference built by hand, so that the same variable can be pointed first at an object and
  // then at something else.
  VYR_VARIABLE ref{};
  ref.type = VYR_TYP_OBJREF;
  ref.value.hvid = obj_.id;
  // The class name matches in any case, and the pointer is the one the runtime itself gives for
  // the object.
  EXPECT_EQ(VYR_ObjGetInstanceData(&ref, 0, "hostTest", 1), rt().instanceData(obj_));
  EXPECT_EQ(VYR_ObjGetInstanceData(&ref, 0, "OTHER", 1), nullptr);
  Var data = Var::int32(1);
  vyr_heap_variable* hv = VYR_HeapVarNew(VYR_TYP_PTR, data.get(), 1, 0);
  ref.value.hvid = hv->hash_id;  // a pointer heap variable, not an object
  // The id does exist on the heap, so finding it is not enough: the lookup must also see that it
  // is no object, or the integer would be handed out as instance data.
  EXPECT_EQ(VYR_ObjGetInstanceData(&ref, 0, "HOSTTEST", 1), nullptr);
  VYR_HeapVarDelete(hv->hash_id, 0, 0);
}

TEST_F(Dispatch, ReturningMessageActionKeepsTheText) {
  // The block is made known inside the module, so the test asks the module for it through an
  // exported function.
  auto block = reinterpret_cast<VYR_MSG_BLOCK (*)()>(dlsym(module_, "hosttest_block"))();
  // VYR_MSG_RET formats and keeps the message but returns to the caller, so the text can be read
  // from lastMessage afterwards.
  VYR_MessageFromBlock(block, 0, VYR_MSG_RET, "just so");
  EXPECT_EQ(rt().lastMessage(), "Nothing: just so");  // no routine: "%N" is empty
  // The block has no message with code -5, and that is itself raised as an error under another
  // name.
  Raised e = raised([&] { VYR_MessageFromBlock(block, -5, VYR_MSG_LONGJMP); });
  EXPECT_EQ(e.name, "VYR_M_BAD_MESSAGE");
}

// What the interpreter relies on and the runtime therefore checks: tables it
// searches by name are sorted and terminated, and only the thread of the
// routine call raises.
TEST(StrictRuntime, UnsortedRoutineTableIsRefused) {
  // The unary plus turns the lambda into a plain function pointer, which reinterpret_cast accepts;
  // the lambda object itself could not be cast. The test only registers the routine and does not
  // call it.
  auto fn = reinterpret_cast<VYR_SYSRTN_GENERIC>(+[](int, VYR_VARIABLE*[]) {});
  VYR_SYSFUN_DEF2 unsorted[] = {{fn, "STRICT::B", 1, 1, 0, nullptr},
                                {fn, "STRICT::A", 1, 1, 0, nullptr}};
  // Returns 0 for a refused table and 1 for an accepted one. The same two entries are used both
  // times, so the order alone decides.
  EXPECT_EQ(VYR_SysRtnAdd(unsorted, 0, 2), 0);
  VYR_SYSFUN_DEF2 sorted[] = {{fn, "STRICT::A", 1, 1, 0, nullptr},
                              {fn, "STRICT::B", 1, 1, 0, nullptr}};
  EXPECT_EQ(VYR_SysRtnAdd(sorted, 0, 2), 1);
}

TEST(StrictRuntimeDeathTest, UnsortedKeywordTableEndsTheProcess) {
  // In this style the child process starts the test program afresh and runs only this test, so
  // threads left by earlier tests cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Record {
    int32_t free;
    int32_t A, B;
  };
  static VYR_KW_PAR unsorted[] = {
      {"B", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Record, B)},
      {"A", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Record, A)},
      {nullptr, 0, 0, 0, nullptr, nullptr},
  };
  Record record{};
  VYR_VARIABLE* plain[1] = {};
  // No keyword is passed, so the check must look at the table itself and not wait for a lookup
  // that goes wrong. B stands before A, and the message names that pair.
  EXPECT_DEATH(VYR_KWProcessByOffset(0, nullptr, nullptr, unsorted, plain, 1, &record),
               "not sorted by name: B comes before A");
}

TEST(StrictRuntimeDeathTest, RaiseOnAnotherThreadThanTheCallsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This test does not use the fixture, and the child process runs the body from its start, so the
  // module has to be loaded here.
  Runtime::instance().loadModule(HOST_TEST_MODULE_PATH);
  // The object is made inside the call as well, so it exists only in the child that is expected to
  // die.
  auto call = [] {
    Object obj = Runtime::instance().createObject("HOSTTEST").first;
    Runtime::instance().callProcedure(obj, "WORKERRAISE");
  };
  EXPECT_DEATH(
      call(),
      "HOSTTEST_M_NONE .* raised on thread [0-9]+, which is not the thread running the routine "
      "call");
}

TEST(Loading, FailuresAreLoadErrors) {
  // Two different stages fail: here there is no file to open, while libm is a real library that
  // can be opened and fails only when the module's entry point is looked up. Both must arrive as
  // the same exception type.
  EXPECT_THROW(Runtime::instance().loadModule("/nonexistent/module.so"), vyrhost::LoadError);
  // A library without the entry point.
  EXPECT_THROW(Runtime::instance().loadModule("libm.so.6"), vyrhost::LoadError);
}

}  // namespace
