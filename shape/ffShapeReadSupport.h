// ffShapeReadSupport.h -- what the read methods (GETPROPERTY, GETATTRIBUTES,
// GETENTITY) and their worker tasks share: fast reads, and the list of
// record or entity numbers a read works through.
#pragma once

#include <shapefil.h>

#include <cstdint>
#include <type_traits>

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
// destructible: it is taken with the arguments (phase 1 of a routine); the
// temporary holding the numbers (made, or a converted copy of the caller's
// index) is held by the routine's ArgTemps.
struct IndexList {
  int* data = nullptr;  // the numbers, 32-bit
  VYR_MEMINT count = 0;
};
static_assert(std::is_trivially_destructible_v<IndexList>);

// Takes the index list of GETATTRIBUTES and GETENTITY over `total` records:
// every number with `all` (the index argument is then ignored), 0 without an
// index argument, else the argument converted to 32-bit integers, each of
// which must lie in 0 .. total-1 (VYR_M_SHAPE_BADINDEX for the first that
// does not, before anything is read; never clamped). Raises, so it belongs
// to a routine's argument phase; called with nothing in `temps`, it leaves
// nothing behind when it raises (the conversion's own failure aside).
inline IndexList takeIndexList(bool all, VYR_VARIABLE* indexArg, int total,
                               ffShapeBoundary::ArgTemps& temps) {
  IndexList list;
  if (all || indexArg == nullptr) {
    const VYR_MEMINT count = all ? total : 1;
    VYR_VARIABLE* made = nullptr;
    list.data =
        reinterpret_cast<int*>(ffShapeBoundary::makeVector(VYR_TYP_LONG, count, 2, temps, &made));
    list.count = count;
  } else {
    const ffShapeBoundary::Converted index =
        ffShapeBoundary::convert(indexArg, VYR_TYP_LONG, temps);
    char* data = nullptr;
    VYR_MEMINT count = 0;
    // A converted variable is defined: this cannot raise.
    if (index.var != nullptr) ffShapeHost::varGetData(index.var, &count, &data);
    list.data = reinterpret_cast<int*>(data);
    list.count = count;
    for (VYR_MEMINT i = 0; list.data != nullptr && i < count; ++i) {
      if (list.data[i] < 0 || list.data[i] >= total) temps.raise(VYR_M_SHAPE_BADINDEX);
    }
  }
  if (list.data == nullptr || list.count <= 0 || list.count > INT32_MAX)
    temps.raise(VYR_M_SHAPE_INDEXALLOC);
  return list;
}

}  // namespace ffShapeRead
