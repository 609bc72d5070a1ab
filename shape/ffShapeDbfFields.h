// ffShapeDbfFields.h -- the values of .dbf fields taken from a loaded
// record's own bytes, exactly as Shapelib's typed readers give them, but
// without their copy of each field into the handle's work buffer.
//
// The readers' rules, which these functions keep bit for bit:
//  - a field's text is its bytes up to its width or its first NUL byte;
//  - the double reader gives what atof gives for that text (leading white
//    space, an optional sign, decimal or hexadecimal forms, inf and nan; no
//    number at all gives 0), in the current locale;
//  - the integer reader gives what atoi gives: strtol in base 10, cut to
//    32 bits (3000000000 reads as -1294967296, a value beyond the 64-bit
//    range as -1);
//  - the text reader drops leading and trailing spaces (' ' only: tabs and
//    other bytes stay).
// Common forms (blanks, plain decimals) are converted with std::from_chars;
// anything else goes to the C library's conversion of a NUL-terminated copy,
// so that every input gives what the readers give. Pure functions, callable
// from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace ffShapeDbfFields {

// The longest field Shapelib reads (a width is one byte in the header).
constexpr int kMaxWidth = 255;

// The text of a field of `width` bytes at `field`: up to the first NUL.
std::string_view fieldText(const char* field, int width);

// What the double reader gives for `text`. `dotRadix`: the current locale
// writes decimals with '.' (see localeUsesDotRadix); otherwise every text
// takes the C library's path.
double toDouble(std::string_view text, bool dotRadix);

// What the integer reader gives for `text`.
int32_t toInteger(std::string_view text);

// What the text reader gives for `text` (a part of it; its end is where the
// reader's NUL goes).
std::string_view trimmed(std::string_view text);

// Whether the calling thread's locale has '.' as its decimal point, as the
// "C" locale has: the fast conversion knows no other.
bool localeUsesDotRadix();

}  // namespace ffShapeDbfFields
