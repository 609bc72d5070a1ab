// Identifiers and structure definitions.
//
// Identifiers are interned once per distinct name (case preserved) and live
// for the process. Structure definitions are built from a module's tag table
// with natural alignment, so that a C record with the same fields in the same
// order has the same offsets and size; they too live for the process. Named
// definitions are registered under their upper-cased name; the first
// definition of a name wins and later requests get it back unchanged.
//
// Thread use: VYR_StructTagIdentHash may run on any thread at any time; the
// definition-making operations may run on workers (under the module's mutex)
// while other threads hash identifiers. Each registry has its own leaf mutex.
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

// One definition with what its tag records point at.
struct StructRecord {
  std::unique_ptr<std::byte[]> memory;  // the VYR_STRUCTURE with its tags
  std::vector<std::unique_ptr<VYR_ARRAY_DESC>> tagShapes;
  VYR_STRUCTURE* def() { return reinterpret_cast<VYR_STRUCTURE*>(memory.get()); }
};

// Owns every structure definition for the life of the process and maps the
// upper-cased names of named ones to them. Any thread.
class StructRegistry {
 public:
  VYR_StructDefPtr find(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = named_.find(upper(name));
    return it == named_.end() ? nullptr : it->second;
  }
  // Keeps rec; registers it under `name` unless that name is taken, in which
  // case the existing definition is returned and rec is dropped.
  VYR_StructDefPtr add(std::unique_ptr<StructRecord> rec, const char* name) {
    std::lock_guard lock(mu_);
    if (name != nullptr) {
      auto [it, inserted] = named_.try_emplace(upper(name), rec->def());
      if (!inserted) return it->second;
    }
    VYR_StructDefPtr def = rec->def();
    all_.push_back(std::move(rec));
    return def;
  }

 private:
  std::mutex mu_;
  std::map<std::string, VYR_StructDefPtr> named_;
  std::vector<std::unique_ptr<StructRecord>> all_;
};

StructRegistry& structRegistry() {
  static Immortal<StructRegistry> r;
  return r.get();
}

// Builds a definition from a tag table; nullptr for an invalid table (no
// tags, a null or repeated name, a type that cannot be a tag, bad dims).
std::unique_ptr<StructRecord> buildStruct(const char* name, const VYR_STRUCT_TAG_DEF* tags) {
  if (tags == nullptr) return nullptr;
  int ntags = 0;
  while (tags[ntags].name != nullptr) ++ntags;
  if (ntags == 0) return nullptr;

  auto rec = std::make_unique<StructRecord>();
  size_t bytes = std::max(sizeof(VYR_STRUCTURE),
                          offsetof(VYR_STRUCTURE, tags) + sizeof(VYR_TAGDEF) * ntags);
  rec->memory = std::make_unique<std::byte[]>(bytes);  // zero-filled
  VYR_STRUCTURE* def = rec->def();
  def->id = name != nullptr ? internIdent(name) : nullptr;
  def->ntags = ntags;

  int64_t offset = 0, maxAlign = 1;
  for (int t = 0; t < ntags; ++t) {
    const VYR_STRUCT_TAG_DEF& tag = tags[t];
    const auto type = static_cast<int>(reinterpret_cast<intptr_t>(tag.type));
    if (!validType(type)) return nullptr;
    for (int u = 0; u < t; ++u) {
      if (equalsNoCase(tags[u].name, tag.name)) return nullptr;
    }
    int64_t count = 1;
    VYR_TAGDEF& out = def->tags[t];
    out.id = internIdent(tag.name);
    out.var.type = static_cast<uint8_t>(type);
    if (tag.dims != nullptr) {
      const int64_t nDims = tag.dims[0];
      if (nDims < 1 || nDims > VYR_MAX_ARRAY_DIM) return nullptr;
      auto shape = std::make_unique<VYR_ARRAY_DESC>();
      shape->nDims = static_cast<uint8_t>(nDims);
      for (int64_t d = 0; d < nDims; ++d) {
        const int64_t n = tag.dims[d + 1];
        if (n < 1 || count > INT32_MAX / n) return nullptr;
        shape->dims[d] = n;
        count *= n;
      }
      shape->eltSize = elementSize(type);
      shape->count = count;
      shape->byteSize = count * shape->eltSize;
      out.var.flags = VYR_VFLAG_ARRAY;
      out.var.value.arr = shape.get();
      rec->tagShapes.push_back(std::move(shape));
    }
    const int64_t align = elementAlign(type);
    offset = (offset + align - 1) / align * align;
    out.offset = offset;
    offset += elementSize(type) * count;
    maxAlign = std::max(maxAlign, align);
  }
  def->length = (offset + maxAlign - 1) / maxAlign * maxAlign;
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

VYR_IDENT* internIdent(std::string_view name) { return identRegistry().intern(name); }

VYR_StructDefPtr findStructDef(std::string_view name) { return structRegistry().find(name); }

int tagIndex(const VYR_STRUCTURE* sdef, std::string_view name) {
  if (sdef == nullptr) return -1;
  for (int t = 0; t < sdef->ntags; ++t) {
    if (equalsNoCase(sdef->tags[t].id->name, name)) return t;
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
  if (name == nullptr) return nullptr;
  return makeStruct(name, tags);
}

// Without a name: a new anonymous definition on every call. With a name:
// as VYR_MakeStructInternal.
extern "C" VYR_StructDefPtr VYR_MakeStruct(const char* name, VYR_STRUCT_TAG_DEF* tags) {
  return makeStruct(name, tags);
}

extern "C" int VYR_TypeSizeFunc(int type) {
  if (type == VYR_TYP_STRUCT) return 16;
  if (!validType(type)) return 0;
  return static_cast<int>(elementSize(type));
}
