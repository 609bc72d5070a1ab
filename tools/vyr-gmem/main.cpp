// vyr-gmem -- a person's and a script's way into global memory segments.
//
// One process per call. Other processes may create, write, read and remove
// segments at the same moment, and files that are not segments may lie under
// the same name prefix, so:
//  - `read` and `list` only look: they open a segment's shared-memory object
//    read-only, check its header, and decode it with the library's own slot
//    reader on a private mapping, so nothing they do can create, stamp,
//    change or remove anything.
//  - `write` maps through the library (which creates the segment when none
//    is there), but only after the same look has shown that the name holds
//    no foreign file and that the value fits; it never destroys a segment
//    except on --resize.
//  - `destroy` removes a segment, and a file that is not one only with
//    --force.
// Failures print a message on standard error and exit with status 1.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MemVar.h"
#include "ShmName.h"
#include "gmem.h"
#include "vyr_gmem.h"

namespace {

// A failure with its message for standard error.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void LibraryFailure(const std::string& what = {}) {
  std::string text = VYR_GMEM_GetLastError();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  throw ToolError(what.empty() ? text : what + ": " + text);
}

// New segments get at least this many data bytes, so that a later, larger
// value of the same variable usually still fits.
constexpr std::uint64_t kMinimumNewSize = 4096;

// A header without the magic may belong to a segment whose creator is about
// to stamp it; after this long without a change it counts as abandoned.
constexpr auto kCreationGrace = std::chrono::seconds(2);

constexpr const char* kInterrupted =
    "Last global memory write did not complete (the writer stopped during the write)";

// Initialises the library on entry and releases it (unmapping, never
// destroying, every segment still mapped) on exit.
class Session {
 public:
  explicit Session(const std::string& clientDir) {
    VYR_GMEM_INIT_DATA init{};
    if (!clientDir.empty()) {
      init.flags = VYR_GMEM_INIT_PATH;
      init.path = clientDir.c_str();
    }
    if (VYR_GMEM_Initialize(&init) != 0) LibraryFailure();
  }
  ~Session() { VYR_GMEM_Release(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A private copy-on-write mapping of a whole object: it shows the object's
// bytes, and nothing written through it reaches the object.
class PrivateMapping {
 public:
  PrivateMapping() = default;
  PrivateMapping(int fd, std::uint64_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE, fd, 0);
    if (p != MAP_FAILED) address_ = p;
  }
  ~PrivateMapping() {
    if (address_) ::munmap(address_, size_);
  }
  PrivateMapping(PrivateMapping&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)), size_(other.size_) {}
  PrivateMapping& operator=(PrivateMapping&& other) noexcept {
    std::swap(address_, other.address_);
    std::swap(size_, other.size_);
    return *this;
  }
  void* get() const { return address_; }

 private:
  void* address_ = nullptr;
  std::uint64_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Looking at a segment without touching it

enum class Kind { kAbsent, kSegment, kBeingWritten, kForeign };

struct Look {
  Kind kind = Kind::kAbsent;
  std::string object;          // shared-memory object name, with its slash
  std::uint64_t fileSize = 0;  // size of the object
  std::string why;             // for kForeign: what is wrong with it
  GMemSlotHeader header{};     // for kSegment: the header as read
  PrivateMapping mapping;      // for kSegment: the whole object
  std::unique_ptr<CMemVar> slot;  // for kSegment: the library's reader on the mapping
  VYR_GMEM_ERROR_STATE state{};   // for kSegment: its first read
  VYR_VARIABLE* record = nullptr;

  std::uint64_t Capacity() const { return fileSize - GMEM_SEGMENT_OVERHEAD; }
  int WriteStatus() const { return static_cast<int>(header.writeStatus); }
  bool Hidden() const { return header.attributes & 1; }
  bool LockProtect() const { return (header.attributes >> 1) & 1; }
};

bool Young(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto age = std::chrono::seconds(now.tv_sec - st.st_ctim.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - st.st_ctim.tv_nsec);
  return age < kCreationGrace;
}

// Opens `object` read-only and classifies it. A segment is decoded by the
// library's slot reader, whose checks of the header decide whether it is
// usable; a header it calls damaged makes the file foreign.
Look Inspect(const std::string& object) {
  Look look;
  look.object = object;
  Fd fd(::shm_open(object.c_str(), O_RDONLY, 0));
  if (fd.get() < 0) {
    if (errno == ENOENT) return look;
    look.kind = Kind::kForeign;
    look.why = std::string("cannot be opened: ") + std::strerror(errno);
    return look;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    look.kind = Kind::kForeign;
    look.why = "not a regular file";
    return look;
  }
  look.fileSize = static_cast<std::uint64_t>(st.st_size);
  // A creator sizes its new object and then stamps the header; until then the
  // object is empty or its header all zeros.
  unsigned char raw[GMEM_SLOT_HEADER_SIZE] = {};
  ssize_t got = 0;
  if (look.fileSize >= GMEM_SEGMENT_OVERHEAD) got = ::pread(fd.get(), raw, sizeof raw, 0);
  const bool blank = look.fileSize == 0 ||
                     (got == static_cast<ssize_t>(sizeof raw) &&
                      std::all_of(std::begin(raw), std::end(raw), [](unsigned char c) { return c == 0; }));
  if (blank) {
    look.kind = Young(st) ? Kind::kBeingWritten : Kind::kForeign;
    look.why = look.fileSize == 0 ? "empty" : "no header";
    return look;
  }
  look.kind = Kind::kForeign;
  if (look.fileSize < GMEM_SEGMENT_OVERHEAD) {
    look.why = "too small";
    return look;
  }
  if (got != static_cast<ssize_t>(sizeof raw)) {
    look.why = "cannot be read";
    return look;
  }
  std::memcpy(&look.header, raw, sizeof raw);
  if ((look.header.control & 0x0FFF) != GMEM_SLOT_MAGIC) {
    look.why = "no segment header";
    return look;
  }
  look.mapping = PrivateMapping(fd.get(), look.fileSize);
  if (!look.mapping.get()) {
    look.why = std::string("cannot be mapped: ") + std::strerror(errno);
    return look;
  }
  look.slot = std::make_unique<CMemVar>();
  if (!look.slot->Initialize(look.mapping.get(), look.fileSize)) {
    look.why = look.slot->GetErrorText();
    return look;
  }
  // A read that overlaps a write in another process can see a header half
  // old, half new; only a header that stays damaged makes the file foreign.
  auto damaged = [&] {
    look.record = look.slot->ReadVar(1, &look.state);
    std::memcpy(&look.header, look.mapping.get(), sizeof look.header);
    return look.state.status == GMEM_ERR_INVALID_DATA &&
           look.header.writeStatus != GMEM_ERR_INVALID_DATA;
  };
  for (int attempt = 0; damaged(); ++attempt) {
    if (attempt == 4) {
      look.why = std::string("damaged header: ") + look.slot->GetErrorText();
      return look;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  look.kind = Kind::kSegment;
  return look;
}

// Looks again while the object is still being created, for up to `wait`.
Look InspectSettled(const std::string& object, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  Look look = Inspect(object);
  while (look.kind == Kind::kBeingWritten && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    look = Inspect(object);
  }
  return look;
}

// ---------------------------------------------------------------------------
// Names as printed and as accepted back

std::size_t Utf8Length(const std::string& s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (c >= 0xF5 || n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// One line, valid UTF-8: a backslash becomes \\, a control byte or a byte
// that is not part of a UTF-8 character \n, \t or \xHH.
std::string Escape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (std::size_t n = Utf8Length(s, i)) {
        out.append(s, i, n);
        i += n;
        continue;
      }
    }
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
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

// The reverse of Escape; nullopt when the text holds no valid escape.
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
    if (e == '\\') out += '\\';
    else if (e == 'n') out += '\n';
    else if (e == 't') out += '\t';
    else if (e == 'x' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

const std::string kShmDir = "/dev/shm/";

bool UnderPrefix(const std::string& entry) {
  return entry.rfind(vyr::ipc::kReadablePrefix, 0) == 0 || entry.rfind(vyr::ipc::kHashedPrefix, 0) == 0;
}

// The name `list` prints for a directory entry under the prefix: the
// segment's name, "#" and the hash of a long name, or, for a file this
// mapping does not produce, its path.
std::string ListedName(const std::string& entry) {
  if (auto name = vyr::ipc::DecodeObjectName(entry)) return Escape(*name);
  const std::string hash = entry.substr(vyr::ipc::kHashedPrefix.size());
  if (entry.rfind(vyr::ipc::kHashedPrefix, 0) == 0 && hash.size() == 64 &&
      std::all_of(hash.begin(), hash.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(static_cast<unsigned char>(c)); }))
    return "#" + hash;
  return Escape(kShmDir + entry);
}

// The object a name given to read or destroy stands for: the name itself;
// else, as list prints names, its unescaped form, "#<hash>" or a path.
std::string ResolveObject(const std::string& name) {
  std::vector<std::string> candidates{vyr::ipc::ShmObjectName(name)};
  const std::optional<std::string> plain = Unescape(name);
  const std::string& text = plain ? *plain : name;
  if (plain) candidates.push_back(vyr::ipc::ShmObjectName(*plain));
  if (text.size() == 65 && text[0] == '#' &&
      std::all_of(text.begin() + 1, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    std::string hash = text.substr(1);
    for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    candidates.push_back("/" + std::string(vyr::ipc::kHashedPrefix) + hash);
  }
  if (text.rfind(kShmDir, 0) == 0 && text.find('/', kShmDir.size()) == std::string::npos &&
      UnderPrefix(text.substr(kShmDir.size())))
    candidates.push_back("/" + text.substr(kShmDir.size()));
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat((kShmDir + c.substr(1)).c_str(), &st) == 0) return c;
  }
  return candidates.front();
}

[[noreturn]] void Unknown(const std::string& name) {
  throw ToolError("Unknown global memory segment '" + name + "'.");
}

[[noreturn]] void NotUsable(const std::string& name, const Look& look, const std::string& hint) {
  if (look.kind == Kind::kBeingWritten)
    throw ToolError("Global memory segment '" + name +
                    "' is being written (another process has created it and not yet set it up)" + hint);
  throw ToolError("'" + name + "' is not a global memory segment (" + look.why + ")" + hint);
}

// ---------------------------------------------------------------------------
// Types and values

int ParseType(const std::string& text) {
  int code = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (code < 0 || code > VYR_MAX_TYPE) throw ToolError("Unknown type code " + text + ".");
    return code;
  }
  std::string upper;
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.rfind("VYR_TYP_", 0) != 0) upper = "VYR_TYP_" + upper;
  for (int t = 0; t <= VYR_MAX_TYPE; ++t)
    if (upper == VYRTypeToString(t)) return t;
  throw ToolError("Unknown type '" + text + "'.");
}

// The short spelling of a type ("LONG" for VYR_TYP_LONG).
std::string ShortType(int type) {
  std::string name = VYRTypeToString(type);
  return name.rfind("VYR_TYP_", 0) == 0 ? name.substr(8) : std::to_string(type);
}

enum class Parsed { kOk, kNotNumber, kOutOfRange };

template <typename T>
Parsed ParseInteger(const std::string& text, T& out) {
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, out);
  if (ec == std::errc() && end == last && !text.empty()) return Parsed::kOk;
  if (ec == std::errc::result_out_of_range && end == last) return Parsed::kOutOfRange;
  // A negative number for an unsigned type is a number out of range.
  std::int64_t s;
  auto [e2, ec2] = std::from_chars(text.data(), last, s);
  if (std::is_unsigned_v<T> && e2 == last && !text.empty() &&
      (ec2 == std::errc() || ec2 == std::errc::result_out_of_range))
    return Parsed::kOutOfRange;
  return Parsed::kNotNumber;
}

// strtod's or strtof's full range: overflow is out of range, and so is a
// non-zero number that underflows to zero; subnormal results, inf and nan
// (when written so) are accepted.
template <typename T>
Parsed ParseReal(const std::string& text, T& out) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return Parsed::kNotNumber;
  char* end = nullptr;
  errno = 0;
  if constexpr (std::is_same_v<T, float>) out = std::strtof(text.c_str(), &end);
  else out = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return Parsed::kNotNumber;
  if (errno == ERANGE && (std::isinf(out) || out == 0)) return Parsed::kOutOfRange;
  return Parsed::kOk;
}

bool IsNumber(const std::string& text) {
  double d;
  return ParseReal(text, d) != Parsed::kNotNumber;
}

// Without --type: integers become long (long64 when one needs 64 bits),
// other numbers double, anything else string.
int InferType(const std::vector<std::string>& values) {
  bool allInt = true, allNumber = true, needs64 = false;
  for (const auto& v : values) {
    std::int64_t i;
    if (ParseInteger(v, i) == Parsed::kOk) {
      if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
        needs64 = true;
    } else {
      allInt = false;
      if (!IsNumber(v)) allNumber = false;
    }
  }
  if (allInt) return needs64 ? VYR_TYP_LONG64 : VYR_TYP_LONG;
  return allNumber ? VYR_TYP_DOUBLE : VYR_TYP_STRING;
}

template <typename T>
void AppendRaw(std::vector<unsigned char>& bytes, T value) {
  const auto* p = reinterpret_cast<const unsigned char*>(&value);
  bytes.insert(bytes.end(), p, p + sizeof value);
}

void Check(Parsed p, const std::string& v, const char* type) {
  if (p == Parsed::kOutOfRange) throw ToolError("value " + v + " is out of range for " + type);
  if (p == Parsed::kNotNumber) throw ToolError("'" + v + "' is not a valid " + type + " value.");
}

template <typename T>
T Integer(const std::string& v, const char* type, T lo = std::numeric_limits<T>::min(),
          T hi = std::numeric_limits<T>::max()) {
  T out{};
  Parsed p = ParseInteger(v, out);
  if (p == Parsed::kOk && (out < lo || out > hi)) p = Parsed::kOutOfRange;
  Check(p, v, type);
  return out;
}

template <typename T>
T Real(const std::string& v, const char* type) {
  T out{};
  Check(ParseReal(v, out), v, type);
  return out;
}

template <typename T>
std::pair<T, T> Complex(std::string v, const char* type) {
  const std::string given = v;
  if (v.size() >= 2 && v.front() == '(' && v.back() == ')') v = v.substr(1, v.size() - 2);
  auto comma = v.find(',');
  T re{}, im{};
  Parsed p = ParseReal(v.substr(0, comma), re);
  if (p == Parsed::kOk && comma != std::string::npos) p = ParseReal(v.substr(comma + 1), im);
  if (p == Parsed::kNotNumber) throw ToolError("'" + given + "' is not a complex value (write RE,IM).");
  Check(p, given, type);
  return {re, im};
}

// Appends one element of a numeric type in its host representation.
void AppendValue(std::vector<unsigned char>& bytes, int type, const std::string& v) {
  switch (type) {
    case VYR_TYP_BYTE: AppendRaw(bytes, Integer<std::uint8_t>(v, "byte")); break;
    case VYR_TYP_INT: AppendRaw(bytes, Integer<std::int16_t>(v, "int")); break;
    case VYR_TYP_UINT: AppendRaw(bytes, Integer<std::uint16_t>(v, "uint")); break;
    case VYR_TYP_LONG: AppendRaw(bytes, Integer<std::int32_t>(v, "long")); break;
    case VYR_TYP_ULONG: AppendRaw(bytes, Integer<std::uint32_t>(v, "ulong")); break;
    case VYR_TYP_LONG64: AppendRaw(bytes, Integer<std::int64_t>(v, "long64")); break;
    case VYR_TYP_ULONG64: AppendRaw(bytes, Integer<std::uint64_t>(v, "ulong64")); break;
    case VYR_TYP_FLOAT: AppendRaw(bytes, Real<float>(v, "float")); break;
    case VYR_TYP_DOUBLE: AppendRaw(bytes, Real<double>(v, "double")); break;
    case VYR_TYP_COMPLEX: {
      auto [re, im] = Complex<float>(v, "complex");
      AppendRaw(bytes, re);
      AppendRaw(bytes, im);
      break;
    }
    case VYR_TYP_DCOMPLEX: {
      auto [re, im] = Complex<double>(v, "dcomplex");
      AppendRaw(bytes, re);
      AppendRaw(bytes, im);
      break;
    }
    default: throw ToolError("Values of type " + std::string(VYRTypeToString(type)) + " cannot be written from the command line.");
  }
}

std::vector<std::int64_t> ParseDims(const std::string& text) {
  std::vector<std::int64_t> dims;
  if (text.empty()) return dims;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::int64_t d;
    if (ParseInteger(part, d) != Parsed::kOk || d < 1)
      throw ToolError("--dims wants positive sizes D1,D2,...: '" + text + "'.");
    dims.push_back(d);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return dims;
}

// The variable a write stores, with everything it points to.
struct BuiltVariable {
  VYR_VARIABLE var{};
  GMemArrayDesc desc{};
  std::vector<unsigned char> data;
  std::vector<std::string> texts;
  std::vector<VYR_STRING_DESC> strings;
  std::uint64_t needed = 0;  // data bytes the slot needs
};

void Build(BuiltVariable& b, int type, const std::vector<std::string>& values,
           const std::vector<std::int64_t>& dims) {
  // Structures, pointers and object references have no text form a shell
  // could give; they are refused before any segment exists.
  if (type == VYR_TYP_STRUCT || type == VYR_TYP_PTR || type == VYR_TYP_OBJREF)
    throw ToolError("Values of type " + std::string(VYRTypeToString(type)) + " cannot be written from the command line.");
  b.var.type = static_cast<std::uint8_t>(type);
  if (type == VYR_TYP_UNDEF) {
    if (!values.empty()) throw ToolError("An undefined variable takes no VALUE.");
    return;
  }
  if (values.empty()) throw ToolError("write needs at least one VALUE.");
  const bool array = !dims.empty() || values.size() > 1;
  if (type == VYR_TYP_STRING) {
    b.texts = values;
    for (auto& t : b.texts) {
      if (t.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw ToolError("A string value is too long.");
      VYR_STRING_DESC s{};
      s.length = static_cast<std::int32_t>(t.size());
      s.text = t.data();
      b.strings.push_back(s);
      b.needed += t.size() + 1;
    }
    if (array) b.needed += 16 * b.strings.size();
  } else {
    for (const auto& v : values) AppendValue(b.data, type, v);
    b.needed = array ? b.data.size() : 0;
  }
  if (!array) {
    if (type == VYR_TYP_STRING) b.var.value.str = b.strings[0];
    else std::memcpy(b.var.value.bytes, b.data.data(), std::min<std::size_t>(b.data.size(), 16));
    return;
  }
  std::vector<std::int64_t> shape = dims.empty() ? std::vector<std::int64_t>{std::int64_t(values.size())} : dims;
  if (shape.size() > GMEM_MAX_DIMS) throw ToolError("At most 64 dimensions can be stored.");
  std::int64_t product = 1;
  for (auto d : shape) {
    if (d < 1) throw ToolError("Dimensions must be positive.");
    if (__builtin_mul_overflow(product, d, &product)) throw ToolError("Dimensions overflow.");
  }
  if (product != static_cast<std::int64_t>(values.size()))
    throw ToolError("--dims describe " + std::to_string(product) + " elements but " +
                    std::to_string(values.size()) + " values were given.");
  b.var.flags = VYR_VFLAG_ARRAY;
  VYR_ARRAY_DESC& d = b.desc.desc;
  d.eltSize = type == VYR_TYP_STRING ? 16 : VyrTypeSize(type);
  d.count = product;
  d.byteSize = d.eltSize * product;
  d.data = type == VYR_TYP_STRING ? reinterpret_cast<char*>(b.strings.data())
                                  : reinterpret_cast<char*>(b.data.data());
  d.nDims = static_cast<std::uint8_t>(shape.size());
  auto* out = reinterpret_cast<VYR_MEMINT*>(reinterpret_cast<char*>(&b.desc) + offsetof(VYR_ARRAY_DESC, dims));
  for (std::size_t i = 0; i < shape.size(); ++i) out[i] = shape[i];
  b.var.value.arr = &d;
}

// ---------------------------------------------------------------------------
// Output

template <typename T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// JSON has no infinities or NaN: they are written as "inf", "-inf", "nan".
nlohmann::ordered_json JsonReal(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return d;
}

nlohmann::ordered_json JsonReal(float f) {
  if (!std::isfinite(f)) return JsonReal(static_cast<double>(f));
  return f;
}

nlohmann::ordered_json ElementJson(int type, const char* p) {
  switch (type) {
    case VYR_TYP_BYTE: return Load<std::uint8_t>(p);
    case VYR_TYP_INT: return Load<std::int16_t>(p);
    case VYR_TYP_UINT: return Load<std::uint16_t>(p);
    case VYR_TYP_LONG: return Load<std::int32_t>(p);
    case VYR_TYP_ULONG:
    case VYR_TYP_OBJREF: return Load<std::uint32_t>(p);
    case VYR_TYP_LONG64: return Load<std::int64_t>(p);
    case VYR_TYP_ULONG64: return Load<std::uint64_t>(p);
    case VYR_TYP_FLOAT: return JsonReal(Load<float>(p));
    case VYR_TYP_DOUBLE: return JsonReal(Load<double>(p));
    case VYR_TYP_COMPLEX: return {JsonReal(Load<float>(p)), JsonReal(Load<float>(p + 4))};
    case VYR_TYP_DCOMPLEX: return {JsonReal(Load<double>(p)), JsonReal(Load<double>(p + 8))};
    case VYR_TYP_STRING: {
      auto s = Load<VYR_STRING_DESC>(p);
      return s.length > 0 && s.text ? std::string(s.text, static_cast<std::size_t>(s.length))
                                    : std::string();
    }
    default: return nullptr;
  }
}

std::string ElementText(int type, const char* p) {
  auto j = ElementJson(type, p);
  if (type == VYR_TYP_STRING) return j.get<std::string>();
  if (j.is_null()) return "<Undefined>";
  auto text = [](const nlohmann::ordered_json& x) { return x.is_string() ? x.get<std::string>() : x.dump(); };
  if (j.is_array()) return "(" + text(j[0]) + "," + text(j[1]) + ")";
  return text(j);
}

void PrintVariable(const VYR_VARIABLE& v, const VYR_GMEM_ERROR_STATE& state, bool json) {
  const int type = v.type;
  const bool array = (v.flags & VYR_VFLAG_ARRAY) && v.value.arr;
  nlohmann::ordered_json out;
  out["status"] = state.status;
  out["type"] = type;
  out["type_name"] = VYRTypeToString(type);
  out["dims"] = nlohmann::ordered_json::array();
  std::vector<std::string> lines;
  if (array) {
    const VYR_ARRAY_DESC* d = v.value.arr;
    const auto* dims = reinterpret_cast<const VYR_MEMINT*>(reinterpret_cast<const char*>(d) +
                                                           offsetof(VYR_ARRAY_DESC, dims));
    for (int i = 0; i < d->nDims; ++i) out["dims"].push_back(dims[i]);
    auto values = nlohmann::ordered_json::array();
    for (VYR_MEMINT i = 0; i < d->count; ++i) {
      const char* p = d->data + i * d->eltSize;
      if (json) values.push_back(ElementJson(type, p)); else lines.push_back(ElementText(type, p));
    }
    out["value"] = std::move(values);
  } else {
    const char* p = reinterpret_cast<const char*>(&v.value);
    if (json) out["value"] = ElementJson(type, p); else lines.push_back(ElementText(type, p));
  }
  if (json) {
    std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  } else {
    for (const auto& l : lines) std::cout << l << "\n";
  }
}

// ---------------------------------------------------------------------------
// Commands

struct Options {
  std::string clientDir;
  std::string name;
  std::uint64_t size = 0;
  std::string type;
  std::string dims;
  std::vector<std::string> values;
  bool hidden = false, lockProtect = false, noCopy = false, json = false, detail = false;
  bool resize = false, force = false;
};

// Writes b into the segment: maps it through the library at `size` data
// bytes (creating it when it is not there), writes, unmaps.
void WriteThroughLibrary(const Options& o, BuiltVariable& b, std::uint64_t size, bool lockProtect,
                         bool hidden) {
  Session session(o.clientDir);
  if (VYR_GMEM_MapSegment(o.name.c_str(), size, lockProtect, hidden) != 0) LibraryFailure();
  VYR_GMEM_ERROR_STATE state{};
  int rc = VYR_GMEM_WriteVar(o.name.c_str(), &b.var, 0, 0, &state);
  std::string error = rc != 0 ? VYR_GMEM_GetLastError() : "";
  if (VYR_GMEM_UnmapSegment(o.name.c_str(), 0) != 0 && rc == 0) LibraryFailure();
  if (rc != 0) throw ToolError(error);
}

int CmdWrite(const Options& o) {
  int type = o.type.empty() ? InferType(o.values) : ParseType(o.type);
  BuiltVariable b;
  Build(b, type, o.values, ParseDims(o.dims));
  // A string scalar takes its text and a NUL; other scalars live in the header.
  const std::uint64_t needed = b.needed;
  if (o.size && o.size < needed)
    throw ToolError("--size " + std::to_string(o.size) + " is too small: the value needs " +
                    std::to_string(needed) + " data bytes.");
  // The default size of a new (or re-created) segment leaves room to grow.
  const std::uint64_t fresh = o.size ? o.size : std::max(needed, kMinimumNewSize);

  const std::string object = vyr::ipc::ShmObjectName(o.name);
  Look look = InspectSettled(object, std::chrono::milliseconds(2000));
  if (look.kind == Kind::kForeign || look.kind == Kind::kBeingWritten)
    NotUsable(o.name, look, "; nothing was written (destroy --force removes it).");
  if (look.kind == Kind::kAbsent) {
    WriteThroughLibrary(o, b, fresh, o.lockProtect, o.hidden);
    return 0;
  }
  if (needed <= look.Capacity()) {
    WriteThroughLibrary(o, b, look.Capacity(), o.lockProtect, o.hidden);
    return 0;
  }
  if (!o.resize)
    throw ToolError("Global memory segment '" + o.name + "' holds at most " +
                    std::to_string(look.Capacity()) + " data bytes and the value needs " +
                    std::to_string(needed) +
                    "; nothing was written. Write with --resize to re-create it large enough.");
  // Re-created under the same name, keeping its settings; a process that
  // still maps the old object keeps seeing that one.
  const bool hidden = o.hidden || look.Hidden(), lock = o.lockProtect || look.LockProtect();
  if (::shm_unlink(object.c_str()) != 0 && errno != ENOENT)
    throw ToolError("Cannot remove global memory segment '" + o.name + "': " + std::strerror(errno));
  WriteThroughLibrary(o, b, fresh, lock, hidden);
  std::cerr << "vyr-gmem: re-created '" << o.name << "' with " << fresh
            << " data bytes; processes that still map the old segment keep seeing the old one.\n";
  return 0;
}

int CmdRead(const Options& o) {
  Look look = InspectSettled(ResolveObject(o.name), std::chrono::milliseconds(500));
  if (look.kind == Kind::kAbsent) Unknown(o.name);
  if (look.kind != Kind::kSegment) NotUsable(o.name, look, ".");
  // A write under way in another process ends soon; one that stays marked
  // as under way was interrupted.
  VYR_GMEM_ERROR_STATE state{};
  VYR_VARIABLE* record = look.slot->ReadVar(o.noCopy, &state);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!record && state.status == GMEM_FAILURE && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    record = look.slot->ReadVar(o.noCopy, &state);
  }
  if (!record && state.status == GMEM_FAILURE) throw ToolError(kInterrupted);
  if (!record) throw ToolError(look.slot->GetErrorText());
  look.record = record;
  look.state = state;
  PrintVariable(*look.record, look.state, o.json);
  if (look.state.status != 0) throw ToolError(look.slot->GetErrorText());
  return 0;
}

// One line of the listing. Fields that do not apply are empty (printed "-",
// null in JSON).
struct Row {
  std::string name, type, dims, bytes, status;
  std::string used, mapped, hidden, lock, mark;
  std::vector<std::int64_t> dimList;
  bool scalar = false;
};

Row Describe(const std::string& name, const Look& look) {
  Row r;
  r.name = name;
  r.mapped = std::to_string(look.fileSize);
  if (look.kind == Kind::kBeingWritten) {
    r.status = "(being written)";
    return r;
  }
  if (look.kind != Kind::kSegment) {
    r.status = "(not a global memory segment)";
    return r;
  }
  const GMemSlotHeader& h = look.header;
  r.bytes = std::to_string(look.Capacity());
  r.hidden = look.Hidden() ? "yes" : "no";
  r.lock = look.LockProtect() ? std::string(h.lockName, strnlen(h.lockName, sizeof h.lockName)) : "";
  r.mark = std::to_string(h.control >> 12);
  const int s = look.WriteStatus();
  if (s == GMEM_SUCCESS && look.state.status != 0) {
    r.status = std::string("unreadable: ") + look.slot->GetErrorText();
  } else if (s == GMEM_SUCCESS) {
    r.status = "ok";
    r.type = ShortType(static_cast<int>(h.type));
    // The reader has checked the dimensions of every stored array.
    r.scalar = h.type == VYR_TYP_UNDEF || h.nDims <= 0 || h.nDims > GMEM_MAX_DIMS;
    if (r.scalar) {
      r.dims = "scalar";
      std::int64_t length = 0;
      std::memcpy(&length, h.value, sizeof length);
      r.used = std::to_string(h.type == VYR_TYP_STRING ? length + 1 : 0);
    } else {
      for (std::int64_t i = 0; i < h.nDims; ++i) {
        r.dimList.push_back(h.dims[i]);
        r.dims += (i ? "," : "") + std::to_string(h.dims[i]);
      }
      r.used = std::to_string(h.dataSize);
    }
  } else if (s == GMEM_FAILURE) {
    r.status = "write under way or interrupted";
  } else {
    r.status = std::string("write failed: ") + GMemStatusToString(s);
    if (s == GMEM_ERR_UNSUPPORTED_TYPE) r.type = ShortType(static_cast<int>(h.type));
    if (s == GMEM_ERR_TOO_BIG) {
      std::uint64_t need = 0;
      std::memcpy(&need, h.value, sizeof need);
      r.status += " (needs " + std::to_string(need) + " bytes)";
    }
  }
  return r;
}

int CmdList(const Options& o) {
  std::vector<std::string> entries;
  if (DIR* dir = ::opendir(kShmDir.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (UnderPrefix(e->d_name)) entries.push_back(e->d_name);
    ::closedir(dir);
  }
  std::vector<Row> rows;
  for (const auto& entry : entries) {
    Look look = Inspect("/" + entry);
    if (look.kind == Kind::kAbsent) continue;  // removed since the directory was read
    if (look.kind == Kind::kSegment && look.Hidden() && !o.detail) continue;
    rows.push_back(Describe(ListedName(entry), look));
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });

  if (o.json) {
    auto out = nlohmann::ordered_json::array();
    auto field = [](const std::string& s) -> nlohmann::ordered_json {
      if (s.empty()) return nullptr;
      return s;
    };
    auto number = [](const std::string& s) -> nlohmann::ordered_json {
      if (s.empty()) return nullptr;
      return std::stoull(s);
    };
    for (const auto& r : rows) {
      nlohmann::ordered_json j;
      j["name"] = r.name;
      j["type"] = field(r.type);
      if (r.type.empty() || r.status != "ok") j["dims"] = nullptr;
      else j["dims"] = r.dimList;
      j["bytes"] = number(r.bytes);
      j["status"] = r.status;
      if (o.detail) {
        j["used"] = number(r.used);
        j["mapped"] = number(r.mapped);
        j["hidden"] = r.hidden.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.hidden == "yes");
        j["lock"] = field(r.lock);
        j["mark"] = r.mark.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(std::stoi(r.mark));
      }
      out.push_back(std::move(j));
    }
    std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return 0;
  }

  std::vector<std::string> headings{"NAME", "TYPE", "DIMS", "BYTES", "STATUS"};
  if (o.detail) headings.insert(headings.end(), {"USED", "MAPPED", "HIDDEN", "LOCK", "MARK"});
  std::vector<std::vector<std::string>> table{headings};
  for (const auto& r : rows) {
    std::vector<std::string> cells{r.name, r.type, r.dims, r.bytes, r.status};
    if (o.detail) cells.insert(cells.end(), {r.used, r.mapped, r.hidden, r.lock, r.mark});
    for (auto& c : cells)
      if (c.empty()) c = "-";
    table.push_back(std::move(cells));
  }
  // Columns padded to their widest cell (counted in characters), two blanks
  // apart; the last column is not padded.
  auto width = [](const std::string& s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
  };
  std::vector<std::size_t> widths(headings.size(), 0);
  for (const auto& line : table)
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], width(line[i]));
  for (const auto& line : table) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
      text += line[i];
      if (i + 1 < line.size()) text += std::string(widths[i] - width(line[i]) + 2, ' ');
    }
    std::cout << text << "\n";
  }
  return 0;
}

int CmdDestroy(const Options& o) {
  const std::string object = ResolveObject(o.name);
  Look look = Inspect(object);
  if (look.kind == Kind::kAbsent) Unknown(o.name);
  if (look.kind != Kind::kSegment && !o.force)
    NotUsable(o.name, look, "; only destroy --force removes it.");
  if (::shm_unlink(object.c_str()) != 0) {
    if (errno == ENOENT) Unknown(o.name);
    throw ToolError("Cannot remove global memory segment '" + o.name + "': " + std::strerror(errno));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Write, read, list and destroy global memory segments shared between processes.\n"
               "Names: ASCII letters compare without regard to case (abc and ABC are one\n"
               "segment); every other byte, letters beyond ASCII included (ü and Ü), is\n"
               "compared exactly."};
  app.require_subcommand(1);
  Options o;
  app.add_option("--client-dir", o.clientDir,
                 "Directory holding libvyr_ipcclient.so (default: the library's own search)");

  const std::string nameHelp =
      "Segment name (ASCII letter case is ignored; other bytes compare exactly)";
  const std::string givenBack =
      "Segment name (ASCII letter case is ignored; other bytes compare exactly); a name as "
      "list prints it (with \\\\, \\n, \\xHH escapes, #HASH or a /dev/shm path) is accepted too";
  auto* write = app.add_subcommand("write", "Store a variable in a segment (created if needed)");
  write->add_option("NAME", o.name, nameHelp)->required();
  write->add_option("--size", o.size,
                    "Data bytes of a new segment (default: what the value needs, at least 4096); "
                    "an existing segment keeps its size");
  write->add_flag("--resize", o.resize,
                  "Re-create an existing segment that is too small for the value, sized as a new "
                  "one (processes that still map the old segment keep seeing it)");
  write->add_option("--type", o.type,
                    "Type name without VYR_TYP_ in any case (long, double, string, ...) or its code; "
                    "default: long or long64 for integers, double for other numbers, else string. "
                    "Each type takes exactly its range; float and double also take inf, -inf and "
                    "nan. struct, ptr and objref cannot be written");
  write->add_option("--dims", o.dims, "Array dimensions D1,D2,... (first varies fastest)");
  write->add_flag("--hidden", o.hidden, "Keep a new segment out of the plain listing");
  write->add_flag("--lock-protect", o.lockProtect, "Record a lock name in a new segment");
  write->add_option("VALUE", o.values,
                    "Values; several make an array. Complex values are written RE,IM; put -- "
                    "before values such as -inf that look like options");

  auto* read = app.add_subcommand("read", "Print the variable held by a segment");
  read->add_option("NAME", o.name, givenBack)->required();
  read->add_flag("--no-copy", o.noCopy, "Read array data in place instead of copying it");
  read->add_flag("--json", o.json,
                 "Print {\"status\", \"type\", \"type_name\", \"dims\", \"value\"} as JSON; "
                 "infinite and NaN numbers are written as the strings \"inf\", \"-inf\", \"nan\"");

  auto* list = app.add_subcommand(
      "list",
      "List the segments of this machine: NAME  TYPE  DIMS  BYTES  STATUS, one line each.\n"
      "BYTES is the most data the segment holds; STATUS is ok, write failed: ..., write under\n"
      "way or interrupted, (being written) (a creator has not yet set up the header; after\n"
      "two seconds such a file counts as foreign) or (not a global memory segment)");
  list->add_flag("--detail", o.detail,
                 "Also hidden segments, and the columns USED (data bytes of the value), MAPPED "
                 "(bytes of the shared object), HIDDEN, LOCK (lock name) and MARK (write mark)");
  list->add_flag("--json", o.json,
                 "Print an array of objects with the same fields (name, type, dims, bytes, "
                 "status; with --detail also used, mapped, hidden, lock, mark); null where a "
                 "field does not apply");

  auto* destroy = app.add_subcommand("destroy", "Remove a segment");
  destroy->add_option("NAME", o.name, givenBack)->required();
  destroy->add_flag("--force", o.force,
                    "Also remove a file under the segment prefix that is not a usable segment");

  CLI11_PARSE(app, argc, argv);
  try {
    if (*write) return CmdWrite(o);
    if (*read) return CmdRead(o);
    if (*list) return CmdList(o);
    if (*destroy) return CmdDestroy(o);
  } catch (const std::exception& e) {
    std::cerr << "vyr-gmem: " << e.what() << "\n";
    return 1;
  }
  return 1;
}
