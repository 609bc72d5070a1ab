// Identifiers and structure definitions.
//
// Identifiers are interned once per distinct name (case preserved) and live
// for the process. Structure definitions are built from a module's tag table
// with natural alignment, so that a C record with the same fields in the same
// order has the same offsets and size. What the interpreter's record gives a
// module (name identifier, tag count, object definition, each tag's offset
// and type) is written into it; every other byte of it holds kGarbage, and
// the runtime keeps its own facts (element size, tag names, tag shapes) in a
// StructRecord that the definition points back to from just before its
// first byte. Named definitions are registered under their upper-cased name
// and live for the process; the first definition of a name wins and later
// requests get it back unchanged. An anonymous definition lives while a
// variable holds it: it is freed with the last one (see retainStruct).
//
// Thread use: VYR_StructTagIdentHash may run on any thread at any time (the
// identifier registry has its own mutex). Making, holding and releasing
// definitions belongs to the operations a module serialises with its own
// mutex, so the structure registry takes no lock; the facts of a definition
// never change once it is made, so describing one needs none either.
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "host_internal.hpp"

namespace vyrhost::detail {
namespace {

struct IdentRecord {
  VYR_IDENT ident{};
  std::string text;
};

// Owns the interned identifiers for the life of the process; a name maps
// to one record forever. Any thread.
class IdentRegistry {
 public:
  VYR_IDENT* intern(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = idents_.find(name);
    if (it != idents_.end()) return &it->second->ident;
    auto rec = std::make_unique<IdentRecord>();
    rec->text.assign(name);
    rec->ident.name = rec->text.data();
    rec->ident.len = static_cast<int32_t>(rec->text.size());
    VYR_IDENT* out = &rec->ident;
    idents_.emplace(rec->text, std::move(rec));
    return out;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<IdentRecord>, Hash, std::equal_to<>> idents_;
};

IdentRegistry& identRegistry() {
  static Immortal<IdentRegistry> r;
  return r.get();
}

constexpr uint64_t kStructMagic = 0x5652535452554354ULL;  // "VRSTRUCT"
// Room before the definition for the pointer back to its record.
constexpr size_t kBackPointer = 8;

}  // namespace

// One definition: the interpreter's record (in `memory`, behind the back
// pointer) and the runtime's own facts about it.
struct StructRecord {
  uint64_t magic = kStructMagic;
  std::unique_ptr<std::byte[]> memory;
  StructFacts facts;
  bool named = false;
  int64_t holders = 0;  // variables holding an anonymous definition
  VYR_STRUCTURE* def() { return reinterpret_cast<VYR_STRUCTURE*>(memory.get() + kBackPointer); }
};

namespace {

// Owns every structure definition and maps the upper-cased names of named
// ones to them. Used by the unlocked operations only (see the file comment).
class StructRegistry {
 public:
  VYR_StructDefPtr find(std::string_view name) {
    auto it = named_.find(upper(name));
    return it == named_.end() ? nullptr : it->second;
  }
  // Keeps rec; registers it under `name` unless that name is taken, in which
  // case the existing definition is returned and rec is dropped.
  VYR_StructDefPtr add(std::unique_ptr<StructRecord> rec, const char* name) {
    if (name != nullptr) {
      auto [it, inserted] = named_.try_emplace(upper(name), rec->def());
      if (!inserted) return it->second;
      rec->named = true;
    }
    VYR_StructDefPtr def = rec->def();
    all_.emplace(def, std::move(rec));
    if (name == nullptr) ++anonymous_;
    return def;
  }
  void drop(const VYR_STRUCTURE* def) {
    if (all_.erase(def) != 0) --anonymous_;
  }
  int64_t anonymous() const { return anonymous_; }

 private:
  std::map<std::string, VYR_StructDefPtr> named_;
  std::unordered_map<const VYR_STRUCTURE*, std::unique_ptr<StructRecord>> all_;
  int64_t anonymous_ = 0;
};

StructRegistry& structRegistry() {
  static Immortal<StructRegistry> r;
  return r.get();
}

// Builds a definition from a tag table; nullptr for an invalid table (no
// tags, no terminating record within kMaxTags, a null or repeated name, a
// type that cannot be a tag, bad dims).
std::unique_ptr<StructRecord> buildStruct(const char* name, const VYR_STRUCT_TAG_DEF* tags) {
  constexpr int kMaxTags = 4096;
  if (tags == nullptr) return nullptr;
  int ntags = 0;
  while (ntags < kMaxTags && tags[ntags].name != nullptr) ++ntags;
  if (ntags == 0 || ntags == kMaxTags) return nullptr;

  auto rec = std::make_unique<StructRecord>();
  const size_t bytes =
      offsetof(VYR_STRUCTURE, tags) + sizeof(VYR_TAGDEF) * static_cast<size_t>(ntags);
  rec->memory = std::make_unique<std::byte[]>(kBackPointer + bytes);
  StructRecord* back = rec.get();
  std::memcpy(rec->memory.get(), &back, sizeof back);
  VYR_STRUCTURE* def = rec->def();
  // Everything the interpreter does not give a module is garbage.
  std::memset(def, kGarbage, bytes);
  def->id = name != nullptr ? internIdent(name) : nullptr;
  def->ntags = ntags;
  def->object = nullptr;
  rec->facts.name = name != nullptr ? name : "";

  int64_t offset = 0, maxAlign = 1;
  for (int t = 0; t < ntags; ++t) {
    const VYR_STRUCT_TAG_DEF& tag = tags[t];
    const auto type = static_cast<int>(reinterpret_cast<intptr_t>(tag.type));
    if (!validType(type)) return nullptr;
    for (int u = 0; u < t; ++u) {
      if (equalsNoCase(tags[u].name, tag.name)) return nullptr;
    }
    TagFacts facts;
    facts.name = internIdent(tag.name)->name;
    facts.type = type;
    if (tag.dims != nullptr) {
      const int64_t nDims = tag.dims[0];
      if (nDims < 1 || nDims > VYR_MAX_ARRAY_DIM) return nullptr;
      for (int64_t d = 0; d < nDims; ++d) {
        const int64_t n = tag.dims[d + 1];
        if (n < 1 || facts.count > INT32_MAX / n) return nullptr;
        facts.dims.push_back(n);
        facts.count *= n;
      }
    }
    const int64_t align = elementAlign(type);
    offset = (offset + align - 1) / align * align;
    facts.offset = offset;
    offset += elementSize(type) * facts.count;
    maxAlign = std::max(maxAlign, align);
    VYR_TAGDEF& out = def->tags[t];
    out.offset = facts.offset;
    out.type = static_cast<uint8_t>(type);
    rec->facts.tags.push_back(std::move(facts));
  }
  rec->facts.length = (offset + maxAlign - 1) / maxAlign * maxAlign;
  return rec;
}

VYR_StructDefPtr makeStruct(const char* name, VYR_STRUCT_TAG_DEF* tags) noexcept {
  try {
    if (name != nullptr) {
      if (VYR_StructDefPtr existing = structRegistry().find(name)) return existing;
    }
    auto rec = buildStruct(name, tags);
    if (!rec) return nullptr;
    return structRegistry().add(std::move(rec), name);
  } catch (...) {
    return nullptr;  // out of memory: the caller sees no definition
  }
}

}  // namespace

StructRecord* structRecord(const VYR_STRUCTURE* sdef) noexcept {
  if (sdef == nullptr) return nullptr;
  StructRecord* rec = nullptr;
  std::memcpy(&rec, reinterpret_cast<const std::byte*>(sdef) - kBackPointer, sizeof rec);
  return rec;
}

const StructFacts* structFacts(const VYR_STRUCTURE* sdef) noexcept {
  StructRecord* rec = structRecord(sdef);
  return rec != nullptr ? &rec->facts : nullptr;
}

void retainStruct(const VYR_STRUCTURE* sdef) noexcept {
  StructRecord* rec = structRecord(sdef);
  if (rec != nullptr && !rec->named) ++rec->holders;
}

void releaseStruct(const VYR_STRUCTURE* sdef) noexcept {
  StructRecord* rec = structRecord(sdef);
  if (rec == nullptr || rec->named) return;
  if (--rec->holders <= 0) structRegistry().drop(sdef);
}

int64_t liveAnonymousStructs() { return structRegistry().anonymous(); }

VYR_IDENT* internIdent(std::string_view name) { return identRegistry().intern(name); }

VYR_StructDefPtr findStructDef(std::string_view name) { return structRegistry().find(name); }

int tagIndex(const VYR_STRUCTURE* sdef, std::string_view name) {
  const StructFacts* facts = structFacts(sdef);
  if (facts == nullptr) return -1;
  for (size_t t = 0; t < facts->tags.size(); ++t) {
    if (equalsNoCase(facts->tags[t].name, name)) return static_cast<int>(t);
  }
  return -1;
}

}  // namespace vyrhost::detail

using namespace vyrhost::detail;

extern "C" VYR_IDENT* VYR_StructTagIdentHash(const char* name, int) {
  if (name == nullptr) return nullptr;
  try {
    return internIdent(name);
  } catch (...) {
    return nullptr;
  }
}

// The flags and kind arguments are accepted and not used: every definition
// made here is an ordinary, permanent one.
extern "C" VYR_StructDefPtr VYR_MakeStructInternal(const char* name, int, VYR_STRUCT_TAG_DEF* tags,
                                                   int) {
  UnlockedEntry entry("VYR_MakeStructInternal");
  if (name == nullptr) return nullptr;
  return makeStruct(name, tags);
}

// Without a name: a new anonymous definition on every call, freed with the
// last variable that holds it. With a name: as VYR_MakeStructInternal.
extern "C" VYR_StructDefPtr VYR_MakeStruct(const char* name, VYR_STRUCT_TAG_DEF* tags) {
  UnlockedEntry entry("VYR_MakeStruct");
  return makeStruct(name, tags);
}

extern "C" int VYR_TypeSizeFunc(int type) {
  UnlockedEntry entry("VYR_TypeSizeFunc");
  if (type == VYR_TYP_STRUCT) return 16;
  if (!validType(type)) return 0;
  return static_cast<int>(elementSize(type));
}
