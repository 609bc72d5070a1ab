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

// The numbers take a field's bytes whole (`field`, its width long): a NUL
// is part of no number, so a conversion stops there as the readers' does,
// and the field need not be searched for one first.

// What the double reader gives for the field. `dotRadix`: the current
// locale writes decimals with '.' (see localeUsesDotRadix); otherwise every
// field takes the C library's path.
double toDouble(std::string_view field, bool dotRadix);

// What the integer reader gives for the field.
int32_t toInteger(std::string_view field);

// What the text reader gives for the field: its bytes up to the first NUL,
// without leading and trailing spaces.
std::string_view toText(std::string_view field);

// Whether the calling thread's locale has '.' as its decimal point, as the
// "C" locale has: the fast conversion knows no other.
bool localeUsesDotRadix();

}  // namespace ffShapeDbfFields
