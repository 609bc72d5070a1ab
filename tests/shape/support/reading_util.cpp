// Helpers of the reading tests (see reading_util.h).
#include "reading_util.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace readingtest {

namespace {

// Turns the runtime's typed, pointer-based results into plain values that tests can compare and
// print, and builds or damages shapefiles for them to read. Descriptors are decoded by runtime
// type: keyword outputs become PropertyValue, attribute structures become rows of text, and entity
// records become EntityValue with the contents of their heap variables copied in. An entity result
// must therefore be read before its heap variables are freed. Unexpected types, missing heap
// variables and failed patches throw. The patching half finds a record through the index and
// overwrites bytes in place, so file sizes and other records stay as written.
double elementAsDouble(int type, const char* p) {
  switch (type) {
    case VYR_TYP_BYTE:
      return *reinterpret_cast<const uint8_t*>(p);
    case VYR_TYP_INT:
      return *reinterpret_cast<const int16_t*>(p);
    case VYR_TYP_LONG:
      return *reinterpret_cast<const int32_t*>(p);
    case VYR_TYP_DOUBLE:
      return *reinterpret_cast<const double*>(p);
    case VYR_TYP_FLOAT:
      return *reinterpret_cast<const float*>(p);
    case VYR_TYP_LONG64:
      // A 64-bit integer is exact as a double only up to 2^53 in magnitude; beyond that,
      // neighbouring values can compare equal.
      return static_cast<double>(*reinterpret_cast<const int64_t*>(p));
    default:
      throw std::invalid_argument("unexpected type " + std::to_string(type));
  }
}

std::string descText(const VYR_STRING_DESC* d) {
  // The length is tested before the pointer, so an empty string may come with a null text. Longer
  // text is copied by its length, without relying on a terminator.
  if (d->length <= 0) return {};
  if (d->text == nullptr) throw std::runtime_error("string with length but no text");
  return std::string(d->text, static_cast<size_t>(d->length));
}

PropertyValue readValue(const VYR_VARIABLE* v) {
  PropertyValue out;
  out.stored = v->type != VYR_TYP_UNDEF;
  out.type = v->type;
  out.flags = v->flags;
  if (!out.stored) return out;
  // Structures are handled before the array and scalar path, because elementAsDouble has no case
  // for them. Their rows go into texts and numbers stays empty.
  if ((v->flags & VYR_VFLAG_STRUCT) != 0) {
    out.texts = attributeRows(v);
    return out;
  }
  const bool array = (v->flags & VYR_VFLAG_ARRAY) != 0;
  const int64_t count = array ? v->value.arr->count : 1;
  // A scalar sits in the value union itself, so its address serves as the data of a one-element
  // array. The step of 0 is harmless since only i = 0 is visited.
  const char* data = array ? v->value.arr->data : reinterpret_cast<const char*>(&v->value);
  const int64_t elt = array ? v->value.arr->eltSize : 0;
  for (int64_t i = 0; i < count; ++i) {
    const char* p = data + i * elt;
    if (v->type == VYR_TYP_STRING) {
      out.texts.push_back(descText(reinterpret_cast<const VYR_STRING_DESC*>(p)));
    } else {
      out.numbers.push_back(elementAsDouble(v->type, p));
    }
  }
  return out;
}

// The pointer refers to the runtime's own variable, not to a copy, so it must not be used once
// that heap variable is deleted.
const VYR_VARIABLE* heapVar(VYR_HVID id) {
  const vyr_heap_variable* hv = VYR_HeapVarHashFind(id);
  if (hv == nullptr) throw std::runtime_error("heap variable " + std::to_string(id) + " missing");
  return &hv->var;
}

// T must be the C++ type that matches `type`, as double does VYR_TYP_DOUBLE and int does
// VYR_TYP_LONG. The runtime type is checked before the cast, but nothing checks T against it.
template <typename T>
std::vector<T> heapVector(VYR_HVID id, int type, std::vector<int64_t>* dims = nullptr) {
  const VYR_VARIABLE* v = heapVar(id);
  if (v->type != type || (v->flags & VYR_VFLAG_ARRAY) == 0)
    throw std::runtime_error("heap variable of unexpected type");
  const VYR_ARRAY_DESC* a = v->value.arr;
  if (dims != nullptr) dims->assign(a->dims, a->dims + a->nDims);
  const T* p = reinterpret_cast<const T*>(a->data);
  return std::vector<T>(p, p + a->count);
}

// The records returned still belong to `result`, which must outlive their use.
const VYR_ShapeEntity_t* entityRecords(const vyrhost::Var& result, int64_t* count) {
  const VYR_VARIABLE* v = result.get();
  if ((v->flags & VYR_VFLAG_STRUCT) == 0) throw std::runtime_error("not a structure vector");
  *count = v->value.s.arr->count;
  return reinterpret_cast<const VYR_ShapeEntity_t*>(v->value.s.arr->data);
}

template <typename T>
void printList(const std::vector<T>& v, std::ostream* os) {
  *os << "[";
  for (size_t i = 0; i < v.size(); ++i) *os << (i ? ", " : "") << v[i];
  *os << "]";
}

}  // namespace

void PrintTo(const PropertyValue& v, std::ostream* os) {
  if (!v.stored) {
    *os << "(not stored)";
    return;
  }
  *os << "type " << v.type << " ";
  // Structure values have another type but keep their rows in texts, hence the second test.
  if (v.type == VYR_TYP_STRING || !v.texts.empty()) {
    printList(v.texts, os);
  } else {
    printList(v.numbers, os);
  }
}

void PrintTo(const EntityValue& e, std::ostream* os) {
  *os << "{type " << e.shapeType << ", ishape " << e.ishape << ", bounds ";
  printList(e.bounds, os);
  *os << ", nVertices " << e.nVertices << ", dims ";
  printList(e.vertexDims, os);
  *os << ", vertices ";
  printList(e.vertices, os);
  *os << ", measure ";
  // An absent optional prints as 0, like the identifier in the record, while a present but empty
  // list prints as [].
  if (e.measure)
    printList(*e.measure, os);
  else
    *os << "0";
  *os << ", nParts " << e.nParts << ", parts ";
  if (e.parts)
    printList(*e.parts, os);
  else
    *os << "0";
  *os << ", partTypes ";
  if (e.partTypes)
    printList(*e.partTypes, os);
  else
    *os << "0";
  *os << ", attributes " << (e.attributes ? *e.attributes : std::string("0")) << "}";
}

std::map<std::string, PropertyValue> getProperties(shapetest::ShapeObject& obj,
                                                   const std::vector<std::string>& names,
                                                   std::string* raised) {
  shapetest::Kw kw;
  // Each keyword starts as an undefined variable, which is how readValue later tells an output
  // that was written from one that was not.
  for (const std::string& n : names) kw.setVar(n, vyrhost::Var());
  const std::string name = shapetest::raisedName([&] { obj.procedure("GETPROPERTY", {}, kw); },
                                                 shapetest::AfterRaise::KeepsStoredOutputs);
  // A caller that passes `raised` expects to judge the message itself; for the others a raise is a
  // test failure, though the outputs are still collected.
  if (raised != nullptr) {
    *raised = name;
  } else if (!name.empty()) {
    ADD_FAILURE() << "GETPROPERTY raised " << name;
  }
  std::map<std::string, PropertyValue> out;
  for (const vyrhost::Keyword& k : kw.list()) out[k.name] = readValue(k.var);
  return out;
}

std::vector<std::string> attributeRows(const VYR_VARIABLE* structVector) {
  vyrhost::StructView view(structVector);
  std::vector<std::string> rows;
  const std::vector<std::string> tags = view.tagNames();
  for (int64_t e = 0; e < view.count(); ++e) {
    std::string row;
    for (const std::string& tag : tags) {
      if (!row.empty()) row += '|';
      row += tag + "=";
      const char* p = view.tagAddress(e, tag);
      const int type = view.tagType(tag);
      if (type == VYR_TYP_STRING) {
        row += "\"" + descText(reinterpret_cast<const VYR_STRING_DESC*>(p)) + "\"";
      } else if (type == VYR_TYP_DOUBLE) {
        char buf[40];
        // 17 significant digits tell any two different finite doubles apart, so equal text means
        // equal values. The longest such text has 24 characters and fits the buffer.
        std::snprintf(buf, sizeof buf, "%.17g", *reinterpret_cast<const double*>(p));
        row += buf;
      } else {
        row += std::to_string(static_cast<long long>(elementAsDouble(type, p)));
      }
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<EntityValue> entityValues(const vyrhost::Var& result) {
  int64_t count = 0;
  const VYR_ShapeEntity_t* records = entityRecords(result, &count);
  std::vector<EntityValue> out;
  for (int64_t k = 0; k < count; ++k) {
    const VYR_ShapeEntity_t& r = records[k];
    EntityValue e;
    e.shapeType = r.SHAPE_TYPE;
    e.ishape = r.ISHAPE;
    e.bounds.assign(r.BOUNDS, r.BOUNDS + 8);
    e.nVertices = r.N_VERTICES;
    // Identifier 0 means there is no heap variable, so it is never looked up. Vertices then stay
    // empty, while the optional members below stay unset and differ from an empty list.
    if (r.VERTICES != 0) e.vertices = heapVector<double>(r.VERTICES, VYR_TYP_DOUBLE, &e.vertexDims);
    if (r.MEASURE != 0) e.measure = heapVector<double>(r.MEASURE, VYR_TYP_DOUBLE);
    e.nParts = r.N_PARTS;
    if (r.PARTS != 0) e.parts = heapVector<int>(r.PARTS, VYR_TYP_LONG);
    if (r.PART_TYPES != 0) e.partTypes = heapVector<int>(r.PART_TYPES, VYR_TYP_LONG);
    if (r.ATTRIBUTES != 0) {
      const std::vector<std::string> rows = attributeRows(heapVar(r.ATTRIBUTES));
      if (rows.size() != 1) throw std::runtime_error("attribute record of more than one row");
      e.attributes = rows[0];
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<VYR_HVID> heapIds(const vyrhost::Var& result) {
  int64_t count = 0;
  const VYR_ShapeEntity_t* records = entityRecords(result, &count);
  std::vector<VYR_HVID> ids;
  for (int64_t k = 0; k < count; ++k) {
    const VYR_ShapeEntity_t& r = records[k];
    for (VYR_HVID id : {r.VERTICES, r.MEASURE, r.PARTS, r.PART_TYPES, r.ATTRIBUTES})
      if (id != 0) ids.push_back(id);
  }
  return ids;
}

// The records keep their identifiers after this, so entityValues must have copied what is needed
// first, and a result should be freed only once.
void freeEntityHeap(const vyrhost::Var& result) {
  for (VYR_HVID id : heapIds(result)) VYR_HeapVarDelete(id, 0, 0);
}

void patchRecord(const std::string& base, int record, int offset, const std::string& bytes) {
  std::ifstream shx(base + ".shx", std::ios::binary);
  // The index has a 100-byte header and 8 bytes per entry, so record 2 is at byte 116. An entry
  // past the end fails the read below, before the .shp is opened.
  shx.seekg(100 + 8 * record);
  unsigned char be[4];
  if (!shx.read(reinterpret_cast<char*>(be), 4)) throw std::runtime_error("no such record");
  // The offset is big-endian and counts 16-bit words. For the first record it is normally 50, so
  // its content starts at 50 * 2 + 8 = 108, after the 8-byte record header.
  const long words = (long(be[0]) << 24) | (long(be[1]) << 16) | (long(be[2]) << 8) | be[3];
  // Opening for both input and output keeps the existing contents; output alone would truncate the
  // file.
  std::fstream shp(base + ".shp", std::ios::binary | std::ios::in | std::ios::out);
  shp.seekp(words * 2 + 8 + offset);
  // Nothing checks the record's length, so offset plus size must stay within it or the next record
  // is overwritten.
  shp.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!shp) throw std::runtime_error("patch failed");
}

void patchRecordDouble(const std::string& base, int record, int offset, double value) {
  std::string bytes(sizeof value, '\0');
  // The bytes are copied in host order, which matches the little-endian record contents only on a
  // little-endian machine.
  std::memcpy(bytes.data(), &value, sizeof value);
  patchRecord(base, record, offset, bytes);
}

void patchRecordInt(const std::string& base, int record, int offset, int32_t value) {
  std::string bytes(sizeof value, '\0');
  std::memcpy(bytes.data(), &value, sizeof value);
  patchRecord(base, record, offset, bytes);
}

void patchFileDouble(const std::string& path, long offset, double value) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(reinterpret_cast<const char*>(&value), sizeof value);
  if (!f) throw std::runtime_error("patch failed");
}

void patchHeaderExtent(const std::string& base, int which, double value) {
  // The four values are consecutive doubles from byte 36, so `which` = 3 lands on byte 60.
  patchFileDouble(base + ".shp", 36 + 8 * which, value);
  patchFileDouble(base + ".shx", 36 + 8 * which, value);
}

shapetest::Shape squares(double x, double y, double size, int parts) {
  shapetest::Shape s;
  for (int p = 0; p < parts; ++p) {
    // Rings are two sides apart, leaving a gap of one side so they never touch: x = 3, size = 1
    // and two parts give rings starting at 3 and 5. Each runs clockwise, the direction of an outer
    // ring, and repeats its first point to close.
    const double x0 = x + p * 2 * size;
    s.parts.push_back({{x0, y}, {x0, y + size}, {x0 + size, y + size}, {x0 + size, y}, {x0, y}});
  }
  return s;
}

void writeNumberedPolygons(const std::string& base, int count, const std::string& namePrefix,
                           int nameWidth) {
  std::vector<shapetest::Shape> shapes;
  shapetest::Table table{{{"NAME", FTString, nameWidth, 0}, {"ID", FTInteger, 6, 0}}, {}};
  for (int i = 0; i < count; ++i) {
    // Even entities get one ring and odd ones two, so part and vertex counts vary between
    // neighbours. Shape and table row are added in the same pass, which keeps record i with entity
    // i.
    shapes.push_back(squares(i, -i, 1, 1 + i % 2));
    table.records.push_back({namePrefix + std::to_string(i), static_cast<long long>(i)});
  }
  shapetest::writeShapes(base, SHPT_POLYGON, shapes, table);
}

}  // namespace readingtest
