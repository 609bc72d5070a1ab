// vyr-gmem -- a person's and a script's way into global memory segments.
//
// One process per call: every command initialises the library, maps what it
// needs, and unmaps without destroying, so segments live on between calls
// until `destroy`. Failures print the library's last-error text (or the
// tool's own message) on standard error and exit with status 1.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// Data size of an existing segment, from the size of its shared-memory
// object; nullopt when no segment of that name exists.
std::optional<std::uint64_t> ExistingSegmentSize(const std::string& name) {
  const std::string object = vyr::ipc::ShmObjectName(name);
  int fd = ::shm_open(object.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw ToolError("Cannot open global memory segment '" + name + "': " + std::strerror(errno));
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0) throw ToolError("Cannot inspect global memory segment '" + name + "'");
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= GMEM_SEGMENT_OVERHEAD)
    throw ToolError("Global memory segment '" + name + "' is too small to hold a slot.");
  return size - GMEM_SEGMENT_OVERHEAD;
}

std::uint64_t RequireSegment(const std::string& name) {
  auto size = ExistingSegmentSize(name);
  if (!size) throw ToolError("Unknown global memory segment '" + name + "'.");
  return *size;
}

// Maps a segment that exists. The library creates a segment when none is
// there, so a segment removed by another process since it was found would
// come back empty: such a fresh header (stamped by this mapping) is
// destroyed again and the segment reported unknown.
bool MapExisting(const std::string& name, std::uint64_t size) {
  if (VYR_GMEM_MapSegment(name.c_str(), size, 0, 0) != 0) LibraryFailure();
  CMemSegment* segment = gmem.GetSegment(name.c_str(), 0, 0, 0, 0);
  if (segment && segment->GetMainVar() && segment->GetMainVar()->IsNewHeader()) {
    VYR_GMEM_UnmapSegment(name.c_str(), 1);
    return false;
  }
  return true;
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

bool ParseInt(const std::string& text, std::int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseUInt(const std::string& text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseDouble(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno != ERANGE;
}

// Without --type: integers become long (long64 when one needs 64 bits),
// other numbers double, anything else string.
int InferType(const std::vector<std::string>& values) {
  bool allInt = true, allNumber = true, needs64 = false;
  for (const auto& v : values) {
    std::int64_t i;
    double d;
    if (ParseInt(v, i)) {
      if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
        needs64 = true;
    } else {
      allInt = false;
      if (!ParseDouble(v, d)) allNumber = false;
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

std::int64_t IntInRange(const std::string& v, std::int64_t lo, std::int64_t hi, const char* type) {
  std::int64_t i;
  if (!ParseInt(v, i) || i < lo || i > hi)
    throw ToolError("'" + v + "' is not a valid " + type + " value.");
  return i;
}

std::pair<double, double> ParseComplex(std::string v) {
  if (v.size() >= 2 && v.front() == '(' && v.back() == ')') v = v.substr(1, v.size() - 2);
  auto comma = v.find(',');
  double re = 0, im = 0;
  if (comma == std::string::npos ? !ParseDouble(v, re)
                                 : !ParseDouble(v.substr(0, comma), re) ||
                                       !ParseDouble(v.substr(comma + 1), im))
    throw ToolError("'" + v + "' is not a complex value (write RE,IM).");
  return {re, im};
}

// Appends one element of a numeric type in its host representation.
void AppendValue(std::vector<unsigned char>& bytes, int type, const std::string& v) {
  double d;
  switch (type) {
    case VYR_TYP_BYTE: AppendRaw(bytes, std::uint8_t(IntInRange(v, 0, 255, "byte"))); break;
    case VYR_TYP_INT: AppendRaw(bytes, std::int16_t(IntInRange(v, INT16_MIN, INT16_MAX, "int"))); break;
    case VYR_TYP_UINT: AppendRaw(bytes, std::uint16_t(IntInRange(v, 0, UINT16_MAX, "uint"))); break;
    case VYR_TYP_LONG: AppendRaw(bytes, std::int32_t(IntInRange(v, INT32_MIN, INT32_MAX, "long"))); break;
    case VYR_TYP_ULONG: AppendRaw(bytes, std::uint32_t(IntInRange(v, 0, UINT32_MAX, "ulong"))); break;
    case VYR_TYP_OBJREF: AppendRaw(bytes, std::uint32_t(IntInRange(v, 0, UINT32_MAX, "objref"))); break;
    case VYR_TYP_LONG64: AppendRaw(bytes, IntInRange(v, INT64_MIN, INT64_MAX, "long64")); break;
    case VYR_TYP_ULONG64: {
      std::uint64_t u;
      if (!ParseUInt(v, u)) throw ToolError("'" + v + "' is not a valid ulong64 value.");
      AppendRaw(bytes, u);
      break;
    }
    case VYR_TYP_FLOAT:
    case VYR_TYP_DOUBLE:
      if (!ParseDouble(v, d)) throw ToolError("'" + v + "' is not a number.");
      if (type == VYR_TYP_FLOAT) AppendRaw(bytes, static_cast<float>(d)); else AppendRaw(bytes, d);
      break;
    case VYR_TYP_COMPLEX: {
      auto [re, im] = ParseComplex(v);
      AppendRaw(bytes, static_cast<float>(re));
      AppendRaw(bytes, static_cast<float>(im));
      break;
    }
    case VYR_TYP_DCOMPLEX: {
      auto [re, im] = ParseComplex(v);
      AppendRaw(bytes, re);
      AppendRaw(bytes, im);
      break;
    }
    default:  // structure, pointer: no value of their own; the library refuses them
      bytes.resize(bytes.size() + 16, 0);
      break;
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
    if (!ParseInt(part, d) || d < 1) throw ToolError("--dims wants positive sizes D1,D2,...: '" + text + "'.");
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
    case VYR_TYP_FLOAT: return Load<float>(p);
    case VYR_TYP_DOUBLE: return Load<double>(p);
    case VYR_TYP_COMPLEX: return {Load<float>(p), Load<float>(p + 4)};
    case VYR_TYP_DCOMPLEX: return {Load<double>(p), Load<double>(p + 8)};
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
  if (j.is_string()) return j.get<std::string>();
  if (j.is_null()) return "<Undefined>";
  if (j.is_array()) return "(" + j[0].dump() + "," + j[1].dump() + ")";
  return j.dump();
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
};

int CmdWrite(const Options& o) {
  int type = o.type.empty() ? InferType(o.values) : ParseType(o.type);
  BuiltVariable b;
  Build(b, type, o.values, ParseDims(o.dims));
  // An existing segment is written at its own size (a value that does not
  // fit is then refused by the library and reported to later readers too);
  // a new one gets --size or what the variable needs.
  std::uint64_t size = o.size ? o.size : std::max<std::uint64_t>(b.needed, 1);
  if (auto existing = ExistingSegmentSize(o.name)) size = *existing;
  Session session(o.clientDir);
  if (VYR_GMEM_MapSegment(o.name.c_str(), size, o.lockProtect, o.hidden) != 0) LibraryFailure();
  VYR_GMEM_ERROR_STATE state{};
  int rc = VYR_GMEM_WriteVar(o.name.c_str(), &b.var, 0, 0, &state);
  std::string error = rc != 0 ? VYR_GMEM_GetLastError() : "";
  if (VYR_GMEM_UnmapSegment(o.name.c_str(), 0) != 0 && rc == 0) LibraryFailure();
  if (rc != 0) throw ToolError(error);
  return 0;
}

int CmdRead(const Options& o) {
  std::uint64_t size = RequireSegment(o.name);
  Session session(o.clientDir);
  if (!MapExisting(o.name, size)) throw ToolError("Unknown global memory segment '" + o.name + "'.");
  VYR_GMEM_ERROR_STATE state{};
  VYR_VARIABLE* v = VYR_GMEM_ReadVar(o.name.c_str(), o.noCopy, &state);
  if (!v) LibraryFailure();
  PrintVariable(*v, state, o.json);
  if (state.status != 0) LibraryFailure();
  return 0;
}

int CmdList(const Options& o) {
  Session session(o.clientDir);
  std::vector<std::string> names;
  int unnamed = 0;
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (dirent* e = ::readdir(dir)) {
      std::string entry = e->d_name;
      if (auto name = vyr::ipc::DecodeObjectName(entry)) names.push_back(*name);
      else if (entry.rfind(vyr::ipc::kHashedPrefix, 0) == 0) ++unnamed;
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    try {
      auto size = ExistingSegmentSize(name);
      if (size) MapExisting(name, *size);
    } catch (const ToolError& e) {
      std::cerr << "vyr-gmem: " << e.what() << "\n";
    }
  }
  std::int64_t count = 0;
  char** lines = gmem.Info(&count, o.detail ? 1 : 0);
  if (!lines) LibraryFailure();
  for (std::int64_t i = 0; i < count; ++i) std::cout << lines[i] << "\n";
  if (unnamed)
    std::cerr << "vyr-gmem: " << unnamed
              << " segment(s) with names too long to list by name were skipped\n";
  return 0;
}

int CmdDestroy(const Options& o) {
  std::uint64_t size = RequireSegment(o.name);
  Session session(o.clientDir);
  if (!MapExisting(o.name, size)) throw ToolError("Unknown global memory segment '" + o.name + "'.");
  if (VYR_GMEM_UnmapSegment(o.name.c_str(), 1) != 0) LibraryFailure();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Write, read, list and destroy global memory segments shared between processes."};
  app.require_subcommand(1);
  Options o;
  app.add_option("--client-dir", o.clientDir,
                 "Directory holding libvyr_ipcclient.so (default: the library's own search)");

  auto* write = app.add_subcommand("write", "Store a variable in a segment (created if needed)");
  write->add_option("NAME", o.name, "Segment name (letter case is ignored)")->required();
  write->add_option("--size", o.size,
                    "Data bytes of a new segment (default: what the variable needs); an existing "
                    "segment keeps its size");
  write->add_option("--type", o.type,
                    "Type name without VYR_TYP_ in any case (long, double, string, ...) or its code; "
                    "default: long or long64 for integers, double for other numbers, else string");
  write->add_option("--dims", o.dims, "Array dimensions D1,D2,... (first varies fastest)");
  write->add_flag("--hidden", o.hidden, "Keep a new segment out of the plain listing");
  write->add_flag("--lock-protect", o.lockProtect, "Record a lock name in a new segment");
  write->add_option("VALUE", o.values,
                    "Values; several make an array. Complex values are written RE,IM");

  auto* read = app.add_subcommand("read", "Print the variable held by a segment");
  read->add_option("NAME", o.name, "Segment name")->required();
  read->add_flag("--no-copy", o.noCopy, "Read array data in place instead of copying it");
  read->add_flag("--json", o.json,
                 "Print {\"status\", \"type\", \"type_name\", \"dims\", \"value\"} as JSON");

  auto* list = app.add_subcommand("list", "List the segments of this machine");
  list->add_flag("--detail", o.detail, "Show index, hidden segments and mapped sizes");

  auto* destroy = app.add_subcommand("destroy", "Remove a segment");
  destroy->add_option("NAME", o.name, "Segment name")->required();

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
