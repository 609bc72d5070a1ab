// ffShapeDbfFields: .dbf field values from a record's own bytes.
#include "ffShapeDbfFields.h"

#include <langinfo.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

// White space as strtod and strtol skip it in the "C" locale. A byte that
// another locale may also count as space is neither a digit nor a sign, so
// a text that has one where a number would start goes to the C library.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

// The C library's conversions, on a NUL-terminated copy of the text (as the
// readers convert their work buffer).
struct CText {
  char buf[ffShapeDbfFields::kMaxWidth + 1];
  explicit CText(std::string_view text) {
    const size_t n = text.size() < sizeof buf - 1 ? text.size() : sizeof buf - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
};

double slowDouble(std::string_view text) {
  CText c(text);
  return std::strtod(c.buf, nullptr);
}

int32_t slowInteger(std::string_view text) {
  CText c(text);
  // atoi: the long cut to int (modulo 2^32).
  return static_cast<int32_t>(std::strtol(c.buf, nullptr, 10));
}

}  // namespace

double ffShapeDbfFields::toDouble(std::string_view field, bool dotRadix) {
  const char* const end = field.data() + field.size();
  const char* p = skipSpace(field.data(), end);
  if (p == end) return 0.0;  // blank: no number, 0 (a NUL next goes to strtod)
  if (!dotRadix) return slowDouble(field);
  // from_chars takes a '-' but no '+'.
  const char* first = *p == '+' ? p + 1 : p;
  const char* mantissa = first < end && *first == '-' && first == p ? first + 1 : first;
  // Only "[+|-]digits[.digits][e[+|-]digits]" and ".digits..." here: a
  // second sign, hexadecimal forms, inf, nan and text without a number go
  // to strtod.
  if (mantissa == end || !(isDigit(*mantissa) || *mantissa == '.')) return slowDouble(field);
  if (*mantissa == '0' && mantissa + 1 < end && (mantissa[1] == 'x' || mantissa[1] == 'X')) {
    return slowDouble(field);
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(first, end, value, std::chars_format::general);
  // Out of range (strtod's overflow and underflow results) or no digits:
  // strtod says what they give.
  if (ec != std::errc{}) return slowDouble(field);
  return value;
}

int32_t ffShapeDbfFields::toInteger(std::string_view field) {
  const char* const end = field.data() + field.size();
  const char* p = skipSpace(field.data(), end);
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // Up to 18 digits fit a 64-bit integer exactly; longer runs (leading zeros
  // included) go to strtol, which saturates.
  const char* digits = p;
  int64_t value = 0;
  while (p < end && isDigit(*p) && p - digits < 18) value = value * 10 + (*p++ - '0');
  if (p < end && isDigit(*p)) return slowInteger(field);
  // No digits: 0 for a blank (or NUL-ended) field; anything else, in case
  // the locale reads it as space, to strtol.
  if (p == digits && p < end && *p != '\0') return slowInteger(field);
  return static_cast<int32_t>(negative ? -value : value);
}

std::string_view ffShapeDbfFields::toText(std::string_view field) {
  const void* nul = std::memchr(field.data(), '\0', field.size());
  size_t e = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - field.data())
                            : field.size();
  size_t b = 0;
  while (b < e && field[b] == ' ') ++b;
  while (e > b && field[e - 1] == ' ') --e;
  return field.substr(b, e - b);
}

bool ffShapeDbfFields::localeUsesDotRadix() {
  const char* radix = nl_langinfo(RADIXCHAR);
  return radix != nullptr && radix[0] == '.' && radix[1] == '\0';
}
