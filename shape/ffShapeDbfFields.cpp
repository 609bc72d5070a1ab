// ffShapeDbfFields: .dbf field values from a record's own bytes.
#include "ffShapeDbfFields.h"

#include <langinfo.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

// White space as strtod and strtol skip it in every locale glibc has.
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

std::string_view ffShapeDbfFields::fieldText(const char* field, int width) {
  if (width <= 0) return {};
  const void* nul = std::memchr(field, '\0', static_cast<size_t>(width));
  const size_t n =
      nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - field) : width;
  return {field, n};
}

double ffShapeDbfFields::toDouble(std::string_view text, bool dotRadix) {
  const char* const end = text.data() + text.size();
  const char* p = skipSpace(text.data(), end);
  if (p == end) return 0.0;  // blank: no number, 0
  if (!dotRadix) return slowDouble(text);
  // from_chars takes a '-' but no '+'.
  const char* first = *p == '+' ? p + 1 : p;
  const char* mantissa = first < end && *first == '-' && first == p ? first + 1 : first;
  // Only "[+|-]digits[.digits][e[+|-]digits]" and ".digits..." here: a
  // second sign, hexadecimal forms, inf, nan and text without a number go
  // to strtod.
  if (mantissa == end || !(isDigit(*mantissa) || *mantissa == '.')) return slowDouble(text);
  if (*mantissa == '0' && mantissa + 1 < end && (mantissa[1] == 'x' || mantissa[1] == 'X')) {
    return slowDouble(text);
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(first, end, value, std::chars_format::general);
  // Out of range (strtod's overflow and underflow results) or no digits:
  // strtod says what they give.
  if (ec != std::errc{}) return slowDouble(text);
  return value;
}

int32_t ffShapeDbfFields::toInteger(std::string_view text) {
  const char* const end = text.data() + text.size();
  const char* p = skipSpace(text.data(), end);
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
  if (p < end && isDigit(*p)) return slowInteger(text);
  return static_cast<int32_t>(negative ? -value : value);
}

std::string_view ffShapeDbfFields::trimmed(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  return text.substr(b, e - b);
}

bool ffShapeDbfFields::localeUsesDotRadix() {
  const char* radix = nl_langinfo(RADIXCHAR);
  return radix != nullptr && radix[0] == '.' && radix[1] == '\0';
}
