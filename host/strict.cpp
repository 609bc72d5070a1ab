// What the runtime checks so that a module asks no more of it than of the
// interpreter: the operations that the interpreter does not lock, entered
// by one thread at a time; raises only on the thread of the routine call;
// routine and keyword tables in the form the interpreter searches them.
// Each check that fails ends the process with a message naming what the
// module did: the interpreter would go on with corrupted state instead.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "host_internal.hpp"

namespace vyrhost::detail {

OwnLine<std::atomic<EntryRecord*>> gInside{};
thread_local constinit EntryRecord tEntry __attribute__((tls_model("initial-exec")));

#ifdef VYR_HOST_TSAN
// Written, without any synchronisation, by every unlocked operation: two
// calls that the module's mutex does not order are a data race on it, which
// ThreadSanitizer reports even when the calls never overlap in time.
const char* volatile gUnorderedWitness = nullptr;
#endif

namespace {

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "host runtime: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// The thread running the routine call in progress (0: none) and the depth
// of calls on it.
std::atomic<pid_t> gCallThread{0};
std::atomic<int> gCallDepth{0};

}  // namespace

// The thread inside an unlocked operation: gInside holds its record
// (tEntry), or null. Relaxed atomics only: the detector must not order the
// calls it watches, or ThreadSanitizer would see them ordered through it.
//
// Entry and exit (UnlockedEntry, inline) are plain loads and stores, no
// read-modify-write: an atomic exchange waits for every store before it to
// drain, and the eight of them in one make-temporary, heap-variable, free,
// delete cycle (four operations, entry and exit) took 64 of its 148 ns
// (bench_host_ops, one thread).
// A thread that enters while another is inside finds the other's record
// and ends the process; two threads whose entries both pass unseen (each
// storing its record before the other's store is visible) find, when they
// leave, the other's record in place of their own or the slot emptied by
// the other, and end it then. Calls that the module's mutex orders always
// find the slot empty and leave it so. Only calls too short to reach the
// processors' shared view before they end could overlap unseen, and a
// module that does not serialise its calls makes many; the
// ThreadSanitizer builds report every pair of calls that nothing orders,
// overlapping or not.

void noteEntryThread() noexcept { tEntry.tid = static_cast<pid_t>(gettid()); }

void failOverlap(const char* op, pid_t tid, const EntryRecord* other) noexcept {
  const char* theirs = other->op.load(std::memory_order_relaxed);
  fail(std::string(op) + " entered on thread " + std::to_string(tid) + " while " +
       (theirs != nullptr ? theirs : "another unlocked operation") + " runs on thread " +
       std::to_string(other->tid) +
       ": the interpreter does not lock these operations; a module must serialise them "
       "(its module-wide mutex)");
}

void failEmptied() noexcept {
  // Another thread entered unseen and has left again, clearing the slot.
  const char* mine = tEntry.op.load(std::memory_order_relaxed);
  fail(std::string(mine) + " runs on thread " + std::to_string(tEntry.tid) +
       " while another thread entered and left an unlocked operation: the interpreter does "
       "not lock these operations; a module must serialise them (its module-wide mutex)");
}

void enterCall() noexcept {
  const auto me = static_cast<pid_t>(gettid());
  if (gCallDepth.fetch_add(1, std::memory_order_relaxed) == 0) {
    gCallThread.store(me, std::memory_order_relaxed);
  }
}

void leaveCall() noexcept {
  if (gCallDepth.fetch_sub(1, std::memory_order_relaxed) == 1) {
    gCallThread.store(0, std::memory_order_relaxed);
  }
}

void checkRaiseThread(const Raised& r) noexcept {
  if (gCallDepth.load(std::memory_order_relaxed) == 0) return;
  const pid_t caller = gCallThread.load(std::memory_order_relaxed);
  const auto me = static_cast<pid_t>(gettid());
  if (caller == 0 || caller == me) return;
  fail(r.name + " (\"" + r.text + "\") raised on thread " + std::to_string(me) +
       ", which is not the thread running the routine call (thread " + std::to_string(caller) +
       "): the interpreter would jump across threads. Worker threads must never raise");
}

namespace {

bool upperName(const char* s) {
  if (s == nullptr || *s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s >= 'a' && *s <= 'z') return false;
  }
  return true;
}

}  // namespace

std::string routineTableProblem(const VYR_SYSFUN_DEF2* defs, int count) {
  for (int i = 0; i < count; ++i) {
    const VYR_SYSFUN_DEF2& d = defs[i];
    const std::string at = "record " + std::to_string(i);
    if (d.name == nullptr || d.funct_addr == nullptr) return at + " has no name or routine";
    if (!upperName(d.name)) return at + " (" + d.name + ") is not an upper-case name";
    if (d.arg_min > d.arg_max)
      return at + " (" + d.name + ") takes more arguments at least than at most";
    if (d.flags != 0 && d.flags != VYR_SYSFUN_KEYWORDS)
      return at + " (" + d.name + ") has unknown flags";
    if (i > 0 && std::strcmp(defs[i - 1].name, d.name) >= 0) {
      return std::string("not sorted by name: ") + defs[i - 1].name + " comes before " + d.name;
    }
  }
  return {};
}

void checkKeywordTable(const VYR_KW_PAR* table) {
  // Each table is checked once; tables are static data of a loaded module.
  static Immortal<std::unordered_set<const VYR_KW_PAR*>> checked;
  if (table == nullptr || checked.get().count(table) != 0) return;
  constexpr int kMaxKeywords = 1024;
  std::string problem;
  int n = 0;
  for (; n < kMaxKeywords && table[n].keyword != nullptr; ++n) {
    const VYR_KW_PAR& kw = table[n];
    if (!upperName(kw.keyword)) {
      problem = std::string("keyword ") + kw.keyword + " is not an upper-case name";
      break;
    }
    if (n > 0 && std::strcmp(table[n - 1].keyword, kw.keyword) >= 0) {
      problem = std::string("not sorted by name: ") + table[n - 1].keyword + " comes before " +
                kw.keyword;
      break;
    }
    if ((kw.flags & VYR_KW_OUT) != 0 && kw.type != 0) {
      problem = std::string("output keyword ") + kw.keyword + " has a type";
      break;
    }
  }
  if (problem.empty() && n == kMaxKeywords) problem = "no record with a null name ends it";
  if (!problem.empty()) {
    fail("the keyword table of " + currentRoutine() +
         " is not one the interpreter can search: " + problem);
  }
  checked.get().insert(table);
}

}  // namespace vyrhost::detail
