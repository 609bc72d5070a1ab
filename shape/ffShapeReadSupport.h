// ffShapeReadSupport.h -- what the read methods (GETPROPERTY, GETATTRIBUTES,
// GETENTITY) and their worker tasks share: fast reads, and the list of
// record or entity numbers a read works through.
#pragma once

#include <shapefil.h>

#include <cstdint>

#include "ffShapeBoundary.h"
#include "vyr_shape.h"

namespace ffShapeRead {

// Lets `shp` hand out one reused object per read instead of allocating
// every array anew. Every read path of the module sets it (the result of a
// read must not depend on the path): the object then carries no Z or M
// arrays for the kinds whose records hold none. Each object must be
// destroyed before the next read through the same handle, which the read
// loops do. Setting it again is harmless.
inline void useFastReads(SHPHandle shp) {
  if (shp != nullptr) SHPSetFastModeReadObject(shp, 1);
}

// The list of record or entity numbers a read works through. Trivially
// destructible: it is taken with the arguments (phase 1 of a routine).
struct IndexList {
  ffShapeBoundary::Converted owned;  // the list's variable (made, or a converted copy)
  int* data = nullptr;               // the numbers, 32-bit
  VYR_MEMINT count = 0;
};

// Takes the index list of GETATTRIBUTES and GETENTITY over `total` records:
// every number with `all` (the index argument is then ignored), 0 without an
// index argument, else the argument converted to 32-bit integers, each of
// which must lie in 0 .. total-1 (VYR_M_SHAPE_BADINDEX for the first that
// does not, before anything is read; never clamped). Raises, so it belongs
// to a routine's argument phase.
inline IndexList takeIndexList(bool all, VYR_VARIABLE* indexArg, int total) {
  IndexList list;
  if (all || indexArg == nullptr) {
    const VYR_MEMINT count = all ? total : 1;
    VYR_VARIABLE* made = nullptr;
    list.data = reinterpret_cast<int*>(VYR_MakeTempVector(VYR_TYP_LONG, count, 2, &made));
    list.owned.var = made;
    list.owned.made = made != nullptr;
    list.count = count;
  } else {
    list.owned = ffShapeBoundary::convert(indexArg, VYR_TYP_LONG);
    char* data = nullptr;
    VYR_MEMINT count = 0;
    if (list.owned.var != nullptr) VYR_VarGetData(list.owned.var, &count, &data, 0);
    list.data = reinterpret_cast<int*>(data);
    list.count = count;
    for (VYR_MEMINT i = 0; list.data != nullptr && i < count; ++i) {
      if (list.data[i] < 0 || list.data[i] >= total) ffShapeRaise(VYR_M_SHAPE_BADINDEX);
    }
  }
  if (list.data == nullptr || list.count <= 0 || list.count > INT32_MAX)
    ffShapeRaise(VYR_M_SHAPE_INDEXALLOC);
  return list;
}

}  // namespace ffShapeRead
