// text_encoding.h -- turns the bytes a shapefile holds into valid UTF-8.
//
// Shapefiles carry no reliable statement of their text encoding: the .dbf
// bytes are whatever the writer used. TextDecoder keeps text that already is
// valid UTF-8, decodes other text with the code page named in the file's .cpg
// (when there is one and the C library knows it), and falls back to Latin-1
// byte by byte, so every input byte turns into some character: nothing is
// dropped and decoding never fails.
#pragma once

#include <string>
#include <string_view>

namespace vyrshape {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view s);

// Appends the Latin-1 byte `b` to `out` as UTF-8.
void appendLatin1(std::string& out, unsigned char b);

// Maps the text of a .cpg file ("UTF-8", "1252", "ANSI 1251", "ISO-8859-5",
// "CP1252", ...) to a name the C library's converter accepts. Returns "UTF-8"
// for the Unicode spellings and "" for an empty or unusable text.
std::string codePageToCharset(std::string_view cpgText);

// Reads the .cpg beside a shapefile (`path` may name the .shp, .shx, .dbf or
// the base name without extension). Returns "" when there is none.
std::string readCodePageFile(const std::string& path);

class TextDecoder {
 public:
  // `charset` as codePageToCharset returns it; "" means Latin-1.
  explicit TextDecoder(std::string charset = "");
  TextDecoder(const TextDecoder&) = default;
  TextDecoder& operator=(const TextDecoder&) = default;

  // Valid UTF-8 is returned unchanged; other bytes are decoded with the
  // charset, and any byte the charset cannot decode is taken as Latin-1.
  std::string toUtf8(std::string_view bytes) const;

  const std::string& charset() const { return charset_; }

 private:
  std::string charset_;  // "" or "UTF-8": Latin-1 for non-UTF-8 text
};

}  // namespace vyrshape
