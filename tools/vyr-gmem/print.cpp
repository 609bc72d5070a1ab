// print.cpp -- the output of `vyr-gmem read` (see print.h).
#include "print.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "MemVar.h"

namespace vyrgmem {
namespace {

template <typename T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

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
      const char* p = d->data + i * d->eltSize;
      if (json) values.push_back(ElementJson(type, p)); else lines.push_back(ElementText(type, p));
    }
    out["value"] = std::move(values);
  } else {
    const char* p = reinterpret_cast<const char*>(&v.value);
    if (json) out["value"] = ElementJson(type, p); else lines.push_back(ElementText(type, p));
  }
  if (json) return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

}  // namespace vyrgmem
