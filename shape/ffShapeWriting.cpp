// ffShapeWriting: values and shapes taken from the caller's variables and
// handed to Shapelib, for SETATTRIBUTES and PUTENTITY.
#include "ffShapeWriting.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "ffShapeGuards.h"
#include "ffShapeHelpers.h"
#include "ffShapeKinds.h"
#include "ffShapePerThreadFileCache.h"

namespace ffShapeWriting {

bool isWritable(const VYR_FFShape_t* shape) { return (shape->ISOPEN & 2) != 0; }

int fieldTypeOf(DBFHandle dbf, int field) {
  return static_cast<int>(DBFGetFieldInfo(dbf, field, nullptr, nullptr, nullptr));
}

ValueFit numberFit(DBFInfo* dbf, int field, double value) {
  int width = 0;
  int decimals = 0;
  DBFGetFieldInfo(dbf, field, nullptr, &width, &decimals);
  if (width <= 0) return ValueFit::TooWide;
  // The text Shapelib makes of the number, before it pads or cuts it to the
  // width. A numeric field has at most 255 decimals; a double at most 309
  // digits before the point.
  char text[1024];
  const int length = std::snprintf(text, sizeof text, "%.*f", std::clamp(decimals, 0, 255), value);
  if (length < 0 || static_cast<size_t>(length) >= sizeof text) return ValueFit::TooWide;
  if (length <= width) return ValueFit::Whole;
  // Sign and digits before the point (all of it without a point: an
  // integer, or a value that is not finite).
  const std::string_view digits(text, static_cast<size_t>(length));
  const size_t integerPart = std::min(digits.find_first_of(".,"), digits.size());
  return integerPart <= static_cast<size_t>(width) ? ValueFit::Cut : ValueFit::TooWide;
}

ValueFit textFit(DBFInfo* dbf, int field, const char* text) {
  int width = 0;
  DBFGetFieldInfo(dbf, field, nullptr, &width, nullptr);
  return std::strlen(text) > static_cast<size_t>(std::max(width, 0)) ? ValueFit::Cut
                                                                     : ValueFit::Whole;
}

bool tookValue(const DBFInfo* dbf, int record) {
  return dbf->nCurrentRecord == record && dbf->bCurrentRecordModified != 0;
}

void dropReadHandles(const VYR_FFShape_t* shape) {
  const std::string key = ffShapePerThreadFileCache::keyOf(shape);
  if (!key.empty()) ffShapePerThreadFileCache::instance()->erase(key);
}

void takeAttrStructure(DBFHandle dbf, const VYR_VARIABLE* var, VYR_MEMINT elements,
                       ffShapeBoundary::ArgTemps& temps) {
  const VYR_STRUCTURE* sdef = var->value.s.sdef;
  if (sdef == nullptr || sdef->ntags != DBFGetFieldCount(dbf)) temps.raise(VYR_M_SHAPE_BADATTRREC);
  for (int j = 0; j < sdef->ntags; ++j) {
    if (sdef->tags[j].type != ffShapeHelpers::fieldTypeMap(fieldTypeOf(dbf, j))) {
      temps.raise(VYR_M_SHAPE_BADATTRREC);
    }
  }
  const VYR_ARRAY_DESC* arr = var->value.s.arr;
  if (arr == nullptr || arr->data == nullptr || arr->count < elements) {
    temps.raise(VYR_M_SHAPE_BADATTRREC);
  }
}

void writeAttrElement(DBFHandle dbf, int record, const VYR_STRUCTURE* sdef, char* element) {
  for (int j = 0; j < sdef->ntags; ++j) {
    auto* value = reinterpret_cast<unsigned char*>(element + sdef->tags[j].offset);
    if (ffShapeWriteAttribute(dbf, record, j, fieldTypeOf(dbf, j), value) == 0) {
      ffShapeBoundary::fail(VYR_M_SHAPE_ATTRSETERR);
    }
  }
}

RecordList takeRecordList(VYR_VARIABLE* index, VYR_MEMINT valueCount, int recordCount,
                          ffShapeBoundary::ArgTemps& temps) {
  VYR_MEMINT indexCount = 0;
  char* indexData = nullptr;
  ffShapeHost::varGetData(index, &indexCount, &indexData);

  RecordList list;
  if (indexCount == valueCount) {
    // Existing records in any order; new ones appended as R, R+1, ... in
    // increasing order.
    const ffShapeBoundary::Converted converted =
        ffShapeBoundary::convert(index, VYR_TYP_LONG, temps);
    char* data = nullptr;
    ffShapeHost::varGetData(converted.var, &list.count, &data);  // defined: cannot raise
    list.numbers = reinterpret_cast<const int32_t*>(data);
    int64_t limit = recordCount;
    for (VYR_MEMINT k = 0; k < list.count; ++k) {
      const int32_t r = list.numbers[k];
      if (r < 0 || r > limit) temps.raise(VYR_M_SHAPE_BADINDEX);
      if (r == limit) ++limit;
    }
    return list;
  }
  if (valueCount <= 0 || indexCount != 1) temps.raise(VYR_M_SHAPE_BADINDXMATCH);
  const int32_t start = ffShapeHost::longScalar(index);
  if (start < 0 || start > recordCount) temps.raise(VYR_M_SHAPE_BADINDEX);
  // Consecutive records from the start; Shapelib counts records in 32 bits.
  if (static_cast<int64_t>(start) + valueCount - 1 > INT32_MAX) temps.raise(VYR_M_SHAPE_BADINDEX);
  list.start = start;
  list.count = valueCount;
  return list;
}

bool isEntityStructure(const VYR_VARIABLE* var) {
  const VYR_STRUCTURE* sdef = var->value.s.sdef;
  return sdef != nullptr && s_pEntityStructDef != nullptr && sdef->id != nullptr &&
         sdef->id == s_pEntityStructDef->id;
}

namespace {

// The heap variable `id` names, or VYR_M_SHAPE_BADENTPOINTER.
vyr_heap_variable* requireHeap(VYR_HVID id, ffShapeBoundary::ArgTemps& temps) {
  vyr_heap_variable* heap = ffShapeHost::heapVarHashFind(id);
  if (heap == nullptr) temps.raise(VYR_M_SHAPE_BADENTPOINTER);
  return heap;
}

// The values of a numeric heap variable converted to `type` (VYR_TYP_DOUBLE
// or VYR_TYP_LONG), at least `needed` of them. A variable that holds no
// numbers, or fewer values than the entity's counts require, raises
// VYR_M_SHAPE_BADENTPOINTER: nothing is read past the end of the caller's
// array. Structures, references and undefined variables are refused before
// they reach the host's conversion.
template <class T>
T* heapValues(vyr_heap_variable* heap, int type, VYR_MEMINT needed,
              ffShapeBoundary::ArgTemps& temps) {
  VYR_VARIABLE* var = &heap->var;
  if ((var->flags & VYR_VFLAG_STRUCT) != 0 || var->type == VYR_TYP_UNDEF ||
      var->type == VYR_TYP_STRUCT || var->type == VYR_TYP_PTR || var->type == VYR_TYP_OBJREF) {
    temps.raise(VYR_M_SHAPE_BADENTPOINTER);
  }
  const ffShapeBoundary::Converted c = ffShapeBoundary::convert(var, type, temps);
  VYR_MEMINT count = 0;
  char* data = nullptr;
  ffShapeHost::varGetData(c.var, &count, &data);  // defined: cannot raise
  if (data == nullptr || count < needed) temps.raise(VYR_M_SHAPE_BADENTPOINTER);
  return reinterpret_cast<T*>(data);
}

}  // namespace

EntityArrays takeEntityArrays(VYR_ShapeEntity_t* entity, int fileType,
                              ffShapeBoundary::ArgTemps& temps) {
  EntityArrays a;
  const int type = entity->SHAPE_TYPE;
  if (!ffShapeKinds::isPoint(type)) {
    a.nVertices = entity->N_VERTICES;
    const VYR_MEMINT n = a.nVertices;
    a.vertexData = heapValues<double>(requireHeap(entity->VERTICES, temps), VYR_TYP_DOUBLE,
                                      ffShapeKinds::valuesPerVertex(type) * n, temps);
    if (entity->N_PARTS > 0) {
      a.nParts = entity->N_PARTS;
      a.partData =
          heapValues<int>(requireHeap(entity->PARTS, temps), VYR_TYP_LONG, a.nParts, temps);
      if (type == SHPT_MULTIPATCH) {
        a.partTypeData =
            heapValues<int>(requireHeap(entity->PART_TYPES, temps), VYR_TYP_LONG, a.nParts, temps);
      }
    }
    if (vyr_heap_variable* heap = ffShapeHost::heapVarHashFind(entity->MEASURE); heap != nullptr) {
      a.measureData = heapValues<double>(heap, VYR_TYP_DOUBLE, n, temps);
    } else if (ffShapeKinds::carriesMeasure(type)) {
      temps.raise(VYR_M_SHAPE_BADENTPOINTER);
    }
  }
  // Shapelib aborts the process on an entity of another type than the
  // file's (the null shape excepted).
  if (type != fileType && type != SHPT_NULL) temps.raise(VYR_M_SHAPE_CREATEERR);
  // Starts that Shapelib would write into a file no reader accepts: the
  // first part must start at vertex 0, and no start may go back or reach the
  // vertex count.
  if (a.nParts > 0 && ffShapeKinds::hasParts(type)) {
    const int* s = a.partData;
    for (int i = 0; i < a.nParts; ++i) {
      if ((i == 0 && s[0] != 0) || (i > 0 && s[i] < s[i - 1]) || s[i] >= a.nVertices) {
        temps.raise(VYR_M_SHAPE_CREATEERR);
      }
    }
  }
  return a;
}

void appendShape(VYR_FFShape_t* shape, VYR_ShapeEntity_t* entity, const EntityArrays& a) {
  const int type = entity->SHAPE_TYPE;
  double* x = nullptr;
  double* y = nullptr;
  double* z = nullptr;
  double* m = nullptr;
  std::vector<double> split;
  if (ffShapeKinds::isPoint(type)) {
    entity->N_VERTICES = 1;
    x = &entity->BOUNDS[0];
    y = &entity->BOUNDS[1];
    z = &entity->BOUNDS[2];
    m = &entity->BOUNDS[3];
  } else {
    // Interleaved x0, y0, (z0,) x1, ... into one block per coordinate.
    const int d = ffShapeKinds::valuesPerVertex(type);
    const VYR_MEMINT n = a.nVertices;
    split.resize(static_cast<size_t>(d * n));
    const double* v = a.vertexData;
    for (VYR_MEMINT i = 0; i < n; ++i) {
      for (int c = 0; c < d; ++c) split[static_cast<size_t>(c * n + i)] = v[d * i + c];
    }
    x = split.data();
    y = split.data() + n;
    if (d == 3) z = split.data() + 2 * n;
    m = a.measureData;
  }
  ffShapeGuards::ShapeObjectPtr object(
      SHPCreateObject(type, -1, a.nParts, a.partData, a.partTypeData, a.nVertices, x, y, z, m));
  if (!object) ffShapeBoundary::fail(VYR_M_SHAPE_CREATEERR);
  dropReadHandles(shape);
  if (SHPWriteObject(shape->SHAPEHANDLE, -1, object.get()) < 0) {
    ffShapeBoundary::fail(VYR_M_SHAPE_CREATEERR);
  }
}

VYR_VARIABLE* takeEntityAttributes(const VYR_FFShape_t* shape, const VYR_ShapeEntity_t* entity) {
  ffShapeBoundary::ArgTemps none;  // nothing is made here
  vyr_heap_variable* heap = requireHeap(entity->ATTRIBUTES, none);
  VYR_VARIABLE* var = &heap->var;
  if ((var->flags & VYR_VFLAG_STRUCT) == 0) ffShapeHost::structureRequired(var);
  takeAttrStructure(shape->DBFHANDLE, var, 1, none);
  return var;
}

}  // namespace ffShapeWriting

int ffShapeWriteAttribute(DBFInfo* dbf, int record, int field, int fieldType,
                          unsigned char* value) {
  if (dbf == nullptr || value == nullptr) return 0;
  if (record < 0 || record > DBFGetRecordCount(dbf)) return 0;
  if (field < 0 || field >= DBFGetFieldCount(dbf)) return 0;
  using ffShapeWriting::ValueFit;
  int stored = 0;
  ValueFit fit = ValueFit::Whole;
  switch (fieldType) {
    case FTString: {
      VYR_STRING_DESC s;
      std::memcpy(&s, value, sizeof s);
      const char* text = (s.length > 0 && s.text != nullptr) ? s.text : "";
      fit = ffShapeWriting::textFit(dbf, field, text);
      stored = DBFWriteStringAttribute(dbf, record, field, text);
      break;
    }
    case FTInteger:
    case FTDate: {
      // Dates are the eight-digit number year, month, day.
      int32_t n;
      std::memcpy(&n, value, sizeof n);
      fit = ffShapeWriting::numberFit(dbf, field, n);
      if (fit == ValueFit::TooWide) return 0;
      stored = DBFWriteIntegerAttribute(dbf, record, field, n);
      break;
    }
    case FTDouble: {
      double d;
      std::memcpy(&d, value, sizeof d);
      fit = ffShapeWriting::numberFit(dbf, field, d);
      if (fit == ValueFit::TooWide) return 0;
      stored = DBFWriteDoubleAttribute(dbf, record, field, d);
      break;
    }
    case FTLogical: {
      // Only an upper-case 'T' or 'F' is a logical value; anything else,
      // the empty string included, is written as null.
      VYR_STRING_DESC s;
      std::memcpy(&s, value, sizeof s);
      const char c = (s.length > 0 && s.text != nullptr) ? s.text[0] : '\0';
      stored = (c == 'T' || c == 'F') ? DBFWriteLogicalAttribute(dbf, record, field, c)
                                      : DBFWriteNULLAttribute(dbf, record, field);
      break;
    }
    default:
      return 0;
  }
  // Shapelib also answers false for every cut: a number cut into its sign or
  // integer digits never reaches it (refused above), while decimals cut to
  // the field's width and a text cut to the field are what the field can
  // hold of the value, and count as written once Shapelib took it.
  if (stored == 0 && fit == ValueFit::Cut) stored = ffShapeWriting::tookValue(dbf, record);
  return stored != 0 ? 1 : 0;
}
