// Var and StructView: owned interpreter variables for code that drives a
// module, and a reader for structure variables.
#include <cstring>
#include <stdexcept>

#include "host_internal.hpp"

namespace vyrhost {

using namespace detail;

namespace {

// Records of non-temporary variables come from here and go back through
// destroyRecord; Var is their owner.
VYR_VARIABLE* newRecord() { return std::make_unique<VYR_VARIABLE>().release(); }
// Frees the record alone. Texts and array blocks it points to must already be gone through
// freeContents.
void destroyRecord(VYR_VARIABLE* v) { std::unique_ptr<VYR_VARIABLE> gone(v); }

// An empty `dims` or any dimension below 1 makes newArray return null and so ends in
// invalid_argument. Callers that pass a vector's size therefore reject an empty vector.
Var arrayOf(int type, const std::vector<int64_t>& dims) {
  if (!validType(type)) throw std::invalid_argument("Var::array: not an array element type");
  VYR_ARRAY_DESC* arr = newArray(elementSize(type), static_cast<int>(dims.size()), dims.data());
  if (arr == nullptr) throw std::invalid_argument("Var::array: invalid dimensions");
  Var v;
  v->type = static_cast<uint8_t>(type);
  v->flags = VYR_VFLAG_ARRAY;
  v->value.arr = arr;
  return v;
}

// Shared gate of the element readers. A scalar counts as one element, so only index 0 passes for
// it; a null record, as left by a move or release(), is reported as undefined.
const VYR_VARIABLE& defined(const VYR_VARIABLE* v, int64_t i) {
  if (v == nullptr || v->type == VYR_TYP_UNDEF) throw std::logic_error("Var: undefined variable");
  if (v->flags & VYR_VFLAG_STRUCT) throw std::logic_error("Var: structure has no scalar value");
  if (i < 0 || i >= elementCount(v)) throw std::out_of_range("Var: element index out of range");
  return *v;
}

}  // namespace

Var::Var() : v_(newRecord()) {}

// Takes ownership of `adopt`, or starts undefined when it is null. Whether the record is a
// registered temporary is settled here, with its sequence number, because reset() frees the two
// kinds differently.
Var::Var(VYR_VARIABLE* adopt) : v_(adopt != nullptr ? adopt : newRecord()) {
  UnlockedEntry entry("Var");
  temp_ = adopt != nullptr && isTemp(adopt, &seq_);
}

// The source keeps a null record, so its destructor has nothing to free.
Var::Var(Var&& other) noexcept
    : v_(std::exchange(other.v_, nullptr)), temp_(other.temp_), seq_(other.seq_) {}

Var& Var::operator=(Var&& other) noexcept {
  // Without this test a self-move would free the record in reset() and lose the value.
  if (this != &other) {
    reset();
    v_ = std::exchange(other.v_, nullptr);
    temp_ = other.temp_;
    seq_ = other.seq_;
  }
  return *this;
}

Var::~Var() { reset(); }

void Var::reset() noexcept {
  if (v_ == nullptr) return;
  UnlockedEntry entry("~Var");
  if (temp_) {
    // A temporary the module already freed (or that was used up) is gone
    // from the registry; its sequence number keeps a newer temporary at the
    // same address safe.
    releaseTemp(v_, seq_);
  } else {
    // Contents go first: freeContents reads the type and flags stored in the record to know what
    // to free.
    freeContents(v_);
    destroyRecord(v_);
  }
  v_ = nullptr;
}

// The caller now owns the record, contents included. A temporary stays registered, and this Var is
// left as after a move.
VYR_VARIABLE* Var::release() { return std::exchange(v_, nullptr); }

// The value travels as a double, so 64-bit integers beyond 2^53 may be rounded: 9007199254740993
// arrives as 9007199254740992. int64() stores such values exactly.
Var Var::scalar(int type, double value) {
  if (!validType(type)) throw std::invalid_argument("Var::scalar: not a scalar type");
  Var v;
  Number n;
  n.kind = Number::kReal;
  n.re = value;
  writeNumber(type, reinterpret_cast<char*>(&v->value), n);
  v->type = static_cast<uint8_t>(type);
  return v;
}

Var Var::int16(int16_t x) {
  Var v;
  v->type = VYR_TYP_INT;
  v->value.i = x;
  return v;
}

Var Var::int32(int32_t x) {
  Var v;
  v->type = VYR_TYP_LONG;
  v->value.l = x;
  return v;
}

Var Var::int64(int64_t x) {
  Var v;
  v->type = VYR_TYP_LONG64;
  v->value.l64 = x;
  return v;
}

Var Var::dbl(double x) {
  Var v;
  v->type = VYR_TYP_DOUBLE;
  v->value.d = x;
  return v;
}

Var Var::str(const std::string& s) {
  Var v;
  storeString(&v->value.str, s.data(), s.size());
  // Set only after the text is stored: if storeString throws, the variable is still undefined and
  // its destructor looks for no string.
  v->type = VYR_TYP_STRING;
  return v;
}

Var Var::array(int type, std::vector<int64_t> dims) { return arrayOf(type, dims); }

Var Var::int32s(const std::vector<int32_t>& values) {
  Var v = arrayOf(VYR_TYP_LONG, {static_cast<int64_t>(values.size())});
  std::memcpy(v->value.arr->data, values.data(), values.size() * sizeof(int32_t));
  return v;
}

Var Var::doubles(const std::vector<double>& values, std::vector<int64_t> dims) {
  // No dimensions means a plain vector as long as `values`.
  if (dims.empty()) dims = {static_cast<int64_t>(values.size())};
  Var v = arrayOf(VYR_TYP_DOUBLE, dims);
  // The copy below is sized by `values`, so the block must hold exactly that many. Dimensions {2,
  // 3} need 6 values; with 5 this throws and `v` frees the array.
  if (v->value.arr->count != static_cast<int64_t>(values.size())) {
    throw std::invalid_argument("Var::doubles: dimensions do not match the values");
  }
  std::memcpy(v->value.arr->data, values.data(), values.size() * sizeof(double));
  return v;
}

Var Var::strings(const std::vector<std::string>& values) {
  Var v = arrayOf(VYR_TYP_STRING, {static_cast<int64_t>(values.size())});
  auto* desc = reinterpret_cast<VYR_STRING_DESC*>(v->value.arr->data);
  // `v` already owns the array, so a throw midway also frees the strings stored so far.
  for (size_t i = 0; i < values.size(); ++i) {
    storeString(&desc[i], values[i].data(), values[i].size());
  }
  return v;
}

Var Var::structs(VYR_StructDefPtr sdef, int64_t count) {
  if (sdef == nullptr) throw std::invalid_argument("Var::structs: no structure definition");
  const int64_t dims[1] = {count};
  const StructFacts* facts = structFacts(sdef);
  // One element is a whole structure, facts->length bytes long.
  VYR_ARRAY_DESC* arr = newArray(facts->length, 1, dims);
  if (arr == nullptr) throw std::invalid_argument("Var::structs: invalid count");
  Var v;
  UnlockedEntry entry("Var::structs");
  v->type = VYR_TYP_STRUCT;
  v->flags = VYR_VFLAG_STRUCT | VYR_VFLAG_ARRAY;
  v->value.s.arr = arr;
  v->value.s.sdef = sdef;
  // Balanced by releaseStruct in freeContents when the variable loses its value.
  retainStruct(sdef);
  return v;
}

// Holds only the id; destroying this Var does not free the heap variable it names.
Var Var::heapRef(VYR_HVID id) {
  Var v;
  v->type = VYR_TYP_PTR;
  v->value.hvid = id;
  return v;
}

int Var::type() const { return v_->type; }
bool Var::isArray() const { return (v_->flags & VYR_VFLAG_ARRAY) != 0; }
bool Var::isStruct() const { return (v_->flags & VYR_VFLAG_STRUCT) != 0; }
int64_t Var::count() const { return elementCount(v_); }

// Empty for scalars and undefined variables. Only nDims entries may be read, since the array's
// data begins right behind them.
std::vector<int64_t> Var::dims() const {
  if (v_->type == VYR_TYP_UNDEF || !(v_->flags & VYR_VFLAG_ARRAY)) return {};
  const VYR_ARRAY_DESC* arr = v_->value.arr;
  return std::vector<int64_t>(arr->dims, arr->dims + arr->nDims);
}

double Var::asDouble(int64_t i) const {
  const VYR_VARIABLE& v = defined(v_, i);
  return toDouble(readNumber(v.type, elementAddress(&v, i)));
}

int64_t Var::asInt(int64_t i) const {
  const VYR_VARIABLE& v = defined(v_, i);
  return toInt64(readNumber(v.type, elementAddress(&v, i)));
}

std::string Var::asString(int64_t i) const {
  const VYR_VARIABLE& v = defined(v_, i);
  return formatElement(v.type, elementAddress(&v, i));
}

// For a scalar this points into the record itself, for strings at the descriptors rather than the
// text. The address survives a move of the Var but not its destruction.
char* Var::data() const {
  if (v_ == nullptr || v_->type == VYR_TYP_UNDEF) return nullptr;
  return elementAddress(v_, 0);
}

// ---- StructView ----

StructView::StructView(const VYR_VARIABLE* v) : var(v) {
  // Tested once here because the methods below use the definition and array unchecked. The view
  // only borrows the variable, which must outlive it and keep its structure value.
  if (v == nullptr || !(v->flags & VYR_VFLAG_STRUCT) || v->value.s.sdef == nullptr) {
    throw std::invalid_argument("StructView: not a structure variable");
  }
}

int64_t StructView::count() const { return var->value.s.arr->count; }

int StructView::tagIndex(const std::string& tag) const {
  return detail::tagIndex(var->value.s.sdef, tag);
}

// Null for an unknown tag or an element out of range. With 24-byte elements, a tag at offset 8 in
// element 2 lies at 2 * 24 + 8 = 56 bytes into the data.
char* StructView::tagAddress(int64_t elt, const std::string& tag) const {
  const int t = tagIndex(tag);
  if (t < 0 || elt < 0 || elt >= count()) return nullptr;
  const VYR_ARRAY_DESC* arr = var->value.s.arr;
  return arr->data + elt * arr->eltSize + structFacts(var->value.s.sdef)->tags[t].offset;
}

// An unknown tag gives VYR_TYP_UNDEF instead of an exception.
int StructView::tagType(const std::string& tag) const {
  const int t = tagIndex(tag);
  return t < 0 ? VYR_TYP_UNDEF : structFacts(var->value.s.sdef)->tags[t].type;
}

// Names come in the order of the facts' tag list, the same list tagIndex() results index.
std::vector<std::string> StructView::tagNames() const {
  std::vector<std::string> out;
  for (const TagFacts& tag : structFacts(var->value.s.sdef)->tags) out.push_back(tag.name);
  return out;
}

StructInfo describeStruct(VYR_StructDefPtr sdef) {
  const StructFacts* facts = structFacts(sdef);
  if (facts == nullptr) throw std::invalid_argument("describeStruct: no structure definition");
  StructInfo info;
  info.name = facts->name;
  info.size = facts->length;
  info.objectClass = sdef->object != nullptr;
  for (const TagFacts& tag : facts->tags)
    info.tags.push_back({tag.name, tag.offset, tag.type, tag.dims});
  return info;
}

}  // namespace vyrhost
