// values.cpp -- values from the command line (see values.h).
#include "values.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tool.h"

namespace vyrgmem {
namespace {

// Turns command-line text into a typed variable ready to be stored. ParseInteger and ParseReal
// report failure as a Parsed code instead of throwing, which lets InferType probe texts quietly
// while Check turns the same codes into ToolErrors for values that must fit. The type comes from
// InferType or ParseType and the shape from ParseDims; Build then encodes the values through
// AppendValue and links the result together. The finished variable points into its BuiltVariable,
// which therefore has to outlive every use of it.
enum class Parsed { kOk, kNotNumber, kOutOfRange };

// Accepts the text only when all of it is consumed, so "12x" is not a number, and neither is an
// empty text.
template <typename T>
Parsed ParseInteger(const std::string& text, T& out) {
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, out);
  if (ec == std::errc() && end == last && !text.empty()) return Parsed::kOk;
  // from_chars still consumes all the digits on overflow, so "300" for a byte ends at last and is
  // told apart from malformed text.
  if (ec == std::errc::result_out_of_range && end == last) return Parsed::kOutOfRange;
  // A negative number for an unsigned type is a number out of range.
  std::int64_t s;
  // For unsigned types from_chars does not take a minus sign, so "-5" failed above as malformed;
  // reading it again as signed shows that it is a number after all.
  auto [e2, ec2] = std::from_chars(text.data(), last, s);
  if (std::is_unsigned_v<T> && e2 == last && !text.empty() &&
      (ec2 == std::errc() || ec2 == std::errc::result_out_of_range))
    return Parsed::kOutOfRange;
  return Parsed::kNotNumber;
}

// strtod's or strtof's full range: overflow is out of range, and so is a
// non-zero number that underflows to zero; subnormal results, inf and nan
// (when written so) are accepted.
template <typename T>
Parsed ParseReal(const std::string& text, T& out) {
  // strtod and strtof skip leading blanks, which would let " 1" through.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return Parsed::kNotNumber;
  char* end = nullptr;
  // A successful conversion leaves errno as it was, so an old ERANGE has to be cleared first.
  errno = 0;
  // Each type uses its own function so that its own range applies: "1e39" fits a double but
  // overflows a float.
  if constexpr (std::is_same_v<T, float>)
    out = std::strtof(text.c_str(), &end);
  else
    out = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return Parsed::kNotNumber;
  // ERANGE alone is not enough, since it may also be set for a subnormal result. A written "inf"
  // does not set it and so passes.
  if (errno == ERANGE && (std::isinf(out) || out == 0)) return Parsed::kOutOfRange;
  return Parsed::kOk;
}

// A number too large for a double, such as 1e400, still counts as a number; InferType then picks
// double and the conversion reports the range error.
bool IsNumber(const std::string& text) {
  double d;
  return ParseReal(text, d) != Parsed::kNotNumber;
}

// Adds the bytes in host order with no padding, so element i starts at i times the element size,
// as the array descriptor expects.
template <typename T>
void AppendRaw(std::vector<unsigned char>& bytes, T value) {
  const auto* p = reinterpret_cast<const unsigned char*>(&value);
  bytes.insert(bytes.end(), p, p + sizeof value);
}

void Check(Parsed p, const std::string& v, const char* type) {
  if (p == Parsed::kOutOfRange) throw ToolError("value " + v + " is out of range for " + type);
  if (p == Parsed::kNotNumber) throw ToolError("'" + v + "' is not a valid " + type + " value.");
}

template <typename T>
T Integer(const std::string& v, const char* type, T lo = std::numeric_limits<T>::min(),
          T hi = std::numeric_limits<T>::max()) {
  T out{};
  Parsed p = ParseInteger(v, out);
  if (p == Parsed::kOk && (out < lo || out > hi)) p = Parsed::kOutOfRange;
  Check(p, v, type);
  return out;
}

template <typename T>
T Real(const std::string& v, const char* type) {
  T out{};
  Check(ParseReal(v, out), v, type);
  return out;
}

template <typename T>
std::pair<T, T> Complex(std::string v, const char* type) {
  // Kept so that messages quote what the user typed, parentheses included.
  const std::string given = v;
  if (v.size() >= 2 && v.front() == '(' && v.back() == ')') v = v.substr(1, v.size() - 2);
  // Without a comma the whole text is the real part and the imaginary part stays 0: "(1,2)" gives
  // 1 and 2, "3" gives 3 and 0.
  auto comma = v.find(',');
  T re{}, im{};
  Parsed p = ParseReal(v.substr(0, comma), re);
  if (p == Parsed::kOk && comma != std::string::npos) p = ParseReal(v.substr(comma + 1), im);
  if (p == Parsed::kNotNumber)
    throw ToolError("'" + given + "' is not a complex value (write RE,IM).");
  Check(p, given, type);
  return {re, im};
}

// Appends one element of a numeric type in its host representation.
void AppendValue(std::vector<unsigned char>& bytes, int type, const std::string& v) {
  switch (type) {
    case VYR_TYP_BYTE:
      AppendRaw(bytes, Integer<std::uint8_t>(v, "byte"));
      break;
    case VYR_TYP_INT:
      AppendRaw(bytes, Integer<std::int16_t>(v, "int"));
      break;
    case VYR_TYP_UINT:
      AppendRaw(bytes, Integer<std::uint16_t>(v, "uint"));
      break;
    case VYR_TYP_LONG:
      AppendRaw(bytes, Integer<std::int32_t>(v, "long"));
      break;
    case VYR_TYP_ULONG:
      AppendRaw(bytes, Integer<std::uint32_t>(v, "ulong"));
      break;
    case VYR_TYP_LONG64:
      AppendRaw(bytes, Integer<std::int64_t>(v, "long64"));
      break;
    case VYR_TYP_ULONG64:
      AppendRaw(bytes, Integer<std::uint64_t>(v, "ulong64"));
      break;
    case VYR_TYP_FLOAT:
      AppendRaw(bytes, Real<float>(v, "float"));
      break;
    case VYR_TYP_DOUBLE:
      AppendRaw(bytes, Real<double>(v, "double"));
      break;
    case VYR_TYP_COMPLEX: {
      auto [re, im] = Complex<float>(v, "complex");
      AppendRaw(bytes, re);
      AppendRaw(bytes, im);
      break;
    }
    case VYR_TYP_DCOMPLEX: {
      auto [re, im] = Complex<double>(v, "dcomplex");
      AppendRaw(bytes, re);
      AppendRaw(bytes, im);
      break;
    }
    default:
      throw ToolError("Values of type " + std::string(VYRTypeToString(type)) +
                      " cannot be written from the command line.");
  }
}

}  // namespace

// Without --type: integers become long (long64 when one needs 64 bits),
// other numbers double, anything else string.
int InferType(const std::vector<std::string>& values) {
  // One value that is no integer rules out the integer types for all: 1 and 2.5 give double,
  // 3000000000 alone gives long64. An integer beyond 64 bits also ends up as double. With no
  // values the result is long, and Build refuses the empty list.
  bool allInt = true, allNumber = true, needs64 = false;
  for (const auto& v : values) {
    std::int64_t i;
    if (ParseInteger(v, i) == Parsed::kOk) {
      if (i < std::numeric_limits<std::int32_t>::min() ||
          i > std::numeric_limits<std::int32_t>::max())
        needs64 = true;
    } else {
      allInt = false;
      if (!IsNumber(v)) allNumber = false;
    }
  }
  if (allInt) return needs64 ? VYR_TYP_LONG64 : VYR_TYP_LONG;
  return allNumber ? VYR_TYP_DOUBLE : VYR_TYP_STRING;
}

int ParseType(const std::string& text) {
  int code = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  // Only a text that is a number throughout is taken as a code; anything else, even a number too
  // large for int, goes on to the name lookup.
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (code < 0 || code > VYR_MAX_TYPE) throw ToolError("Unknown type code " + text + ".");
    return code;
  }
  std::string upper;
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The prefix is optional: "long" and "vyr_typ_long" both become VYR_TYP_LONG.
  if (upper.rfind("VYR_TYP_", 0) != 0) upper = "VYR_TYP_" + upper;
  for (int t = 0; t <= VYR_MAX_TYPE; ++t)
    if (upper == VYRTypeToString(t)) return t;
  throw ToolError("Unknown type '" + text + "'.");
}

std::vector<std::int64_t> ParseDims(const std::string& text) {
  std::vector<std::int64_t> dims;
  if (text.empty()) return dims;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string part =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::int64_t d;
    // An empty part fails here too, so "3," and "2,,3" are refused.
    if (ParseInteger(part, d) != Parsed::kOk || d < 1)
      throw ToolError("--dims wants positive sizes D1,D2,...: '" + text + "'.");
    dims.push_back(d);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return dims;
}

// Expects a fresh b, because data and strings are appended to. Afterwards b must not be copied or
// moved: b.var may hold pointers to b.desc and to the texts in b.
void Build(BuiltVariable& b, int type, const std::vector<std::string>& values,
           const std::vector<std::int64_t>& dims) {
  // Structures, pointers and object references have no text form a shell
  // could give; they are refused before any segment exists.
  if (type == VYR_TYP_STRUCT || type == VYR_TYP_PTR || type == VYR_TYP_OBJREF)
    throw ToolError("Values of type " + std::string(VYRTypeToString(type)) +
                    " cannot be written from the command line.");
  b.var.type = static_cast<std::uint8_t>(type);
  if (type == VYR_TYP_UNDEF) {
    if (!values.empty()) throw ToolError("An undefined variable takes no VALUE.");
    return;
  }
  if (values.empty()) throw ToolError("write needs at least one VALUE.");
  // Dimensions force an array even for one value: --dims 1 with a single value gives a one-element
  // array.
  const bool array = !dims.empty() || values.size() > 1;
  if (type == VYR_TYP_STRING) {
    // All texts are in place before any descriptor takes a pointer; adding more later could
    // reallocate the vector and leave those pointers dangling.
    b.texts = values;
    for (auto& t : b.texts) {
      if (t.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw ToolError("A string value is too long.");
      VYR_STRING_DESC s{};
      s.length = static_cast<std::int32_t>(t.size());
      s.text = t.data();
      b.strings.push_back(s);
    }
  } else {
    for (const auto& v : values) AppendValue(b.data, type, v);
  }
  if (!array) {
    if (type == VYR_TYP_STRING)
      b.var.value.str = b.strings[0];
    else
      std::memcpy(b.var.value.bytes, b.data.data(), std::min<std::size_t>(b.data.size(), 16));
    return;
  }
  std::vector<std::int64_t> shape =
      dims.empty() ? std::vector<std::int64_t>{std::int64_t(values.size())} : dims;
  if (shape.size() > GMEM_MAX_DIMS) throw ToolError("At most 64 dimensions can be stored.");
  std::int64_t product = 1;
  for (auto d : shape) {
    if (d < 1) throw ToolError("Dimensions must be positive.");
    // Without this check, 4294967296,4294967296 would wrap to 0 and the comparison with the value
    // count would mean nothing.
    if (__builtin_mul_overflow(product, d, &product)) throw ToolError("Dimensions overflow.");
  }
  // A shape of 2,3 needs exactly six values; this also keeps count from running past the stored
  // elements.
  if (product != static_cast<std::int64_t>(values.size()))
    throw ToolError("--dims describe " + std::to_string(product) + " elements but " +
                    std::to_string(values.size()) + " values were given.");
  b.var.flags = VYR_VFLAG_ARRAY;
  VYR_ARRAY_DESC& d = b.desc.desc;
  d.eltSize = type == VYR_TYP_STRING ? 16 : VyrTypeSize(type);
  d.count = product;
  d.byteSize = d.eltSize * product;
  d.data = type == VYR_TYP_STRING ? reinterpret_cast<char*>(b.strings.data())
                                  : reinterpret_cast<char*>(b.data.data());
  d.nDims = static_cast<std::uint8_t>(shape.size());
  // The offset of dims is counted from the start of b.desc, so this relies on the VYR_ARRAY_DESC
  // being its first member.
  auto* out = reinterpret_cast<VYR_MEMINT*>(reinterpret_cast<char*>(&b.desc) +
                                            offsetof(VYR_ARRAY_DESC, dims));
  for (std::size_t i = 0; i < shape.size(); ++i) out[i] = shape[i];
  b.var.value.arr = &d;
}

}  // namespace vyrgmem
