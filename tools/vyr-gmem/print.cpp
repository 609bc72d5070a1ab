// print.cpp -- what `vyr-gmem read` and `list` print (see print.h).
#include "print.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <vector>

#include "MemVar.h"

namespace vyrgmem {
namespace {

// Turns a variable or a list of segment rows into finished output text, returned as one string
// that the caller writes. ElementJson alone decodes raw bytes by type code; ElementText reshapes
// its result for plain lines, so both formats read an element the same way. FormatVariable runs
// one of the two over each array element or over the single scalar, and FormatListing chooses
// between JsonText and TableText. Load copies bytes out with memcpy because an element's address
// need not be aligned for its type.
template <typename T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The JSON library would dump a non-finite number as null, which ElementJson already uses for
// types it cannot decode, so these become strings.
nlohmann::ordered_json JsonReal(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return d;
}

// A finite float is widened to the library's double, so 0.1f prints as 0.10000000149011612.
nlohmann::ordered_json JsonReal(float f) {
  if (!std::isfinite(f)) return JsonReal(static_cast<double>(f));
  return f;
}

// Reads the element at p at its type's own width; p must have that many readable bytes. A complex
// number gives a two-element array, real part first.
nlohmann::ordered_json ElementJson(int type, const char* p) {
  switch (type) {
    case VYR_TYP_BYTE:
      return Load<std::uint8_t>(p);
    case VYR_TYP_INT:
      return Load<std::int16_t>(p);
    case VYR_TYP_UINT:
      return Load<std::uint16_t>(p);
    case VYR_TYP_LONG:
      return Load<std::int32_t>(p);
    case VYR_TYP_ULONG:
    case VYR_TYP_OBJREF:
      return Load<std::uint32_t>(p);
    case VYR_TYP_LONG64:
      return Load<std::int64_t>(p);
    case VYR_TYP_ULONG64:
      return Load<std::uint64_t>(p);
    case VYR_TYP_FLOAT:
      return JsonReal(Load<float>(p));
    case VYR_TYP_DOUBLE:
      return JsonReal(Load<double>(p));
    case VYR_TYP_COMPLEX:
      return {JsonReal(Load<float>(p)), JsonReal(Load<float>(p + 4))};
    case VYR_TYP_DCOMPLEX:
      return {JsonReal(Load<double>(p)), JsonReal(Load<double>(p + 8))};
    case VYR_TYP_STRING: {
      // The element is only a descriptor: the characters lie where its text pointer leads, so that
      // pointer must be valid in this process. Testing length > 0 first keeps a negative length
      // from becoming a huge size_t.
      auto s = Load<VYR_STRING_DESC>(p);
      return s.length > 0 && s.text ? std::string(s.text, static_cast<std::size_t>(s.length))
                                    : std::string();
    }
    default:
      return nullptr;
  }
}

std::string ElementText(int type, const char* p) {
  auto j = ElementJson(type, p);
  // String elements leave here as raw text, before dump could quote and escape them.
  if (type == VYR_TYP_STRING) return j.get<std::string>();
  if (j.is_null()) return "<Undefined>";
  // A string at this point is "nan", "inf" or "-inf" and prints without quotes; a complex 1+2i
  // prints as (1.0,2.0).
  auto text = [](const nlohmann::ordered_json& x) {
    return x.is_string() ? x.get<std::string>() : x.dump();
  };
  if (j.is_array()) return "(" + text(j[0]) + "," + text(j[1]) + ")";
  return text(j);
}

using Json = nlohmann::ordered_json;

template <typename T>
Json OrNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

// An empty list means a known scalar; dimensions that are absent altogether never get here and
// show as "-".
std::string Joined(const std::vector<std::int64_t>& dims) {
  if (dims.empty()) return "scalar";
  std::string text;
  for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? "," : "") + std::to_string(dims[i]);
  return text;
}

std::string JsonText(const std::vector<vyr::named::Row>& rows, bool detail) {
  Json out = Json::array();
  for (const auto& r : rows) {
    Json j;
    j["name"] = r.name;
    j["type"] = OrNull(r.type);
    j["dims"] = OrNull(r.dims);
    j["bytes"] = OrNull(r.bytes);
    j["status"] = r.status;
    if (detail) {
      j["used"] = OrNull(r.used);
      j["mapped"] = r.mapped;
      j["hidden"] = OrNull(r.hidden);
      j["lock"] = OrNull(r.lock);
      j["mark"] = OrNull(r.mark);
    }
    j["owner"] = OrNull(r.owner);
    out.push_back(std::move(j));
  }
  // Invalid UTF-8, possible in a name, is replaced; the library's default handler would throw and
  // lose the whole listing.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Columns padded to their widest cell (counted in characters), two blanks
// apart; the last column is not padded. Fields that do not apply print "-".
std::string TableText(const std::vector<vyr::named::Row>& rows, bool detail) {
  std::vector<std::string> headings{"NAME", "TYPE", "DIMS", "BYTES", "STATUS"};
  if (detail) headings.insert(headings.end(), {"USED", "MAPPED", "HIDDEN", "LOCK", "MARK"});
  std::vector<std::vector<std::string>> table{headings};
  auto text = [](const auto& v) -> std::string {
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>)
      return v ? *v : "";
    else
      return v ? std::to_string(*v) : "";
  };
  for (const auto& r : rows) {
    // Cells follow the order of the headings, and a row must not have more of them: widths has one
    // entry per heading and is indexed by cell.
    std::vector<std::string> cells{r.name, text(r.type), r.dims ? Joined(*r.dims) : "",
                                   text(r.bytes), r.status};
    if (detail)
      cells.insert(cells.end(),
                   {text(r.used), std::to_string(r.mapped),
                    r.hidden ? (*r.hidden ? "yes" : "no") : "", text(r.lock), text(r.mark)});
    for (auto& c : cells)
      if (c.empty()) c = "-";
    table.push_back(std::move(cells));
  }
  auto width = [](const std::string& s) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte letter such as é counts as one
    // column.
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  };
  std::vector<std::size_t> widths(headings.size(), 0);
  for (const auto& line : table)
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], width(line[i]));
  std::string out;
  for (const auto& line : table) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      out += line[i];
      if (i + 1 < line.size()) out += std::string(widths[i] - width(line[i]) + 2, ' ');
    }
    out += "\n";
  }
  return out;
}

}  // namespace

std::string FormatVariable(const VYR_VARIABLE& v, const VYR_GMEM_ERROR_STATE& state, bool json) {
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
      // Elements lie eltSize bytes apart, so the third one starts at data + 2 * eltSize.
      const char* p = d->data + i * d->eltSize;
      if (json)
        values.push_back(ElementJson(type, p));
      else
        lines.push_back(ElementText(type, p));
    }
    out["value"] = std::move(values);
  } else {
    // A scalar lies inside the variable itself, so the value's own address serves as the element
    // pointer.
    const char* p = reinterpret_cast<const char*>(&v.value);
    if (json)
      out["value"] = ElementJson(type, p);
    else
      lines.push_back(ElementText(type, p));
  }
  if (json)
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

std::string FormatListing(const std::vector<vyr::named::Row>& rows, bool detail, bool json) {
  return json ? JsonText(rows, detail) : TableText(rows, detail);
}

}  // namespace vyrgmem
