// Message blocks, the call stack and raising errors.
//
// A raise (error action VYR_MSG_LONGJMP) parks the message and leaves the
// module's frames the way the unwinding mode says (unwind.cpp): by longjmp to
// the dispatch point of the embedding API, or by throwing vyrhost::Raised.
// The dispatch point frees what the call left (see CallScope) and hands the
// error to its caller. Inside the runtime, raiseCore throws; the exported
// operations turn that into a parked raise at their edge (hostOperation).
// Formats follow printf, plus the directive "%N": the name of the routine
// being called followed by ": " ("VYRFFSHAPE::OPEN: "), or nothing outside a
// routine call.
//
// Thread use: only the thread that drives the module raises; blocks are
// defined during loading. The call stack and the block registry each have a
// leaf mutex so that formatting a returning message elsewhere stays safe.
#include <cstdio>
#include <map>
#include <mutex>

#include "host_internal.hpp"

namespace vyrhost::detail {
namespace {

// The runtime's own messages, in code order (message i has code -i).
const std::pair<const char*, const char*> kCoreMessages[] = {
    {"VYR_M_FATAL", "%N%s"},
    {"VYR_M_INTERNAL", "%s"},
    {"VYR_M_WRONG_ARG_COUNT", "%NIncorrect number of arguments."},
    {"VYR_M_KEYWORD_NOT_ALLOWED", "Keyword %s not allowed in call to: %s"},
    {"VYR_M_KEYWORD_AMBIGUOUS", "Ambiguous keyword abbreviation: %s"},
    {"VYR_M_KEYWORD_DUPLICATE", "Duplicate keyword %s in call to: %s"},
    {"VYR_M_KEYWORDS_REFUSED", "Keywords not allowed in call to: %s"},
    {"VYR_M_STRUC_REQ", "%NExpression must be a structure in this context."},
    {"VYR_M_STRING_REQ", "%NString expression required in this context."},
    {"VYR_M_UNDEFINED", "%NVariable is undefined."},
    {"VYR_M_SCALAR_REQ", "%NExpression must be a scalar or 1 element array in this context."},
    {"VYR_M_STRUCT_NOT_ALLOWED", "%NStruct expression not allowed in this context."},
    {"VYR_M_POINTER_NOT_ALLOWED", "%NPointer expression not allowed in this context."},
    {"VYR_M_NO_METHOD", "Attempt to call undefined method: %s."},
    {"VYR_M_NO_CLASS", "Attempt to create object of undefined class: %s."},
    {"VYR_M_BAD_OBJECT", "Object reference does not name a valid object."},
    {"VYR_M_BAD_MESSAGE", "%NUnknown message (block %s, code %d)."},
    {"VYR_M_BAD_ARGUMENT", "%NInvalid argument: %s."},
    {"VYR_M_NO_MEMORY", "%NUnable to allocate memory."},
};

// Owns the message blocks (the runtime's own one included) for the life of
// the process; a block's messages never change once defined. Any thread.
class BlockRegistry {
 public:
  BlockRegistry() {
    auto core = std::make_unique<MessageBlock>();
    core->name = kCoreBlock;
    for (auto& [name, format] : kCoreMessages) core->messages.emplace_back(name, format);
    blocks_.emplace(core->name, std::move(core));
  }
  MessageBlock* define(const char* name, int count, const VYR_MSG_DEF* defs) {
    std::lock_guard lock(mu_);
    auto& slot = blocks_[upper(name)];
    if (slot) return slot.get();  // a second load finds its block unchanged
    auto block = std::make_unique<MessageBlock>();
    block->name = name;
    for (int i = 0; i < count; ++i) {
      block->messages.emplace_back(defs[i].name != nullptr ? defs[i].name : "",
                                   defs[i].format != nullptr ? defs[i].format : "");
    }
    slot = std::move(block);
    return slot.get();
  }
  MessageBlock* find(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = blocks_.find(upper(name));
    return it == blocks_.end() ? nullptr : it->second.get();
  }
  bool owns(const void* p) {
    std::lock_guard lock(mu_);
    for (auto& [name, block] : blocks_) {
      if (block.get() == p) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<MessageBlock>> blocks_;
};

BlockRegistry& blocks() {
  static Immortal<BlockRegistry> r;
  return r.get();
}

// The routine calls in progress on the driving thread: the innermost one
// names "%N" and collects keyword temporaries. The bottom frame stands for
// "no call" and is never popped.
class CallStack {
 public:
  CallStack() { frames_.emplace_back(); }  // outside any call
  void push(std::string routine) {
    std::lock_guard lock(mu_);
    CallFrame f;
    f.routine = std::move(routine);
    f.firstTemp = nextTempSeq();
    frames_.push_back(std::move(f));
  }
  void pop() {
    std::lock_guard lock(mu_);
    if (frames_.size() > 1) frames_.pop_back();
  }
  std::string routine() {
    std::lock_guard lock(mu_);
    return frames_.back().routine;
  }
  void addKeywordTemp(VYR_VARIABLE* v, uint64_t seq) {
    std::lock_guard lock(mu_);
    frames_.back().kwTemps.emplace_back(v, seq);
  }
  std::vector<std::pair<VYR_VARIABLE*, uint64_t>> takeKeywordTemps() {
    std::lock_guard lock(mu_);
    return std::exchange(frames_.back().kwTemps, {});
  }
  uint64_t firstTemp() {
    std::lock_guard lock(mu_);
    return frames_.back().firstTemp;
  }
  void setLast(std::string text) {
    std::lock_guard lock(mu_);
    last_ = std::move(text);
  }
  std::string last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::vector<CallFrame> frames_;
  std::string last_;
};

CallStack& stack() {
  static Immortal<CallStack> r;
  return r.get();
}

}  // namespace

MessageBlock* findBlock(std::string_view name) { return blocks().find(name); }

std::string formatMessage(const MessageBlock& block, int index, va_list args) {
  const std::string& format = block.messages[static_cast<size_t>(index)].second;
  // Expand "%N" first; a literal "%" in the routine name is escaped for the
  // printf pass.
  std::string routine = currentRoutine();
  std::string prefix;
  if (!routine.empty()) {
    for (char c : routine) prefix += c == '%' ? std::string("%%") : std::string(1, c);
    prefix += ": ";
  }
  std::string expanded;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 'N') {
        expanded += prefix;
        ++i;
        continue;
      }
      expanded += format[i];
      expanded += format[++i];  // keeps "%%" and the directive's letter together
      continue;
    }
    expanded += format[i];
  }
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, expanded.c_str(), copy);
  va_end(copy);
  if (n < 0) return expanded;
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, args);
  std::vsnprintf(out.data(), out.size(), expanded.c_str(), copy);
  va_end(copy);
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {

// The text of core message `msg` filled with `args`.
std::string formatCoreV(int msg, va_list args) {
  return formatMessage(*blocks().find(kCoreBlock), msg, args);
}

// Ends a va_list however the scope is left.
struct VaEnd {
  va_list& args;
  ~VaEnd() { va_end(args); }
};

// The raise of core message `msg` with its arguments.
Raised coreRaised(int msg, va_list args) {
  const MessageBlock& core = *blocks().find(kCoreBlock);
  return Raised(kCoreBlock, core.messages[static_cast<size_t>(msg)].first, -msg,
                formatCoreV(msg, args));
}

Raised coreRaisedf(int msg, ...) {
  va_list args;
  va_start(args, msg);
  VaEnd end{args};
  return coreRaised(msg, args);
}

}  // namespace

void raiseCore(int msg, ...) {
  std::optional<Raised> raised;
  {
    va_list args;
    va_start(args, msg);
    VaEnd end{args};
    raised.emplace(coreRaised(msg, args));
  }
  throw std::move(*raised);
}

void parkInternal(std::exception_ptr e) noexcept {
  try {
    std::string text = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      text = x.what();
    } catch (...) {
    }
    parkRaise(Raised(kCoreBlock, "VYR_M_INTERNAL", -kMsgInternal, std::move(text)));
  } catch (...) {
    parkRaise(Raised(kCoreBlock, "VYR_M_NO_MEMORY", -kMsgNoMemory, ""));
  }
}

void parkCore(int msg) noexcept {
  try {
    parkRaise(coreRaisedf(msg));
  } catch (...) {
    // No memory even for the text: the message's name and code alone.
    parkRaise(Raised(kCoreBlock, "VYR_M_NO_MEMORY", -kMsgNoMemory, ""));
  }
}

std::string formatCore(int msg, ...) {
  va_list args;
  va_start(args, msg);
  VaEnd end{args};
  return formatCoreV(msg, args);
}

CallScope::CallScope(std::string routine) {
  stack().push(std::move(routine));
  enterCall();
}

CallScope::~CallScope() {
  leaveCall();
  stack().pop();
}

void CallScope::forgetKeywordTemps() noexcept {
  try {
    stack().takeKeywordTemps();
  } catch (...) {
  }
}

void CallScope::releaseAfterRaise() noexcept {
  releaseKeywordTemps();
  try {
    releaseTempsSince(stack().firstTemp());
  } catch (...) {
  }
}

std::string currentRoutine() { return stack().routine(); }

void addKeywordTemp(VYR_VARIABLE* v, uint64_t seq) { stack().addKeywordTemp(v, seq); }

void releaseKeywordTemps() noexcept {
  try {
    for (auto& [v, seq] : stack().takeKeywordTemps()) releaseTemp(v, seq);
  } catch (...) {
  }
}

void setLastMessage(std::string text) { stack().setLast(std::move(text)); }

std::string lastMessage() { return stack().last(); }

}  // namespace vyrhost::detail

using namespace vyrhost::detail;

extern "C" VYR_MSG_BLOCK VYR_MessageDefineBlock(const char* name, int count, VYR_MSG_DEF* defs) {
  UnlockedEntry entry("VYR_MessageDefineBlock");
  if (refuseBits() & vyrhost::kRefuseMessageBlock) return nullptr;
  if (name == nullptr || count <= 0 || defs == nullptr) return nullptr;
  try {
    return blocks().define(name, count, defs);
  } catch (...) {
    return nullptr;
  }
}

namespace {

// Issues message `code` of `block`: with VYR_MSG_LONGJMP the raise is parked
// (true), with any other action the text is kept as the last message
// (false). A block or code that names no message parks that error instead.
bool issueMessage(VYR_MSG_BLOCK block, int code, int action, va_list args) noexcept {
  try {
    if (block == nullptr || !blocks().owns(block)) {
      parkRaise(coreRaisedf(kMsgBadMessage, "(none)", code));
      return true;
    }
    const auto& b = *static_cast<const MessageBlock*>(block);
    const int index = -code;
    if (index < 0 || static_cast<size_t>(index) >= b.messages.size()) {
      parkRaise(coreRaisedf(kMsgBadMessage, b.name.c_str(), code));
      return true;
    }
    std::string text = formatMessage(b, index, args);
    if (action == VYR_MSG_LONGJMP) {
      parkRaise(vyrhost::Raised(b.name, b.messages[static_cast<size_t>(index)].first, code,
                                std::move(text)));
      return true;
    }
    setLastMessage(std::move(text));
    return false;
  } catch (...) {
    parkCore(kMsgNoMemory);
    return true;
  }
}

}  // namespace

// Action VYR_MSG_LONGJMP raises and does not return; any other action keeps
// the formatted text as the last message and returns.
extern "C" void VYR_MessageFromBlock(VYR_MSG_BLOCK block, int code, int action, ...) {
  bool raise = false;
  {
    UnlockedEntry entry("VYR_MessageFromBlock");
    va_list args;
    va_start(args, action);
    raise = issueMessage(block, code, action, args);
    va_end(args);
  }
  if (raise) unwindParked();
}

extern "C" void VYR_MessageVE_STRUC_REQ(VYR_VARIABLE*, int action) {
  {
    UnlockedEntry entry("VYR_MessageVE_STRUC_REQ");
    if (action != VYR_MSG_LONGJMP) {
      setLastMessage(formatCore(kMsgStructRequired));
      return;
    }
    parkCore(kMsgStructRequired);
  }
  unwindParked();
}
