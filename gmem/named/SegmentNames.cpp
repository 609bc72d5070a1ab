// SegmentNames.cpp -- printed names and their way back (see SegmentNames.h).
#include "SegmentNames.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "ShmName.h"

namespace vyr::named {
namespace {

// Gives the length, 2 to 4, of the multi-byte character starting at i, or 0 when the lead byte
// cannot start one, the text ends too early or a following byte is not of the form 10xxxxxx. The
// bytes C3 A9 give 2; C3 at the end of the text gives 0.
std::size_t Utf8Length(const std::string& s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // Bytes from 0xF5 up fell into the three-byte case above, so they are refused here; the length
  // test keeps the loop inside the string.
  if (c >= 0xF5 || n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string Escape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // On 0 only this one byte is escaped below, and the scan resumes at the byte after it.
      if (std::size_t n = Utf8Length(s, i)) {
        out.append(s, i, n);
        i += n;
        continue;
      }
    }
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

std::optional<std::string> Unescape(const std::string& s) {
  if (s.find('\\') == std::string::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[++i];
    if (e == '\\')
      out += '\\';
    else if (e == 'n')
      out += '\n';
    else if (e == 't')
      out += '\t';
    else if (e == 'x' && i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2])) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool UnderPrefix(const std::string& entry) {
  return entry.rfind(vyr::ipc::kReadablePrefix, 0) == 0 ||
         entry.rfind(vyr::ipc::kHashedPrefix, 0) == 0;
}

std::string ListedName(const std::string& entry) {
  if (auto name = vyr::ipc::DecodeObjectName(entry)) return Escape(*name);
  const std::string hash = entry.substr(vyr::ipc::kHashedPrefix.size());
  // A hash with lower-case digits is printed as a path instead, because ResolveObject upper-cases
  // what follows "#" and would look for a different object.
  if (entry.rfind(vyr::ipc::kHashedPrefix, 0) == 0 && hash.size() == 64 &&
      std::all_of(hash.begin(), hash.end(), [](char c) {
        return IsHexDigit(c) && !std::islower(static_cast<unsigned char>(c));
      }))
    return "#" + hash;
  return Escape(kShmDir + entry);
}

std::string ResolveObject(const std::string& name) {
  std::optional<struct stat> found;
  return ResolveObject(name, found);
}

std::string ResolveObject(const std::string& name, std::optional<struct stat>& found) {
  std::vector<std::string> candidates{vyr::ipc::ShmObjectName(name)};
  const std::optional<std::string> plain = Unescape(name);
  // Later forms are tested on the unescaped text, since ListedName escapes paths too.
  const std::string& text = plain ? *plain : name;
  if (plain) candidates.push_back(vyr::ipc::ShmObjectName(*plain));
  // "#" and 64 hex digits make 65 characters.
  if (text.size() == 65 && text[0] == '#' &&
      std::all_of(text.begin() + 1, text.end(), IsHexDigit)) {
    std::string hash = text.substr(1);
    for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    candidates.push_back("/" + std::string(vyr::ipc::kHashedPrefix) + hash);
  }
  // Refusing a further slash keeps the lookup to direct entries of the directory.
  if (text.rfind(kShmDir, 0) == 0 && text.find('/', kShmDir.size()) == std::string::npos &&
      UnderPrefix(text.substr(kShmDir.size())))
    candidates.push_back("/" + text.substr(kShmDir.size()));
  for (const auto& c : candidates) {
    struct stat st {};
    // With lstat a symbolic link counts as found itself, even when its target is missing.
    if (::lstat((kShmDir + c.substr(1)).c_str(), &st) == 0) {
      found = st;
      return c;
    }
  }
  found.reset();
  return candidates.front();
}

}  // namespace vyr::named
