// The registered method routines (functions and procedures) and the
// failure injection for registration.
//
// A routine table is taken whole or not at all: a table the interpreter could
// not search (a record without name or routine, a name not in upper case,
// least argument count above the greatest, unknown flags, names not in
// ascending order) refuses the table, and the reason is kept for the load's
// error.
// Registering a name again replaces the earlier record, so a second load of a
// module leaves one record per routine.
#include <atomic>
#include <mutex>

#include "host_internal.hpp"

namespace vyrhost::detail {
namespace {

// Owns the registered routine records (copies of the module's tables).
// Any thread.
class RoutineRegistry {
 public:
  bool add(const VYR_SYSFUN_DEF2* defs, bool function, int count) {
    std::vector<Routine> fresh;
    for (int i = 0; i < count; ++i) {
      const VYR_SYSFUN_DEF2& d = defs[i];
      if (d.name == nullptr || d.funct_addr == nullptr || d.arg_min > d.arg_max) return false;
      fresh.push_back(
          Routine{upper(d.name), d.funct_addr, function, d.arg_min, d.arg_max, d.flags});
    }
    std::lock_guard lock(mu_);
    for (auto& r : fresh) {
      auto it = std::find_if(all_.begin(), all_.end(), [&](const Routine& old) {
        return old.function == r.function && old.name == r.name;
      });
      if (it != all_.end()) {
        *it = std::move(r);
      } else {
        all_.push_back(std::move(r));
      }
    }
    return true;
  }
  std::optional<Routine> find(std::string_view name, bool function) {
    const std::string key = upper(name);
    std::lock_guard lock(mu_);
    for (const auto& r : all_) {
      if (r.function == function && r.name == key) return r;
    }
    return std::nullopt;
  }
  std::vector<Routine> all() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::vector<Routine> all_;
};

RoutineRegistry& routines() {
  static Immortal<RoutineRegistry> r;
  return r.get();
}

std::atomic<unsigned> refuse{0};

std::mutex problemMu;
std::string loadProblem;

}  // namespace

std::optional<Routine> findRoutine(std::string_view name, bool function) {
  return routines().find(name, function);
}

std::vector<Routine> allRoutines() { return routines().all(); }

unsigned refuseBits() { return refuse.load(); }

void setRefuseBits(unsigned bits) { refuse.store(bits); }

std::string takeLoadProblem() {
  std::lock_guard lock(problemMu);
  return std::exchange(loadProblem, {});
}

}  // namespace vyrhost::detail

using namespace vyrhost::detail;

extern "C" int VYR_SysRtnAdd(VYR_SYSFUN_DEF2* defs, int is_function, int count) {
  const unsigned refused = refuseBits();
  if (is_function && (refused & vyrhost::kRefuseFunctionTable)) return 0;
  if (!is_function && (refused & vyrhost::kRefuseProcedureTable)) return 0;
  UnlockedEntry entry("VYR_SysRtnAdd");
  if (defs == nullptr || count <= 0) return 0;
  try {
    const std::string problem = routineTableProblem(defs, count);
    if (!problem.empty()) {
      std::lock_guard lock(problemMu);
      loadProblem = std::string("the ") + (is_function ? "function" : "procedure") +
                    " table cannot be registered: " + problem;
      return 0;
    }
    return routines().add(defs, is_function != 0, count) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
