// text_encoding.cpp -- UTF-8 validation and code-page decoding of file text.
#include "text_encoding.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vyrshape {

// Works out which character set a shapefile's text is in and turns that text into UTF-8. A
// statement from a .cpg, a .dbf header or the user becomes a CodePage, its name normalised and,
// unless it is UTF-8, tested against iconv. The charset and strictness of that CodePage then
// configure a TextDecoder, whose conversion tries UTF-8 validation, iconv and Latin-1 in turn. The
// UTF-8 validator serves twice there: it lets good text through untouched and checks what iconv
// produced. Statements found in files degrade to an empty charset when unusable, while a bad user
// option throws.
bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, C0/C1 overlong lead or F5..FF
    }
    // Subtracting is safe from wrap-around because i < n holds here, and it rejects a sequence cut
    // off by the end of the text before any byte past it is read.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82, then 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Two-byte forms need no such test, since a lead of C2 or more already gives at least 0x80. E0
    // 80 80 passes the byte checks but yields 0, so it is refused here.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;                            // surrogate
    if (cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

// Latin-1 values equal their code points, so two output bytes are enough: 0xE9 becomes C3 A9.
void appendLatin1(std::string& out, unsigned char b) {
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}

namespace {

// Drops whitespace at both ends and shrinks each inner run to one space, so " ansi \t1252" becomes
// "ANSI 1252" and the comparisons in the callers need only one spelling. The casts to unsigned
// char matter because isspace and toupper are undefined for negative values.
std::string trimUpper(std::string_view text) {
  std::string t;
  for (char ch : text) {
    if (!std::isspace(static_cast<unsigned char>(ch))) {
      t.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    } else if (!t.empty() && t.back() != ' ') {
      t.push_back(' ');
    }
  }
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// An empty string gives false, so a bare prefix such as "CP" is not taken for a numbered code
// page.
bool allDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Asks iconv itself by opening and closing a descriptor, so the answer depends on the converters
// available where the program runs.
bool charsetKnown(const std::string& name) {
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

// RAII owner of one iconv conversion descriptor.
class Converter {
 public:
  // Opening may fail without throwing; test ok() before handing get() to iconv.
  explicit Converter(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  // A copy would close the same descriptor a second time.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::string codePageToCharset(std::string_view cpgText) {
  std::string t = trimUpper(cpgText);
  if (t.empty()) return "";
  if (t == "UTF-8" || t == "UTF8" || t == "65001" || t == "UTF 8") return "UTF-8";
  std::string candidate = t;
  // "ANSI 1252", "CP 1252", "WINDOWS-1252" -> CP1252; "1252" -> CP1252.
  for (std::string_view prefix : {"ANSI ", "CP ", "CP", "WINDOWS-", "WINDOWS "}) {
    // The rest must be all digits, so a name that merely starts with a prefix stays whole and goes
    // to iconv as written.
    if (t.rfind(prefix, 0) == 0 && allDigits(std::string_view(t).substr(prefix.size()))) {
      candidate = "CP" + t.substr(prefix.size());
      break;
    }
  }
  if (allDigits(t)) {
    // Bare numbers: Windows/DOS code pages, and the ISO 8859 parts written
    // as 8859N or 8859-N by some writers.
    if (t.size() == 5 && t.rfind("8859", 0) == 0) {
      // Five digits leave a one-digit part and six a two-digit one: "88591" gives ISO-8859-1 and
      // "885915" gives ISO-8859-15.
      candidate = "ISO-8859-" + t.substr(4);
    } else if (t.size() == 6 && t.rfind("8859", 0) == 0) {
      candidate = "ISO-8859-" + t.substr(4);
    } else {
      candidate = "CP" + t;
    }
  } else if (t.rfind("8859-", 0) == 0) {
    candidate = "ISO-" + t;
  } else if (t.rfind("ISO8859", 0) == 0 || t.rfind("ISO 8859", 0) == 0) {
    std::string rest = t.substr(7);
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '_' || rest[0] == ' '))
      rest = rest.substr(1);
    candidate = "ISO-8859-" + rest;
  }
  // The rewritten name is tried first, then the normalised text itself, in case iconv knows it
  // only in that form.
  if (charsetKnown(candidate)) return candidate;
  if (charsetKnown(t)) return t;
  return "";
}

std::string readCodePageFile(const std::string& path) {
  std::string base = path;
  const auto dot = base.find_last_of('.');
  const auto slash = base.find_last_of('/');
  // A dot before the last slash belongs to a directory: "maps.v2/roads" has no extension to strip.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = base.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // Other endings stay part of the base name, so "roads.2020" looks for "roads.2020.cpg".
    if (ext == "shp" || ext == "shx" || ext == "dbf") base.erase(dot);
  }
  for (const char* ext : {".cpg", ".CPG"}) {
    std::ifstream in(base + ext, std::ios::binary);
    // The first file that opens decides, even when it is empty; the upper-case name is tried only
    // if the lower-case one cannot be opened.
    if (!in) continue;
    std::ostringstream text;
    // A code page name is short; a large file here is not one.
    char buf[256];
    in.read(buf, sizeof buf);
    text.write(buf, in.gcount());
    return text.str();
  }
  return "";
}

// Plain lookup: the name returned has not been tested against iconv, so callers must do that
// before decoding with it.
std::string languageDriverCharset(int id) {
  // The dBASE language driver ids and the code pages their text is in.
  static constexpr struct {
    int id;
    const char* charset;
  } kDrivers[] = {
      {0x01, "CP437"},
      {0x02, "CP850"},
      {0x03, "CP1252"},
      {0x04, "MACINTOSH"},
      {0x08, "CP865"},
      {0x09, "CP437"},
      {0x0A, "CP850"},
      {0x0B, "CP437"},
      {0x0D, "CP437"},
      {0x0E, "CP850"},
      {0x0F, "CP437"},
      {0x10, "CP850"},
      {0x11, "CP437"},
      {0x12, "CP850"},
      {0x13, "CP932"},
      {0x14, "CP850"},
      {0x15, "CP437"},
      {0x16, "CP850"},
      {0x17, "CP865"},
      {0x18, "CP437"},
      {0x19, "CP437"},
      {0x1A, "CP850"},
      {0x1B, "CP437"},
      {0x1C, "CP863"},
      {0x1D, "CP850"},
      {0x1F, "CP852"},
      {0x22, "CP852"},
      {0x23, "CP852"},
      {0x24, "CP860"},
      {0x25, "CP850"},
      {0x26, "CP866"},
      {0x37, "CP850"},
      {0x40, "CP852"},
      {0x4D, "CP936"},
      {0x4E, "CP949"},
      {0x4F, "CP950"},
      {0x50, "CP874"},
      // "ANSI": the writer's Windows code page, which the file does not say.
      // Shapelib marks every .dbf it creates so; read as Latin-1, as text in
      // a file that states nothing is.
      {0x57, "ISO-8859-1"},
      {0x58, "CP1252"},
      {0x59, "CP1252"},
      {0x64, "CP852"},
      {0x65, "CP866"},
      {0x66, "CP865"},
      {0x67, "CP861"},
      {0x68, "CP895"},
      {0x69, "CP620"},
      {0x6A, "CP737"},
      {0x6B, "CP857"},
      {0x6C, "CP863"},
      {0x78, "CP950"},
      {0x79, "CP949"},
      {0x7A, "CP936"},
      {0x7B, "CP932"},
      {0x7C, "CP874"},
      {0x86, "CP737"},
      {0x87, "CP852"},
      {0x88, "CP857"},
      {0x96, "CP10007"},
      {0x97, "MAC-CENTRALEUROPE"},
      {0x98, "CP10006"},
      {0xC8, "CP1250"},
      {0xC9, "CP1251"},
      {0xCA, "CP1254"},
      {0xCB, "CP1253"},
      {0xCC, "CP1257"},
  };
  for (const auto& d : kDrivers) {
    if (d.id == id) return d.charset;
  }
  return "";
}

std::string CodePage::describe() const {
  constexpr const char* kFallback = "read as UTF-8 where valid, else Latin-1";
  switch (source) {
    case Source::kOption:
      return charset + " (--encoding)";
    case Source::kCpgFile:
      if (charset.empty()) return "unknown (" + file + ": \"" + stated + "\"; " + kFallback + ")";
      return charset + " (" + file + ": \"" + stated + "\")";
    case Source::kLanguageDriver: {
      // Cuts off the five characters of "LDID/", leaving "87" from "LDID/87". It relies on this
      // source being set only for text with that prefix, as codePageFromStatement does; substr
      // throws on anything shorter than five characters.
      const std::string where = "language driver id " + stated.substr(5) + " of " + file;
      if (!charset.empty()) return charset + " (" + where + ")";
      if (!named.empty())
        return named + ", which cannot be decoded here (" + where + "; " + kFallback + ")";
      return "unknown (" + where + "; " + kFallback + ")";
    }
    case Source::kNone:
      break;
  }
  return std::string("not stated (") + kFallback + ")";
}

std::string CodePage::sourceName() const {
  switch (source) {
    case Source::kOption:
      return "--encoding";
    case Source::kCpgFile:
      return ".cpg";
    case Source::kLanguageDriver:
      return "language driver";
    case Source::kNone:
      break;
  }
  return "";
}

// Null, empty or blank text gives a default CodePage with source kNone, and `file` is then not
// recorded.
CodePage codePageFromStatement(const char* stated, bool fromCpgFile, const std::string& file) {
  CodePage page;
  std::string_view text(stated != nullptr ? stated : "");
  text = text.substr(0, text.find_first_of("\r\n"));  // the first line
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  if (text.empty()) return page;
  page.stated = text;
  page.file = file;
  // The prefix counts only when the text did not come from a .cpg; inside a .cpg it is treated as
  // an ordinary code page name.
  if (!fromCpgFile && text.rfind("LDID/", 0) == 0) {
    page.source = CodePage::Source::kLanguageDriver;
    const std::string_view digits = text.substr(5);
    // The limit of three digits keeps std::stoi from overflowing. "LDID/201" looks up 201 and
    // names CP1251.
    if (allDigits(digits) && digits.size() <= 3) {
      page.named = languageDriverCharset(std::stoi(std::string(digits)));
    }
    // `named` is kept even when iconv lacks the charset, so describe() can tell a known but
    // undecodable code page from an unknown one.
    if (!page.named.empty() && charsetKnown(page.named)) page.charset = page.named;
    return page;
  }
  page.source = CodePage::Source::kCpgFile;
  page.charset = page.named = codePageToCharset(text);
  return page;
}

// Only "CP" followed by nothing but digits loses its prefix; names such as "ISO-8859-15" come back
// unchanged.
std::string cpgTextFor(const std::string& charset) {
  if (charset == "MACINTOSH") return "10000";
  if (charset == "MAC-CENTRALEUROPE") return "10029";
  if (charset.rfind("CP", 0) == 0 && allDigits(std::string_view(charset).substr(2))) {
    return charset.substr(2);
  }
  return charset;
}

CodePage codePageFromOption(const std::string& name) {
  CodePage page;
  page.source = CodePage::Source::kOption;
  page.stated = name;
  // Only this normalised copy is searched for the prefix, so "ldid/1" works too, while `stated`
  // keeps the user's spelling.
  const std::string upper = trimUpper(name);
  if (upper.rfind("LDID/", 0) == 0) {
    const std::string digits = upper.substr(5);
    if (allDigits(digits) && digits.size() <= 3)
      page.charset = languageDriverCharset(std::stoi(digits));
  } else {
    page.charset = codePageToCharset(name);
  }
  // This also catches driver ids without a charset and those whose charset iconv lacks, because
  // languageDriverCharset tests neither.
  if (page.charset.empty() || !charsetKnown(page.charset)) {
    throw std::invalid_argument("--encoding: unknown code page '" + name + "'");
  }
  page.named = page.charset;
  return page;
}

TextDecoder::TextDecoder(std::string charset, bool strict)
    : charset_(std::move(charset)), strict_(strict) {}

std::string TextDecoder::toUtf8(std::string_view bytes) const {
  // In strict mode with, say, CP1252, the bytes C3 A9 skip this shortcut and decode to two
  // characters; otherwise they are kept as the single character they form in UTF-8.
  if ((!strict_ || charset_.empty() || charset_ == "UTF-8") && isValidUtf8(bytes)) {
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size() * 2);
  // The text is not valid UTF-8 here, and the whole of it is read as Latin-1, including any
  // sequences that were well formed on their own.
  if (charset_.empty() || charset_ == "UTF-8") {
    for (char ch : bytes) appendLatin1(out, static_cast<unsigned char>(ch));
    return out;
  }
  // A descriptor carries conversion state, so each call opens its own and changes no member;
  // concurrent calls on one decoder share no conversion state.
  Converter conv(charset_);
  if (!conv.ok()) {
    for (char ch : bytes) appendLatin1(out, static_cast<unsigned char>(ch));
    return out;
  }
  // iconv takes a pointer to non-const input, hence the copy.
  std::string in(bytes);
  char* src = in.data();
  size_t srcLeft = in.size();
  char buf[512];
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    // iconv moves src and dst past what it handled even when it stops early, so the output must be
    // appended before the error is dealt with to keep the text in order.
    const size_t rc = iconv(conv.get(), &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (rc == static_cast<size_t>(-1)) {
      // src already stands at the first unconverted character, so the next round repeats and loses
      // nothing.
      if (errno == E2BIG) continue;  // output buffer full: flush and go on
      // A byte the code page cannot decode (or a truncated multi-byte
      // sequence): keep it as Latin-1 and resume after it.
      appendLatin1(out, static_cast<unsigned char>(*src));
      ++src;
      // Skipping one byte per failure guarantees progress, so the loop ends on any input.
      --srcLeft;
      iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);  // reset state
    }
  }
  // Flush any shift state a stateful charset keeps.
  char* dst = buf;
  size_t dstLeft = sizeof buf;
  iconv(conv.get(), nullptr, nullptr, &dst, &dstLeft);
  out.append(buf, static_cast<size_t>(dst - buf));
  // The converter's own output is UTF-8; guard against a charset that maps
  // a byte to something odd by validating once more.
  if (!isValidUtf8(out)) {
    // Starts again from the original bytes and discards all of iconv's output, so the result is
    // not a mix of both readings.
    std::string fallback;
    for (char ch : bytes) appendLatin1(fallback, static_cast<unsigned char>(ch));
    return fallback;
  }
  return out;
}

}  // namespace vyrshape
