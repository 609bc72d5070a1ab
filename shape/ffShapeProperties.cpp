// ffShapeProperties: the values GETPROPERTY hands out.
#include "ffShapeProperties.h"

#include <cstring>

#include "ffShapeBoundary.h"
#include "ffShapeGuards.h"
#include "ffShapeHelpers.h"
#include "ffShapePerThreadFileCache.h"
#include "ffShapeThreadGetBounds.h"

namespace ffShapeProperties {

// The value is complete, extra flags included, in a zeroed local before varCopy touches dest.
void storeScalar(VYR_VARIABLE* dest, int type, VYR_ALLTYPES value, uint8_t extraFlags) {
  VYR_VARIABLE local;
  std::memset(&local, 0, sizeof local);
  ffShapeHost::storeScalar(&local, type, &value);
  local.flags |= extraFlags;
  ffShapeHost::varCopy(&local, dest);
}

void storeInt(VYR_VARIABLE* dest, int16_t v) {
  VYR_ALLTYPES value;
  // Setting i fills only two bytes of value, which is then passed on whole; zeroing first leaves
  // the remaining bytes defined.
  std::memset(&value, 0, sizeof value);
  value.i = v;
  storeScalar(dest, VYR_TYP_INT, value);
}

void storeLong(VYR_VARIABLE* dest, int32_t v) {
  VYR_ALLTYPES value;
  std::memset(&value, 0, sizeof value);
  value.l = v;
  storeScalar(dest, VYR_TYP_LONG, value);
}

void storeString(VYR_VARIABLE* dest, const VYR_STRING_DESC& text) {
  // A variable that borrows the text: the copy makes the caller's own.
  VYR_VARIABLE local;
  std::memset(&local, 0, sizeof local);
  local.type = VYR_TYP_STRING;
  // Only the descriptor is copied here, so local points at the same characters as text and must
  // not be freed as their owner.
  local.value.str = text;
  ffShapeHost::varCopy(&local, dest);
}

void storeTemp(VYR_VARIABLE* made, VYR_VARIABLE* dest) { ffShapeHost::varCopy(made, dest); }

int fieldCountOf(const VYR_FFShape_t* shape) {
  return shape->DBFHANDLE != nullptr ? DBFGetFieldCount(shape->DBFHANDLE) : 0;
}

VYR_VARIABLE* attributeNames(const VYR_FFShape_t* shape) {
  const int n = fieldCountOf(shape);
  ffShapeGuards::TempVar names;
  VYR_STRING_DESC* descs = nullptr;
  {
    // The lock covers only the creation of the temporary. It ends before the failure check and the
    // fill loop, which touches just this call's own vector.
    ffShapeLock hold(ffShapeHelpers::globalMutex());
    descs = reinterpret_cast<VYR_STRING_DESC*>(
        ffShapeHost::makeTempVector(VYR_TYP_STRING, n, 0, names.out()));
  }
  if (descs == nullptr) ffShapeBoundary::fail(VYR_M_SHAPE_NOATTRIBS);
  char name[XBASE_FLDNAME_LEN_READ + 1];
  for (int i = 0; i < n; ++i) {
    // DBFGetFieldInfo may return without writing a name; the reset then gives an empty string
    // rather than the previous field's name.
    name[0] = '\0';
    DBFGetFieldInfo(shape->DBFHANDLE, i, name, nullptr, nullptr);
    ffShapeHost::strStore(&descs[i], name);
  }
  return names.release();
}

VYR_VARIABLE* attributeTypes(const VYR_FFShape_t* shape) {
  const int n = fieldCountOf(shape);
  ffShapeGuards::TempVar types;
  int32_t* out = nullptr;
  {
    ffShapeLock hold(ffShapeHelpers::globalMutex());
    out = reinterpret_cast<int32_t*>(ffShapeHost::makeTempVector(VYR_TYP_LONG, n, 0, types.out()));
  }
  if (out == nullptr) ffShapeBoundary::fail(VYR_M_SHAPE_NOATTRIBS);
  for (int i = 0; i < n; ++i) {
    // The return value is Shapelib's DBFFieldType, so a text field yields FTString (0), not a host
    // type code as in attributeInfo's TYPE.
    out[i] = DBFGetFieldInfo(shape->DBFHANDLE, i, nullptr, nullptr, nullptr);
  }
  return types.release();
}

VYR_VARIABLE* attributeInfo(const VYR_FFShape_t* shape) {
  const int n = fieldCountOf(shape);
  ffShapeGuards::TempVar info;
  VYR_ShapeAttrInfo_t* out = nullptr;
  {
    ffShapeLock hold(ffShapeHelpers::globalMutex());
    out = reinterpret_cast<VYR_ShapeAttrInfo_t*>(
        ffShapeHost::makeTempStructVector(s_pAttrInfoStructDef, n, info.out()));
  }
  if (out == nullptr) ffShapeBoundary::fail(VYR_M_SHAPE_NOATTRIBS);
  char name[XBASE_FLDNAME_LEN_READ + 1];
  for (int i = 0; i < n; ++i) {
    // Declared inside the loop so that no field inherits the width or decimals of the one before
    // it.
    int width = 0;
    int decimals = 0;
    name[0] = '\0';
    DBFGetFieldInfo(shape->DBFHANDLE, i, name, &width, &decimals);
    ffShapeHost::strStore(&out[i].NAME, name);
    out[i].WIDTH = width;
    out[i].PRECISION = decimals;
    // The template's tag type; a field the template cannot present (a type
    // above 4) is described as a string.
    const int type = ffShapeHelpers::attributeTagType(shape->DBFHANDLE, i);
    out[i].TYPE = type != 0 ? type : VYR_TYP_STRING;
  }
  return info.release();
}

void readBounds(VYR_FFShape_t* shape, int n, double* boxes, double* corners, int* vertexCounts,
                int* partCounts) {
  // The task takes corners before boxes, the reverse of this function's order; both are double*,
  // so the compiler would not notice a swap.
  ffShapeThreadGetBounds task(shape, corners, boxes, vertexCounts, partCounts);
  bool ok;
  // The reference in pairs keeps the handles open until execute returns, even if the cache entry
  // is dropped. The list's size, at most 64, is passed as the first argument.
  if (auto pairs = ffShapePerThreadFileCache::instance()->parallelPairs(shape)) {
    ok = task.execute(pairs->size(), static_cast<unsigned long>(n));
  } else {
    // This path returns no status, so the outcome is asked of the task afterwards.
    task.runSingleThreaded(static_cast<unsigned long>(n));
    ok = task.isOk();
  }
  // Failing after the branches means the reference to the pairs has already been let go.
  if (!ok) ffShapeBoundary::fail(VYR_M_SHAPE_ENTREADERR);
}

}  // namespace ffShapeProperties
