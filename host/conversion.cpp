// Type conversion of elements and variables.
//
// Rules, as an interpreter applies them:
//  - integer targets: floating values are truncated toward zero (3.7 -> 3,
//    -3.7 -> -3); NaN gives 0; values beyond the 64-bit range saturate and
//    are then wrapped to the target's width like integer values are;
//  - complex to real: the real part; real to complex: imaginary part 0;
//  - string to number: leading blanks skipped, then the longest decimal
//    number at the start of the text ("12" -> 12, " 12abc" -> 12, "3.7" ->
//    3.7); text without a number gives 0 (hexadecimal is not read);
//  - number to string: integers in decimal ("%d"), floating values in the
//    shortest form that reads back to the same value (3.7 -> "3.7", 1e+20),
//    complex values as "(re,im)";
//  - structures, pointers and object references convert to nothing else.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host_internal.hpp"

namespace vyrhost::detail {
namespace {

// Copying through memcpy lets p have any alignment and avoids reading raw element bytes through a
// pointer of another type; the complex cases rely on this when they read at p + 4 and p + 8.
template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The type of v decides how many bytes are written, so callers cast to the element's exact type
// first; an uncast int64_t would overwrite the elements that follow.
template <class T>
void store(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Integers keep their bit pattern, so a signed -1 becomes 18446744073709551615. Negative reals go
// through toInt64 first: -3.7 gives -3, then 18446744073709551613.
uint64_t toUint64(const Number& n) {
  switch (n.kind) {
    case Number::kUnsigned:
      return n.u;
    case Number::kSigned:
      return static_cast<uint64_t>(n.s);
    case Number::kReal:
      // Reals from 2^63 up would be capped too early by toInt64, so they are cast here: 1e19 gives
      // 10000000000000000000, and 2^64 or more gives UINT64_MAX. NaN fails the comparison and gets
      // its 0 from toInt64.
      if (n.re >= 9223372036854775808.0) {
        return n.re >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(n.re);
      }
      return static_cast<uint64_t>(toInt64(n));
  }
  return 0;
}

// Parses the number at the start of a string element.
Number parseNumber(const VYR_STRING_DESC& s) {
  Number n;
  if (s.length <= 0 || s.text == nullptr) return n;
  // The descriptor carries a length, while strtod and its relatives stop at a terminating null;
  // the copy supplies one and keeps them from reading past the text.
  std::string text(s.text, static_cast<size_t>(s.length));
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  // Points past the sign, so the tests for "0x" and for plain digits also work on signed text; p
  // keeps the sign for the parsing calls.
  const char* digits = p + ((*p == '+' || *p == '-') ? 1 : 0);
  // strtod accepts hexadecimal and would turn "0x1F" into 31.
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return n;  // "0x..": the 0
  char* endReal = nullptr;
  const double re = std::strtod(p, &endReal);
  if (endReal == p) return n;
  // A plain integer is read exactly, so large 64-bit values survive.
  bool integral = true;
  // Only digits may lie in the part strtod consumed: "12abc" counts as the integer 12, while "3.7"
  // and "1e3" stay real. A double has 53 significant bits, so 9007199254740993 would otherwise
  // come back as 9007199254740992.
  for (const char* q = digits; q < endReal; ++q) integral = integral && (*q >= '0' && *q <= '9');
  if (integral && endReal > digits) {
    // The integer parsers set errno on overflow but do not clear it on success, and strtod may
    // already have set it.
    errno = 0;
    char* endInt = nullptr;
    // Two parsers cover both ends of the 64-bit range: strtoll reaches -9223372036854775808 and
    // strtoull reaches 18446744073709551615.
    if (*p == '-') {
      const long long v = std::strtoll(p, &endInt, 10);
      if (errno == 0 && endInt == endReal) {
        n.kind = Number::kSigned;
        n.s = v;
        return n;
      }
    } else {
      const unsigned long long v = std::strtoull(p, &endInt, 10);
      if (errno == 0 && endInt == endReal) {
        n.kind = Number::kUnsigned;
        n.u = v;
        return n;
      }
    }
  }
  // Fractions, exponents and integers too large for 64 bits end here; "99999999999999999999" is
  // kept as about 1e20 and saturates later if the target is an integer.
  n.kind = Number::kReal;
  n.re = re;
  return n;
}

// The instantiation matters: 0.1f formatted as a float gives "0.1", but widened to double it needs
// many more digits. to_chars writes no terminating null, so res.ptr marks the end.
template <class T>
std::string shortest(T v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

int64_t toInt64(const Number& n) {
  switch (n.kind) {
    case Number::kSigned:
      return n.s;
    case Number::kUnsigned:
      return static_cast<int64_t>(n.u);
    case Number::kReal:
      // NaN must be caught first: it fails both range comparisons and would reach the cast, which
      // is undefined for it.
      if (std::isnan(n.re)) return 0;
      // This literal rounds to 2^63 as a double, the first value that no longer fits, so
      // everything that passes both tests can be cast.
      if (n.re >= 9223372036854775807.0) return INT64_MAX;
      if (n.re <= -9223372036854775808.0) return INT64_MIN;
      return static_cast<int64_t>(n.re);  // truncation toward zero
  }
  return 0;
}

// Integers beyond 2^53 in magnitude may be rounded to the nearest double; an imaginary part is
// ignored.
double toDouble(const Number& n) {
  switch (n.kind) {
    case Number::kSigned:
      return static_cast<double>(n.s);
    case Number::kUnsigned:
      return static_cast<double>(n.u);
    case Number::kReal:
      return n.re;
  }
  return 0;
}

// Integer types up to 64 bits signed set only n.s and rely on Number's default kind. Narrow
// unsigned types fit there without loss, so a UINT of 65535 stays 65535.
Number readNumber(int type, const char* p) {
  Number n;
  switch (type) {
    case VYR_TYP_BYTE:
      n.s = load<uint8_t>(p);
      break;
    case VYR_TYP_INT:
      n.s = load<int16_t>(p);
      break;
    case VYR_TYP_UINT:
      n.s = load<uint16_t>(p);
      break;
    case VYR_TYP_LONG:
      n.s = load<int32_t>(p);
      break;
    case VYR_TYP_ULONG:
      n.s = load<uint32_t>(p);
      break;
    case VYR_TYP_LONG64:
      n.s = load<int64_t>(p);
      break;
    case VYR_TYP_PTR:
    case VYR_TYP_OBJREF:
      n.s = load<uint32_t>(p);
      break;
    case VYR_TYP_ULONG64:
      // Values from 2^63 up do not fit n.s, so this type needs a kind of its own.
      n.kind = Number::kUnsigned;
      n.u = load<uint64_t>(p);
      break;
    case VYR_TYP_FLOAT:
      n.kind = Number::kReal;
      n.re = load<float>(p);
      break;
    case VYR_TYP_DOUBLE:
      n.kind = Number::kReal;
      n.re = load<double>(p);
      break;
    case VYR_TYP_COMPLEX:
      n.kind = Number::kReal;
      n.re = load<float>(p);
      n.im = load<float>(p + 4);
      break;
    case VYR_TYP_DCOMPLEX:
      n.kind = Number::kReal;
      n.re = load<double>(p);
      n.im = load<double>(p + 8);
      break;
    case VYR_TYP_STRING:
      return parseNumber(load<VYR_STRING_DESC>(p));
    default:
      break;
  }
  return n;
}

// Narrow integer targets take the low bits of toInt64: 300 stored as BYTE becomes 44, and 3e9
// stored as LONG becomes -1294967296.
void writeNumber(int type, char* p, const Number& n) {
  switch (type) {
    case VYR_TYP_BYTE:
      store(p, static_cast<uint8_t>(toInt64(n)));
      break;
    case VYR_TYP_INT:
      store(p, static_cast<int16_t>(toInt64(n)));
      break;
    case VYR_TYP_UINT:
      store(p, static_cast<uint16_t>(toInt64(n)));
      break;
    case VYR_TYP_LONG:
      store(p, static_cast<int32_t>(toInt64(n)));
      break;
    case VYR_TYP_ULONG:
      store(p, static_cast<uint32_t>(toInt64(n)));
      break;
    case VYR_TYP_PTR:
    case VYR_TYP_OBJREF:
      store(p, static_cast<uint32_t>(toInt64(n)));
      break;
    case VYR_TYP_LONG64:
      store(p, toInt64(n));
      break;
    case VYR_TYP_ULONG64:
      store(p, toUint64(n));
      break;
    case VYR_TYP_FLOAT:
      store(p, static_cast<float>(toDouble(n)));
      break;
    case VYR_TYP_DOUBLE:
      store(p, toDouble(n));
      break;
    case VYR_TYP_COMPLEX:
      store(p, static_cast<float>(toDouble(n)));
      // Only a real-kind Number carries an imaginary part; integers get 0 explicitly.
      store(p + 4, static_cast<float>(n.kind == Number::kReal ? n.im : 0.0));
      break;
    case VYR_TYP_DCOMPLEX:
      store(p, toDouble(n));
      store(p + 8, n.kind == Number::kReal ? n.im : 0.0);
      break;
    case VYR_TYP_STRING: {
      Number copy = n;
      std::string text;
      switch (n.kind) {
        case Number::kSigned:
          text = std::to_string(copy.s);
          break;
        case Number::kUnsigned:
          text = std::to_string(copy.u);
          break;
        case Number::kReal:
          text = shortest(copy.re);
          break;
      }
      auto* desc = reinterpret_cast<VYR_STRING_DESC*>(p);
      storeString(desc, text.data(), text.size());
      break;
    }
    default:
      break;
  }
}

// "(re,im)", appended piece by piece (GCC 12 warns falsely about
// "(" + std::string once this unit's calls may be inlined).
static std::string pair(const std::string& re, const std::string& im) {
  std::string out = "(";
  out += re;
  out += ',';
  out += im;
  out += ')';
  return out;
}

std::string formatElement(int type, const char* p) {
  switch (type) {
    case VYR_TYP_STRING: {
      const auto s = load<VYR_STRING_DESC>(p);
      return s.length > 0 && s.text != nullptr ? std::string(s.text, static_cast<size_t>(s.length))
                                               : std::string();
    }
    case VYR_TYP_FLOAT:
      return shortest(load<float>(p));
    case VYR_TYP_DOUBLE:
      return shortest(load<double>(p));
    case VYR_TYP_COMPLEX:
      return pair(shortest(load<float>(p)), shortest(load<float>(p + 4)));
    case VYR_TYP_DCOMPLEX:
      return pair(shortest(load<double>(p)), shortest(load<double>(p + 8)));
    case VYR_TYP_ULONG64:
      return std::to_string(load<uint64_t>(p));
    default:
      // Serves the types whose value readNumber leaves in n.s; ULONG64 has its own case above
      // because its value is in n.u.
      return std::to_string(readNumber(type, p).s);
  }
}

}  // namespace vyrhost::detail

using namespace vyrhost::detail;

static VYR_VARIABLE* raisingVarTypeConvert(VYR_VARIABLE* var, int type) {
  if (var == nullptr) raiseCore(kMsgBadArgument, "null variable");
  // Tested before the refusals below, so a variable already of the requested type comes back as it
  // is, even when undefined, a structure or a pointer.
  if (var->type == type) return var;
  if (var->type == VYR_TYP_UNDEF) raiseCore(kMsgUndefined);
  if ((var->flags & VYR_VFLAG_STRUCT) || type == VYR_TYP_STRUCT) raiseCore(kMsgStructNotAllowed);
  if (!validType(type)) raiseCore(kMsgBadArgument, "type code for a conversion");
  if (var->type == VYR_TYP_PTR || var->type == VYR_TYP_OBJREF || type == VYR_TYP_PTR ||
      type == VYR_TYP_OBJREF) {
    raiseCore(kMsgPointerNotAllowed);
  }
  VYR_VARIABLE* out = newTemp();
  if (out == nullptr) raiseCore(kMsgNoMemory);
  try {
    if (var->flags & VYR_VFLAG_ARRAY) {
      const VYR_ARRAY_DESC* from = var->value.arr;
      // The new array has the source's dimensions, so one index serves both.
      VYR_ARRAY_DESC* arr = newArray(elementSize(type), from->nDims, from->dims);
      if (arr == nullptr) throw std::bad_alloc();
      // Marked as an array only once the array exists, so a failed newArray does not leave the
      // flag set when releaseTemp gets the temporary.
      out->type = static_cast<uint8_t>(type);
      out->flags |= VYR_VFLAG_ARRAY;
      out->value.arr = arr;
      // Each side steps by its own element size: from 2-byte to 8-byte elements, element 3 is read
      // at offset 6 and written at offset 24.
      for (int64_t i = 0; i < arr->count; ++i) {
        writeNumber(type, arr->data + i * arr->eltSize,
                    readNumber(var->type, from->data + i * from->eltSize));
      }
    } else {
      out->type = static_cast<uint8_t>(type);
      // A scalar's value is stored at the start of the value field, so it is handled like a single
      // array element.
      writeNumber(type, reinterpret_cast<char*>(&out->value),
                  readNumber(var->type, reinterpret_cast<const char*>(&var->value)));
    }
  } catch (...) {
    // The temporary must be released before raiseCore, which does not return.
    releaseTemp(out);
    raiseCore(kMsgNoMemory);
  }
  return out;
}

// The result is either var itself or a new temporary, and var is left unchanged; a caller must
// compare the two pointers before deleting the result.
extern "C" VYR_VARIABLE* VYR_VarTypeConvert(VYR_VARIABLE* var, int type) {
  return hostOperation("VYR_VarTypeConvert", [&] { return raisingVarTypeConvert(var, type); });
}

static int32_t raisingLongScalar(VYR_VARIABLE* var) {
  if (var == nullptr) raiseCore(kMsgBadArgument, "null variable");
  if (var->type == VYR_TYP_UNDEF) raiseCore(kMsgUndefined);
  if (var->flags & VYR_VFLAG_STRUCT) raiseCore(kMsgStructNotAllowed);
  if (var->type == VYR_TYP_PTR || var->type == VYR_TYP_OBJREF) raiseCore(kMsgPointerNotAllowed);
  // An array with exactly one element is accepted like a scalar.
  if (elementCount(var) != 1) raiseCore(kMsgScalarRequired);
  // Converts without making a temporary. The value is truncated and then wrapped to 32 bits: 3.7
  // gives 3, the string "12abc" gives 12, and 4294967297 gives 1.
  return static_cast<int32_t>(toInt64(readNumber(var->type, elementAddress(var, 0))));
}

extern "C" int32_t VYR_LongScalar(VYR_VARIABLE* var) {
  return hostOperation("VYR_LongScalar", [&] { return raisingLongScalar(var); });
}
