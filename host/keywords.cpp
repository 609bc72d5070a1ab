// Keyword processing by offset, and the keyword list of a routine call.
//
// A routine's keyword table names each keyword (upper case), the type an
// input value is converted to, flags and two byte offsets into the routine's
// own keyword record: the receiving field and, optionally, a presence field.
// Processing matches and converts every keyword given before it writes
// anything, so a refused call leaves the record as it was.
//
// Thread use: the thread that drives the module.
#include <cstring>

#include "host_internal.hpp"

namespace vyrhost::detail {
namespace {

int tableSize(const VYR_KW_PAR* table) {
  int n = 0;
  while (table != nullptr && table[n].keyword != nullptr) ++n;
  return n;
}

// Index of the table entry a given keyword names: an exact match (any case)
// wins, otherwise a unique prefix. Raises for unknown or ambiguous names.
int matchKeyword(const VYR_KW_PAR* table, int n, const char* given) {
  const std::string name = upper(given);
  int found = -1, prefixMatches = 0;
  for (int i = 0; i < n; ++i) {
    const std::string_view entry = table[i].keyword;
    if (equalsNoCase(entry, name)) return i;
    if (!name.empty() && entry.size() > name.size() &&
        equalsNoCase(entry.substr(0, name.size()), name)) {
      found = i;
      ++prefixMatches;
    }
  }
  if (prefixMatches > 1) raiseCore(kMsgKeywordAmbiguous, name.c_str());
  if (prefixMatches == 0) raiseCore(kMsgKeywordNotAllowed, name.c_str(), currentRoutine().c_str());
  return found;
}

// Output keywords (and untyped ones) receive the caller's variable itself.
bool isOutput(const VYR_KW_PAR& kw) {
  return (kw.flags & VYR_KW_OUT) != 0 || kw.type == VYR_TYP_UNDEF;
}

}  // namespace
}  // namespace vyrhost::detail

using namespace vyrhost::detail;

// Flags: VYR_KW_ZERO clears an absent keyword's field (in the width of its
// type); VYR_KW_OUT makes the field receive the address of the caller's
// variable (null when absent, with VYR_KW_ZERO). An input keyword's value
// must be a scalar or a one-element array; it is converted to the table's
// type and stored in that type's width (a string as its descriptor, whose
// text stays owned by the variable it came from until VYR_KWFree).
static int raisingKWProcessByOffset(int argc, VYR_VARIABLE* argv[], char* argk, VYR_KW_PAR* kw_list,
                                    VYR_VARIABLE* plain_args[], int, void* base) {
  checkKeywordTable(kw_list);
  if (plain_args != nullptr && argv != nullptr) {
    for (int i = 0; i < argc; ++i) plain_args[i] = argv[i];
  }
  const auto* given = reinterpret_cast<const vyrhost::KeywordEntry*>(argk);
  const int n = tableSize(kw_list);

  // Match every given keyword before anything is stored.
  std::vector<VYR_VARIABLE*> value(static_cast<size_t>(n), nullptr);
  std::vector<bool> present(static_cast<size_t>(n), false);
  for (int k = 0; given != nullptr && given[k].name != nullptr; ++k) {
    const int i = matchKeyword(kw_list, n, given[k].name);
    if (present[static_cast<size_t>(i)]) {
      raiseCore(kMsgKeywordDuplicate, kw_list[i].keyword, currentRoutine().c_str());
    }
    present[static_cast<size_t>(i)] = true;
    value[static_cast<size_t>(i)] = given[k].var;
  }
  if (base == nullptr) return argc;

  // Convert every input value next, so that a value that cannot be
  // converted is refused before the record changes. Conversion temporaries
  // are the call's keyword temporaries (freed by VYR_KWFree, or by the
  // runtime when the routine raises).
  std::vector<VYR_VARIABLE*> converted(static_cast<size_t>(n), nullptr);
  bool madeTemps = false;
  for (int i = 0; i < n; ++i) {
    const VYR_KW_PAR& kw = kw_list[i];
    if (!present[static_cast<size_t>(i)] || isOutput(kw)) continue;
    VYR_VARIABLE* var = value[static_cast<size_t>(i)];
    if (var == nullptr || var->type == VYR_TYP_UNDEF) raiseCore(kMsgUndefined);
    if (elementCount(var) != 1) raiseCore(kMsgScalarRequired);
    VYR_VARIABLE* conv = VYR_VarTypeConvert(var, kw.type);
    if (conv != var) {
      uint64_t seq = 0;
      isTemp(conv, &seq);
      addKeywordTemp(conv, seq);
      madeTemps = true;
    }
    converted[static_cast<size_t>(i)] = conv;
  }

  auto* record = static_cast<char*>(base);
  for (int i = 0; i < n; ++i) {
    const VYR_KW_PAR& kw = kw_list[i];
    char* field = record + reinterpret_cast<uintptr_t>(kw.value);
    const bool output = isOutput(kw);
    const size_t width = output ? sizeof(VYR_VARIABLE*) : static_cast<size_t>(elementSize(kw.type));
    if (present[static_cast<size_t>(i)]) {
      if (output) {
        VYR_VARIABLE* var = value[static_cast<size_t>(i)];
        std::memcpy(field, &var, sizeof var);
      } else {
        std::memcpy(field, elementAddress(converted[static_cast<size_t>(i)], 0), width);
      }
    } else if (kw.flags & VYR_KW_ZERO) {
      std::memset(field, 0, width);
    }
    if (kw.specified != nullptr) {
      const int32_t flag = present[static_cast<size_t>(i)] ? 1 : 0;
      std::memcpy(record + reinterpret_cast<uintptr_t>(kw.specified), &flag, sizeof flag);
    }
  }
  const int32_t freeFlag = madeTemps ? 1 : 0;
  std::memcpy(record, &freeFlag, sizeof freeFlag);
  return argc;
}

extern "C" int VYR_KWProcessByOffset(int argc, VYR_VARIABLE* argv[], char* argk,
                                     VYR_KW_PAR* kw_list, VYR_VARIABLE* plain_args[], int mask,
                                     void* base) {
  return hostOperation("VYR_KWProcessByOffset", [&] {
    return raisingKWProcessByOffset(argc, argv, argk, kw_list, plain_args, mask, base);
  });
}

// Frees the temporaries the last keyword processing of the current call made.
extern "C" void VYR_KWFree(void) {
  UnlockedEntry entry("VYR_KWFree");
  releaseKeywordTemps();
}

namespace vyrhost {

KeywordList::KeywordList(const Keywords& kw) {
  names_.reserve(kw.size());
  for (const auto& k : kw) names_.push_back(k.name);
  for (size_t i = 0; i < kw.size(); ++i) entries_.push_back({names_[i].c_str(), kw[i].var});
  entries_.push_back({nullptr, nullptr});
}

char* KeywordList::argk() {
  return entries_.size() <= 1 ? nullptr : reinterpret_cast<char*>(entries_.data());
}

}  // namespace vyrhost
