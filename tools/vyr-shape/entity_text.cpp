// entity_text.cpp -- the text of one entity for `dump --json` and
// `dump --geojson`.
#include "entity_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace vyrshape {
namespace {

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// A double the way nlohmann's serializer writes it (its Grisu2 digits, "12.0"
// for an integral value, null when not finite), so that `--json` keeps the
// bytes it had when each record was built and dumped with nlohmann.
void appendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(end - buf));
}

// The shortest text that reads back to the same double; null when not finite.
void appendShortestDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

template <typename T, typename F>
void appendArrayOrNull(std::string& out, const std::optional<std::vector<T>>& v, F each) {
  if (!v) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < v->size(); ++i) {
    if (i > 0) out += ',';
    each(out, (*v)[i]);
  }
  out += ']';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run of characters copied as they are
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

void appendEntityJson(std::string& out, const Entity& e) {
  out += "{\"SHAPE_TYPE\":";
  appendInt(out, e.shapeType);
  out += ",\"ISHAPE\":";
  appendInt(out, e.ishape);
  out += ",\"BOUNDS\":[";
  for (size_t i = 0; i < e.bounds.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonDouble(out, e.bounds[i]);
  }
  out += "],\"N_VERTICES\":";
  appendInt(out, e.nVertices);
  out += ",\"VERTICES\":";
  appendArrayOrNull(out, e.vertices, appendJsonDouble);
  out += ",\"MEASURE\":";
  appendArrayOrNull(out, e.measure, appendJsonDouble);
  out += ",\"N_PARTS\":";
  appendInt(out, e.nParts);
  out += ",\"PARTS\":";
  appendArrayOrNull(out, e.parts, appendInt);
  out += ",\"PART_TYPES\":";
  appendArrayOrNull(out, e.partTypes, appendInt);
  out += ",\"ATTRIBUTES\":";
  if (!e.attributes) {
    out += "null}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [name, value] : *e.attributes) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, name);
    out += ':';
    if (const auto* i = std::get_if<int64_t>(&value)) {
      appendInt(out, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
      appendJsonDouble(out, *d);
    } else {
      appendJsonString(out, std::get<std::string>(value));
    }
  }
  out += "}}";
}

// ---------------------------------------------------------------------------
// GeoJSON

FieldProbe::~FieldProbe() {
  if (dbf_ != nullptr) DBFClose(dbf_);
}

DBFHandle FieldProbe::table() {
  if (!opened_) {
    opened_ = true;
    dbf_ = openQuietAttributeTable(path_);
  }
  return dbf_;
}

bool FieldProbe::holds(int record, int field) {
  DBFHandle dbf = table();
  return dbf != nullptr && record >= 0 && record < DBFGetRecordCount(dbf) && field >= 0 &&
         field < DBFGetFieldCount(dbf);
}

bool FieldProbe::isNull(int record, int field) {
  return holds(record, field) && DBFIsAttributeNULL(dbf_, record, field) != 0;
}

bool FieldProbe::integerDigits(int record, int field, std::string& digits) {
  if (!holds(record, field)) return false;
  const char* raw = DBFReadStringAttribute(dbf_, record, field);
  std::string_view text(raw != nullptr ? raw : "");
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size() - 1));  // no leading zeros
  digits.clear();
  if (negative && text != "0") digits += '-';
  digits.append(text);
  return true;
}

std::vector<std::string> uniqueFieldNames(const std::vector<std::string>& names) {
  const std::set<std::string> own(names.begin(), names.end());
  std::set<std::string> given;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    std::string unique = name;
    if (given.count(unique) != 0) {
      for (int n = 2;; ++n) {
        unique = name + std::to_string(n);
        if (own.count(unique) == 0 && given.count(unique) == 0) break;
      }
    }
    given.insert(unique);
    out.push_back(std::move(unique));
  }
  return out;
}

FeatureWriter::FeatureWriter(std::string path, const CoordinateSystem* from)
    : probe_(std::move(path)), from_(from) {}

void FeatureWriter::prepare() {
  if (from_ != nullptr && transformer_ == nullptr) transformer_ = from_->transformer();
}

void FeatureWriter::prepareFrom(const FeatureWriter& other) {
  if (from_ != nullptr && transformer_ == nullptr && other.transformer_ != nullptr) {
    transformer_ = other.transformer_->clone();
  }
}

namespace {

// Shapelib's field types.
enum : int { kText = 0, kInteger = 1, kDouble = 2, kLogical = 3, kDate = 4 };

constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

// A number of a numeric field: an integer when the field has no decimals and
// the value is integral and exact, else a double ("12.0" rather than "12"
// when integral, so that readers keep such a field a real one).
void appendFieldNumber(std::string& out, double v, const GeoField& f) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if ((f.type == kInteger || f.precision == 0) && v == std::trunc(v) &&
      std::fabs(v) < kExactIntegerLimit) {
    appendInt(out, static_cast<int64_t>(v));
    return;
  }
  const size_t at = out.size();
  appendShortestDouble(out, v);
  if (out.find_first_of(".e", at) == std::string::npos) out += ".0";
}

void appendProperty(std::string& out, const AttrValue& value, const GeoField& f, int record,
                    int field, FieldProbe& probe) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (f.type == kLogical) {
      const char c = text->empty() ? ' ' : (*text)[0];
      if (c == 'T' || c == 't' || c == 'Y' || c == 'y') {
        out += "true";
      } else if (c == 'F' || c == 'f' || c == 'N' || c == 'n') {
        out += "false";
      } else {
        out += "null";  // '?' or blank: not known
      }
    } else if (text->empty()) {
      out += "null";  // an empty text field is NULL in the format
    } else {
      appendJsonString(out, *text);
    }
    return;
  }
  const double v = std::holds_alternative<int64_t>(value)
                       ? static_cast<double>(std::get<int64_t>(value))
                       : std::get<double>(value);
  if (f.type == kDate) {
    // Read as the number YYYYMMDD; 0 is an empty date.
    const auto n = static_cast<int64_t>(v);
    const int64_t y = n / 10000, m = n / 100 % 100, d = n % 100;
    if (n <= 0 || m < 1 || m > 12 || d < 1 || d > 31) {
      out += "null";
      return;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02d\"", static_cast<int>(y), static_cast<int>(m),
                  static_cast<int>(d));
    out += buf;
    return;
  }
  if (v == 0.0 && probe.isNull(record, field)) {
    out += "null";
    return;
  }
  // A double holds every integer up to 2^53 exactly; a wider one of a field
  // without decimals is written from the field's own digits.
  std::string digits;
  if (f.precision == 0 && std::fabs(v) >= kExactIntegerLimit && std::isfinite(v) &&
      probe.integerDigits(record, field, digits)) {
    out += digits;
    return;
  }
  appendFieldNumber(out, v, f);
}

// The vertices of an entity: x, y and, with three dimensions, z.
struct Vertices {
  const double* data = nullptr;
  size_t dim = 2;
  size_t count = 0;
  double x(size_t i) const { return data[i * dim]; }
  double y(size_t i) const { return data[i * dim + 1]; }
  // Whether vertices i and j agree in their first `dims` coordinates.
  bool same(size_t i, size_t j, size_t dims) const {
    for (size_t k = 0; k < std::min(dims, dim); ++k) {
      if (data[i * dim + k] != data[j * dim + k]) return false;
    }
    return true;
  }
};

void appendPosition(std::string& out, const Vertices& v, size_t i) {
  out += '[';
  appendShortestDouble(out, v.x(i));
  out += ',';
  appendShortestDouble(out, v.y(i));
  if (v.dim >= 3) {
    out += ',';
    appendShortestDouble(out, v.data[i * v.dim + 2]);
  }
  out += ']';
}

struct Ring {
  size_t begin = 0, end = 0;  // vertex range
};

// Twice the signed area in x and y: positive for a counter-clockwise ring.
double signedArea(const Vertices& v, const Ring& r) {
  double a = 0;
  if (r.end - r.begin < 3) return 0;
  for (size_t i = r.begin; i + 1 < r.end; ++i) a += v.x(i) * v.y(i + 1) - v.x(i + 1) * v.y(i);
  a += v.x(r.end - 1) * v.y(r.begin) - v.x(r.begin) * v.y(r.end - 1);
  return a;
}

// A ring as positions, turned so that it runs counter-clockwise (`ccw`) or
// clockwise (a ring without area keeps its order), and closed by repeating
// its first vertex when the last differs from it in the first `closeDims`
// coordinates: x and y for a polygon, whose rings the format closes in plan,
// all three for a multipatch, whose rings are surfaces in space.
void appendRing(std::string& out, const Vertices& v, const Ring& r, bool ccw, size_t closeDims) {
  const size_t n = r.end - r.begin;
  const bool close = n > 0 && !v.same(r.begin, r.end - 1, closeDims);
  const double area = signedArea(v, r);
  const bool reverse = (ccw && area < 0) || (!ccw && area > 0);
  // Position k of the closed ring, read forwards or backwards: both start at
  // the ring's first vertex when the ring had to be closed.
  const size_t m = n + (close ? 1 : 0);
  auto at = [&](size_t k) {
    const size_t j = reverse ? m - 1 - k : k;
    return j == n ? r.begin : r.begin + j;
  };
  out += '[';
  for (size_t k = 0; k < m; ++k) {
    if (k > 0) out += ',';
    appendPosition(out, v, at(k));
  }
  out += ']';
}

// Where point i lies against ring r: 1 inside, -1 outside, 0 on its boundary.
int locate(const Vertices& v, size_t i, const Ring& r) {
  const double px = v.x(i), py = v.y(i);
  bool inside = false;
  const size_t n = r.end - r.begin;
  for (size_t a = 0; a < n; ++a) {
    const size_t p = r.begin + a, q = r.begin + (a + 1) % n;
    const double x1 = v.x(p), y1 = v.y(p), x2 = v.x(q), y2 = v.y(q);
    const double cross = (x2 - x1) * (py - y1) - (y2 - y1) * (px - x1);
    if (cross == 0 && px >= std::min(x1, x2) && px <= std::max(x1, x2) && py >= std::min(y1, y2) &&
        py <= std::max(y1, y2)) {
      return 0;
    }
    if ((y1 > py) != (y2 > py) && px < x1 + (py - y1) * (x2 - x1) / (y2 - y1)) inside = !inside;
  }
  return inside ? 1 : -1;
}

// Whether ring `in` lies inside ring `out`: decided by its first vertex that
// is not on the boundary of `out`; a ring all on that boundary counts as
// inside.
bool liesInside(const Vertices& v, const Ring& in, const Ring& out) {
  for (size_t i = in.begin; i < in.end; ++i) {
    const int where = locate(v, i, out);
    if (where != 0) return where > 0;
  }
  return true;
}

struct Polygon {
  std::vector<Ring> rings;  // exterior first, then holes
  bool takesHoles = true;
};

// Polygons as one Polygon or a MultiPolygon; a multipatch's always as a
// MultiPolygon.
void appendPolygons(std::string& out, const Vertices& v, const std::vector<Polygon>& polys,
                    bool multipatch = false) {
  auto one = [&](const Polygon& p) {
    out += '[';
    for (size_t r = 0; r < p.rings.size(); ++r) {
      if (r > 0) out += ',';
      appendRing(out, v, p.rings[r], r == 0, multipatch ? 3 : 2);
    }
    out += ']';
  };
  if (polys.size() == 1 && !multipatch) {
    out += "{\"type\":\"Polygon\",\"coordinates\":";
    one(polys[0]);
  } else {
    out += "{\"type\":\"MultiPolygon\",\"coordinates\":[";
    for (size_t i = 0; i < polys.size(); ++i) {
      if (i > 0) out += ',';
      one(polys[i]);
    }
    out += ']';
  }
  out += '}';
}

std::vector<Ring> ringsOf(const Entity& e, size_t count) {
  std::vector<Ring> rings;
  const size_t n = e.parts ? e.parts->size() : 0;
  if (n == 0) return {Ring{0, count}};
  for (size_t p = 0; p < n; ++p) {
    const auto b = static_cast<size_t>(std::clamp<int64_t>((*e.parts)[p], 0, count));
    const auto end =
        p + 1 < n ? static_cast<size_t>(std::clamp<int64_t>((*e.parts)[p + 1], 0, count)) : count;
    rings.push_back({b, std::max(b, end)});
  }
  return rings;
}

// Polygon rings organised by containment, whatever their order and
// orientation: a ring inside no other is an exterior; a ring whose nearest
// enclosing ring (the smallest one larger than it that holds it) is an
// exterior is a hole of it; a ring inside a hole is an exterior again (an
// island in a lake), and so on. A ring lies inside a larger one when its
// first vertex off that ring's boundary does; one running clockwise (as the
// format's exteriors do) must lie within the larger ring's bounds as well,
// so that two overlapping exteriors stay two polygons while a hole that
// crosses its exterior's boundary stays its hole. Polygons come in the order
// of their exteriors in the file, holes in file order.
std::vector<Polygon> organizeRings(const Vertices& v, const std::vector<Ring>& rings) {
  const size_t n = rings.size();
  if (n <= 1) return {Polygon{rings, true}};
  struct Info {
    double area;  // twice the signed area, positive counter-clockwise
    double minX, minY, maxX, maxY;
  };
  std::vector<Info> info(n);
  for (size_t i = 0; i < n; ++i) {
    Info& r = info[i];
    r.area = signedArea(v, rings[i]);
    r.minX = r.minY = std::numeric_limits<double>::infinity();
    r.maxX = r.maxY = -std::numeric_limits<double>::infinity();
    for (size_t k = rings[i].begin; k < rings[i].end; ++k) {
      r.minX = std::min(r.minX, v.x(k)), r.maxX = std::max(r.maxX, v.x(k));
      r.minY = std::min(r.minY, v.y(k)), r.maxY = std::max(r.maxY, v.y(k));
    }
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::fabs(info[a].area) > std::fabs(info[b].area);
  });
  auto holds = [&](size_t outer, size_t inner) {
    const Info& o = info[outer];
    const Info& in = info[inner];
    if (!(std::fabs(o.area) > std::fabs(in.area))) return false;
    const bool within =
        in.minX >= o.minX && in.maxX <= o.maxX && in.minY >= o.minY && in.maxY <= o.maxY;
    const bool overlaps =
        in.minX <= o.maxX && in.maxX >= o.minX && in.minY <= o.maxY && in.maxY >= o.minY;
    if (in.area < 0 ? !within : !overlaps) return false;
    return liesInside(v, rings[inner], rings[outer]);
  };
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> parent(n, kNone);
  std::vector<size_t> depth(n, 0);
  for (size_t k = 1; k < n; ++k) {
    const size_t i = order[k];
    for (size_t m = k; m-- > 0;) {  // the smallest larger ring first
      if (holds(order[m], i)) {
        parent[i] = order[m];
        depth[i] = depth[order[m]] + 1;
        break;
      }
    }
  }
  std::vector<Polygon> polys;
  std::vector<size_t> polygonOf(n, kNone);
  for (size_t i = 0; i < n; ++i) {
    if (depth[i] % 2 == 0) {
      polygonOf[i] = polys.size();
      polys.push_back({{rings[i]}, true});
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (depth[i] % 2 == 1) polys[polygonOf[parent[i]]].rings.push_back(rings[i]);
  }
  return polys;
}

// Multipatch parts as polygons over a copy of their vertices (`copy`, in
// rings): each triangle of a strip or fan is one polygon; outer and first
// rings start a polygon, inner rings (after an outer ring) and rings (after a
// first ring) are its holes.
std::vector<Polygon> multipatchPolygons(const Entity& e, const Vertices& v,
                                        std::vector<double>& copy) {
  enum { kStrip = 0, kFan = 1, kOuter = 2, kInner = 3, kFirst = 4, kRing = 5 };
  auto take = [&](size_t i) {
    copy.insert(copy.end(), v.data + i * v.dim, v.data + (i + 1) * v.dim);
  };
  auto next = [&] { return copy.size() / v.dim; };
  const std::vector<Ring> parts = ringsOf(e, v.count);
  std::vector<Polygon> polys;
  int open = -1;  // what started the last polygon, while a hole may still join it
  for (size_t p = 0; p < parts.size(); ++p) {
    const Ring& part = parts[p];
    const int type =
        e.partTypes && p < e.partTypes->size() ? static_cast<int>((*e.partTypes)[p]) : kRing;
    if (type == kStrip || type == kFan) {
      for (size_t i = part.begin; i + 2 < part.end; ++i) {
        const size_t at = next();
        take(type == kFan ? part.begin : i);
        take(i + 1);
        take(i + 2);
        polys.push_back({{Ring{at, at + 3}}, false});
      }
      open = -1;
      continue;
    }
    const size_t at = next();
    for (size_t i = part.begin; i < part.end; ++i) take(i);
    const Ring r{at, next()};
    if ((type == kInner && open == kOuter) || (type == kRing && open == kFirst)) {
      polys.back().rings.push_back(r);
    } else {
      polys.push_back({{r}, true});
      open = type == kInner ? kOuter : type == kRing ? kFirst : type;
    }
  }
  return polys;
}

// Whether the first `dims` coordinates of each of `count` points, `dim`
// apart, are finite.
bool allFinite(const double* p, size_t dim, size_t count, size_t dims) {
  for (size_t i = 0; i < count; ++i) {
    for (size_t k = 0; k < dims; ++k) {
      if (!std::isfinite(p[i * dim + k])) return false;
    }
  }
  return true;
}

// What appendGeometry needs besides the entity: the transformation (null to
// keep the coordinates) and memory to transform into.
struct GeometryContext {
  Transformer* transformer;
  std::vector<double>& coordinates;
  std::vector<double>& rings;
  bool untransformed = false;  // a finite coordinate became non-finite
};

// A geometry of the entity's shape type; null for a null shape and for one
// with a coordinate (x, y, or a written z) that is not finite, in the file
// or after transformation.
void appendGeometry(std::string& out, const Entity& e, GeometryContext& g) {
  const int t = e.shapeType;
  if (t == 1 || t == 11 || t == 21) {
    double p[3] = {e.bounds[0], e.bounds[1], e.bounds[2]};
    const size_t dims = t == 11 ? 3 : 2;
    if (!allFinite(p, 3, 1, dims)) {
      out += "null";
      return;
    }
    if (g.transformer != nullptr) {
      g.transformer->transform(p, dims, 1);
      if (!allFinite(p, 3, 1, dims)) {
        g.untransformed = true;
        out += "null";
        return;
      }
    }
    out += "{\"type\":\"Point\",\"coordinates\":[";
    appendShortestDouble(out, p[0]);
    out += ',';
    appendShortestDouble(out, p[1]);
    if (dims == 3) {
      out += ',';
      appendShortestDouble(out, p[2]);
    }
    out += "]}";
    return;
  }
  if (!e.vertices || e.vertices->empty() || e.vertexDim < 2) {
    out += "null";
    return;
  }
  const size_t dim = static_cast<size_t>(e.vertexDim);
  Vertices v{e.vertices->data(), dim, e.vertices->size() / dim};
  const size_t dims = std::min<size_t>(dim, 3);
  if (!allFinite(v.data, dim, v.count, dims)) {
    out += "null";
    return;
  }
  if (g.transformer != nullptr) {
    g.coordinates.assign(e.vertices->begin(),
                         e.vertices->begin() + static_cast<ptrdiff_t>(v.count * dim));
    g.transformer->transform(g.coordinates.data(), dim, v.count);
    if (!allFinite(g.coordinates.data(), dim, v.count, dims)) {
      g.untransformed = true;
      out += "null";
      return;
    }
    v.data = g.coordinates.data();
  }
  switch (t) {
    case 8:
    case 18:
    case 28: {
      out += "{\"type\":\"MultiPoint\",\"coordinates\":[";
      for (size_t i = 0; i < v.count; ++i) {
        if (i > 0) out += ',';
        appendPosition(out, v, i);
      }
      out += "]}";
      return;
    }
    case 3:
    case 13:
    case 23: {
      const std::vector<Ring> lines = ringsOf(e, v.count);
      auto line = [&](const Ring& r) {
        out += '[';
        for (size_t i = r.begin; i < r.end; ++i) {
          if (i > r.begin) out += ',';
          appendPosition(out, v, i);
        }
        out += ']';
      };
      if (lines.size() == 1) {
        out += "{\"type\":\"LineString\",\"coordinates\":";
        line(lines[0]);
      } else {
        out += "{\"type\":\"MultiLineString\",\"coordinates\":[";
        for (size_t i = 0; i < lines.size(); ++i) {
          if (i > 0) out += ',';
          line(lines[i]);
        }
        out += ']';
      }
      out += '}';
      return;
    }
    case 5:
    case 15:
    case 25:
      appendPolygons(out, v, organizeRings(v, ringsOf(e, v.count)));
      return;
    case 31:
      break;
    default:
      out += "null";
      return;
  }
  g.rings.clear();
  const std::vector<Polygon> polys = multipatchPolygons(e, v, g.rings);
  const Vertices rings{g.rings.data(), v.dim, g.rings.size() / v.dim};
  appendPolygons(out, rings, polys, true);
}

}  // namespace

void appendGeoJsonFeature(std::string& out, const Entity& e, const std::vector<GeoField>& fields,
                          FeatureWriter& writer) {
  out += "{\"type\":\"Feature\",\"properties\":";
  if (!e.attributes) {
    out += fields.empty() ? "{}" : "null";
  } else {
    out += '{';
    const size_t n = std::min(fields.size(), e.attributes->size());
    for (size_t j = 0; j < n; ++j) {
      if (j > 0) out += ',';
      appendJsonString(out, fields[j].name);
      out += ':';
      appendProperty(out, (*e.attributes)[j].second, fields[j], e.ishape, static_cast<int>(j),
                     writer.probe_);
    }
    out += '}';
  }
  out += ",\"geometry\":";
  writer.prepare();
  GeometryContext g{writer.transformer_.get(), writer.coordinates_, writer.rings_};
  appendGeometry(out, e, g);
  if (g.untransformed) ++writer.untransformed_;
  out += '}';
}

}  // namespace vyrshape
