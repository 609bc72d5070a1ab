// text_encoding.cpp -- UTF-8 validation and code-page decoding of file text.
#include "text_encoding.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace vyrshape {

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
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;                            // surrogate
    if (cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

void appendLatin1(std::string& out, unsigned char b) {
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}

namespace {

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

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char ch) { return ch >= '0' && ch <= '9'; });
}

bool charsetKnown(const std::string& name) {
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

// RAII owner of one iconv conversion descriptor.
class Converter {
 public:
  explicit Converter(const std::string& from)
      : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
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
    if (t.rfind(prefix, 0) == 0 && allDigits(std::string_view(t).substr(prefix.size()))) {
      candidate = "CP" + t.substr(prefix.size());
      break;
    }
  }
  if (allDigits(t)) {
    // Bare numbers: Windows/DOS code pages, and the ISO 8859 parts written
    // as 8859N or 8859-N by some writers.
    if (t.size() == 5 && t.rfind("8859", 0) == 0) {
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
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '_' || rest[0] == ' ')) rest = rest.substr(1);
    candidate = "ISO-8859-" + rest;
  }
  if (charsetKnown(candidate)) return candidate;
  if (charsetKnown(t)) return t;
  return "";
}

std::string readCodePageFile(const std::string& path) {
  std::string base = path;
  const auto dot = base.find_last_of('.');
  const auto slash = base.find_last_of('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = base.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (ext == "shp" || ext == "shx" || ext == "dbf") base.erase(dot);
  }
  for (const char* ext : {".cpg", ".CPG"}) {
    std::ifstream in(base + ext, std::ios::binary);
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

TextDecoder::TextDecoder(std::string charset) : charset_(std::move(charset)) {}

std::string TextDecoder::toUtf8(std::string_view bytes) const {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  if (charset_.empty() || charset_ == "UTF-8") {
    for (char ch : bytes) appendLatin1(out, static_cast<unsigned char>(ch));
    return out;
  }
  Converter conv(charset_);
  if (!conv.ok()) {
    for (char ch : bytes) appendLatin1(out, static_cast<unsigned char>(ch));
    return out;
  }
  std::string in(bytes);
  char* src = in.data();
  size_t srcLeft = in.size();
  char buf[512];
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    const size_t rc = iconv(conv.get(), &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;  // output buffer full: flush and go on
      // A byte the code page cannot decode (or a truncated multi-byte
      // sequence): keep it as Latin-1 and resume after it.
      appendLatin1(out, static_cast<unsigned char>(*src));
      ++src;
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
    std::string fallback;
    for (char ch : bytes) appendLatin1(fallback, static_cast<unsigned char>(ch));
    return fallback;
  }
  return out;
}

}  // namespace vyrshape
