// text_encoding.h -- turns the bytes a shapefile holds into valid UTF-8.
//
// A shapefile states the code page of its .dbf text in a .cpg file beside it,
// or else in the language driver id of the .dbf header; many files state
// neither, and some state the wrong one. TextDecoder keeps text that already
// is valid UTF-8 (unless told to trust the code page alone), decodes other
// text with the stated code page (when the C library knows it), and falls
// back to Latin-1 byte by byte, so every input byte turns into some
// character: nothing is dropped and decoding never fails.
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

// The charset of a dBASE language driver id (the byte at offset 29 of a .dbf
// header): "CP437" for 1, "CP1251" for 201, "ISO-8859-1" for 87 (Shapelib's
// own "ANSI" mark), ... "" for 0 (none stated) and for ids without a code
// page.
std::string languageDriverCharset(int id);

// The code page of a file's text, and where it was found.
struct CodePage {
  enum class Source {
    kNone,            // nothing stated: UTF-8 where valid, else Latin-1
    kCpgFile,         // the .cpg beside the file
    kLanguageDriver,  // the language driver id of the .dbf header
    kOption,          // the user's --encoding
  };
  Source source = Source::kNone;
  std::string file;     // the .cpg or .dbf that states it
  std::string stated;   // the .cpg text, "LDID/<id>" or the option's text
  std::string named;    // the charset the statement names ("" when none)
  std::string charset;  // `named` when the converter knows it, else ""
  // Text that is valid UTF-8 is taken as UTF-8 unless the code page came from
  // the user: files often state a code page and hold UTF-8.
  bool strict() const { return source == Source::kOption; }
  // "CP437 (language driver id 1 of roads.dbf)", "UTF-8 (roads.cpg: "UTF-8")",
  // "not stated (UTF-8 where valid, else Latin-1)", ...
  std::string describe() const;
  // "language driver", ".cpg", "--encoding"; "" when nothing is stated.
  std::string sourceName() const;
};

// The code page Shapelib's DBFGetCodePage() reports for an open .dbf (the
// .cpg text, "LDID/<id>", or null when neither is there), found in `file`.
CodePage codePageFromStatement(const char* stated, bool fromCpgFile, const std::string& file);

// The text a .cpg states `charset` with: "UTF-8", "1252" for CP1252 (code
// pages by number, as GIS software writes and reads them), "ISO-8859-15".
std::string cpgTextFor(const std::string& charset);

// The code page the user names with --encoding ("CP437", "437", "UTF-8",
// "ISO-8859-15", "LDID/1", ...). Throws std::invalid_argument for a name that
// no converter knows.
CodePage codePageFromOption(const std::string& name);

class TextDecoder {
 public:
  // `charset` as codePageToCharset returns it; "" means Latin-1. `strict`:
  // every text is decoded with the charset, also text that is valid UTF-8.
  explicit TextDecoder(std::string charset = "", bool strict = false);
  explicit TextDecoder(const CodePage& page) : TextDecoder(page.charset, page.strict()) {}
  TextDecoder(const TextDecoder&) = default;
  TextDecoder& operator=(const TextDecoder&) = default;

  // Valid UTF-8 is returned unchanged (unless strict); other bytes are
  // decoded with the charset, and any byte the charset cannot decode is
  // taken as Latin-1.
  std::string toUtf8(std::string_view bytes) const;

  const std::string& charset() const { return charset_; }

 private:
  std::string charset_;  // "" or "UTF-8": Latin-1 for non-UTF-8 text
  bool strict_ = false;
};

}  // namespace vyrshape
