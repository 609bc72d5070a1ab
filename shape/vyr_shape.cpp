// Entry point, session-reset hook and method routines of the class VYRFFSHAPE.
#include "vyr_shape.h"

#include <cstring>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>
#include <stdexcept>

#include "ffShapeGuards.h"
#include "ffShapeHelpers.h"
#include "ffShapePerThreadFileCache.h"
#include "ffShapeReadHooks.h"
#include "ffShapeReadSupport.h"
#include "ffShapeThreadGetAttributes.h"
#include "ffShapeThreadGetBounds.h"
#include "ffShapeThreadGetEntity.h"

VYR_StructDefPtr s_pEntityStructDef = nullptr;
VYR_StructDefPtr s_pAttrInfoStructDef = nullptr;

extern "C" int VYR_Load(void) {
  VYR_PDSInit_vyr_shape();
  VYR_ObjSetSessionResetFunc(VYR_StructDefPtr_VYRFFSHAPE(), ffShapeResetSession);
  s_pEntityStructDef = VYR_StructDefPtr_VYR_SHAPE_ENTITY();
  s_pAttrInfoStructDef = VYR_StructDefPtr_VYR_SHAPE_ATTRIBUTE();
  vyr_shape_msg_block = _VYR_vyr_shape_msg_init();
  if (vyr_shape_msg_block == nullptr) return 0;
  return _VYR_vyr_shape_rtn_init();
}

void ffShapeResetSession(vyr_heap_variable* object) {
  VYR_VARIABLE ref;
  std::memset(&ref, 0, sizeof ref);
  ref.type = VYR_TYP_OBJREF;
  ref.flags = 0;
  ref.value.hvid = object->hash_id;
  VYR_VARIABLE* argv[] = {&ref};
  VYR_ffShapeCleanup(1, argv);
}

// BEGIN INIT OPEN
namespace {

// Keyword record of INIT and OPEN.
struct OpenKeywords {
  int freeFlag;
  int DBF_ONLY;
  int UPDATE;
  int ENTITY_TYPE;
};

VYR_KW_PAR open_kw_pars[] = {
    {"DBF_ONLY", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(OpenKeywords, DBF_ONLY)},
    {"ENTITY_TYPE", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr,
     VYR_KW_OFFSETOF(OpenKeywords, ENTITY_TYPE)},
    {"UPDATE", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(OpenKeywords, UPDATE)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

// Most plain arguments INIT and OPEN accept (the object, the file name).
constexpr int kOpenMaxArgs = 2;

VYR_FFShape_t* instanceOf(VYR_VARIABLE* object) {
  return static_cast<VYR_FFShape_t*>(VYR_ObjGetInstanceData(object, 0, "VYRFFSHAPE", 1));
}

// The text of a string argument; "" for an empty string.
std::string fileNameArgument(VYR_VARIABLE* arg) {
  const VYR_STRING_DESC* desc = VYR_VarGet1EltStringDesc(arg, nullptr, 1);
  if (desc == nullptr || desc->length <= 0 || desc->text == nullptr) return {};
  return std::string(desc->text, static_cast<size_t>(desc->length));
}

bool validShapeTypeToCreate(int type) {
  switch (type) {
    case SHPT_POINT: case SHPT_ARC: case SHPT_POLYGON: case SHPT_MULTIPOINT:
    case SHPT_POINTZ: case SHPT_ARCZ: case SHPT_POLYGONZ: case SHPT_MULTIPOINTZ:
    case SHPT_POINTM: case SHPT_ARCM: case SHPT_POLYGONM: case SHPT_MULTIPOINTM:
    case SHPT_MULTIPATCH:
      return true;
    default:
      return false;
  }
}

// The shared body of INIT and OPEN once the name is known: the opener's
// arguments from the keyword record.
int openFromKeywords(VYR_FFShape_t* shape, const std::string& name, const OpenKeywords& kw) {
  const int entityType = kw.ENTITY_TYPE == 0 ? -1 : kw.ENTITY_TYPE;
  return ffShapefileOpen(shape, name.c_str(), kw.UPDATE, entityType, kw.DBF_ONLY);
}

}  // namespace

VYR_VARIABLE* VYR_ffShapeInit(int argc, VYR_VARIABLE* argv[], char* argk) {
  OpenKeywords kw{};
  VYR_VARIABLE* plain[kOpenMaxArgs + 1] = {};
  const int nPlain = VYR_KWProcessByOffset(argc, argv, argk, open_kw_pars, plain, 1, &kw);
  ffShapeGuards::KWFreeGuard freeKeywords(&kw.freeFlag);
  VYR_FFShape_t* shape = instanceOf(plain[0]);
  ffShapeGuards::TempVar result(VYR_GettmpInt(1));
  // Without a file name the object starts empty; the keywords are ignored.
  if (nPlain > 1 && shape != nullptr) {
    if (openFromKeywords(shape, fileNameArgument(plain[1]), kw) != 1) {
      result.get()->value.i = 0;
    }
  }
  return result.release();
}

VYR_VARIABLE* VYR_ffShapeOpen(int argc, VYR_VARIABLE* argv[], char* argk) {
  OpenKeywords kw{};
  VYR_VARIABLE* plain[kOpenMaxArgs + 1] = {};
  const int nPlain = VYR_KWProcessByOffset(argc, argv, argk, open_kw_pars, plain, 1, &kw);
  ffShapeGuards::KWFreeGuard freeKeywords(&kw.freeFlag);
  VYR_FFShape_t* shape = instanceOf(plain[0]);
  if (shape != nullptr && shape->ISOPEN != 0) ffShapeRaise(VYR_M_SHAPE_FILEOPEN);
  // OPEN with only the object has no file to open: a failed open, result 0,
  // and the object stays as it is.
  const std::string name = nPlain > 1 ? fileNameArgument(plain[1]) : std::string();
  ffShapeGuards::TempVar result(VYR_GettmpInt(0));
  if (nPlain > 1 && shape != nullptr && openFromKeywords(shape, name, kw) == 1) {
    result.get()->value.i = 1;
  }
  return result.release();
}

int ffShapefileOpen(VYR_FFShape_t* shape, const char* name, int update, int entityType,
                    int dbfOnly) {
  const char* mode = update != 0 ? "rb+" : "rb";
  ffShapeGuards::SHPPtr shp;
  ffShapeGuards::DBFPtr dbf;
  int isOpen = 0;
  int shpType = entityType;
  int entities = 0;
  bool opensExisting = false;

  // Creating files under an empty name would make hidden files called
  // ".shp", ".shx" and ".dbf" in the current directory; refuse instead.
  const bool creates = entityType > 0 || dbfOnly > 1;
  if (creates && name[0] == '\0') return 0;

  if (entityType > 0 && dbfOnly == 0) {
    if (!validShapeTypeToCreate(entityType)) return -1;
    shp.reset(SHPCreate(name, entityType));
    if (shp == nullptr) return 0;
    isOpen = 3;
    dbf.reset(DBFCreate(name));
  } else if (entityType > 0 || dbfOnly > 1) {
    // A new attribute table alone; any entity type is kept as given.
    isOpen = 3;
    dbf.reset(DBFCreate(name));
  } else if (dbfOnly == 0) {
    // Read-only handles go through the module's buffered read hooks, as the
    // per-thread pairs do: no seek system call per record read.
    shp.reset(update != 0 ? SHPOpen(name, mode) : ffShapeReadHooks::openGeometry(name));
    if (shp == nullptr) return 0;
    SHPGetInfo(shp.get(), &entities, &shpType, nullptr, nullptr);
    dbf.reset(update != 0 ? DBFOpen(name, mode) : ffShapeReadHooks::openAttributes(name));
    isOpen = update != 0 ? 3 : 1;
    opensExisting = true;
  } else {
    // An existing attribute table alone (DBF_ONLY 1 or negative); a missing
    // one leaves the object open without handles.
    dbf.reset(update != 0 ? DBFOpen(name, mode) : ffShapeReadHooks::openAttributes(name));
    isOpen = update != 0 ? 3 : 1;
    opensExisting = true;
  }

  if (opensExisting && ffShapePerThreadFileCache::useCache() &&
      entities > static_cast<int32_t>(ffShapePerThreadFileCache::entityThreshold())) {
    ffShapePerThreadFileCache::instance()->insert(name, dbfOnly != 0);
  }

  VYR_StrStore(&shape->FILENAME, name);
  shape->ISOPEN = static_cast<int16_t>(isOpen);
  shape->SHAPEHANDLE = shp.release();
  shape->DBFHANDLE = dbf.release();
  shape->SHPTYPE = static_cast<int16_t>(shpType);
  return 1;
}
// END INIT OPEN

// BEGIN CLOSE CLEANUP
namespace {

// CLOSE and CLEANUP: drop the cache entry, close both handles, delete the
// attribute template, empty the file name. Safe on an object in any state.
void releaseShapefile(VYR_VARIABLE* object) {
  auto* shape = static_cast<VYR_FFShape_t*>(VYR_ObjGetInstanceData(object, 0, "VYRFFSHAPE", 1));
  if (shape == nullptr) return;
  if (shape->FILENAME.length > 0 && shape->FILENAME.text != nullptr) {
    ffShapePerThreadFileCache::instance()->erase(
        std::string(shape->FILENAME.text, static_cast<size_t>(shape->FILENAME.length)));
  }
  if (shape->SHAPEHANDLE != nullptr) SHPClose(shape->SHAPEHANDLE);
  shape->SHAPEHANDLE = nullptr;
  if (shape->DBFHANDLE != nullptr) DBFClose(shape->DBFHANDLE);
  shape->DBFHANDLE = nullptr;
  if (shape->PATTRIBUTE != 0 && VYR_HeapVarHashFind(shape->PATTRIBUTE) != nullptr) {
    VYR_HeapVarDelete(shape->PATTRIBUTE, 0, 0);
  }
  shape->ISOPEN = 0;
  shape->SHPTYPE = 0;
  shape->PATTRIBUTE = 0;
  VYR_StrDelete(&shape->FILENAME, 1);
}

}  // namespace

void VYR_ffShapeCleanup(int, VYR_VARIABLE* argv[]) { releaseShapefile(argv[0]); }
void VYR_ffShapeClose(int, VYR_VARIABLE* argv[]) { releaseShapefile(argv[0]); }
// END CLOSE CLEANUP

// BEGIN ADDATTRIBUTE
namespace {

// Keyword record of ADDATTRIBUTE.
struct AddAttributeKeywords {
  int freeFlag;
  int DATE;
  int LOGICAL;
  int PRECISION;
  int PRECISION_given;  // set by the host when PRECISION was present
};

VYR_KW_PAR add_kw_pars[] = {
    {"DATE", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(AddAttributeKeywords, DATE)},
    {"LOGICAL", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr,
     VYR_KW_OFFSETOF(AddAttributeKeywords, LOGICAL)},
    {"PRECISION", VYR_TYP_LONG, 1, VYR_KW_ZERO,
     VYR_KW_OFFSETOF_SPECIFIED(AddAttributeKeywords, PRECISION_given),
     VYR_KW_OFFSETOF(AddAttributeKeywords, PRECISION)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

// Most plain arguments ADDATTRIBUTE accepts (object, name, type, width).
constexpr int kAddAttributeMaxArgs = 4;

}  // namespace

void VYR_ffShapeAddAttribute(int argc, VYR_VARIABLE* argv[], char* argk) {
  AddAttributeKeywords kw{};
  VYR_VARIABLE* plain[kAddAttributeMaxArgs + 1] = {};
  const int nPlain = VYR_KWProcessByOffset(argc, argv, argk, add_kw_pars, plain, 1, &kw);
  ffShapeGuards::KWFreeGuard freeKeywords(&kw.freeFlag);
  auto* shape = static_cast<VYR_FFShape_t*>(VYR_ObjGetInstanceData(plain[0], 0, "VYRFFSHAPE", 1));

  if (shape == nullptr || shape->DBFHANDLE == nullptr) ffShapeRaise(VYR_M_SHAPE_NOATTROPEN);
  if (DBFGetRecordCount(shape->DBFHANDLE) != 0) ffShapeRaise(VYR_M_SHAPE_HASRECS);

  std::string name;
  {
    const VYR_STRING_DESC* desc = VYR_VarGet1EltStringDesc(plain[1], nullptr, 1);
    if (desc != nullptr && desc->length > 0 && desc->text != nullptr) {
      name.assign(desc->text, static_cast<size_t>(desc->length));
    }
  }

  DBFFieldType fieldType = FTString;
  int width = 0;
  int decimals = 0;
  if (kw.DATE != 0) {
    fieldType = FTDate;
    width = 8;
  } else if (kw.LOGICAL != 0) {
    fieldType = FTLogical;
    width = 1;
  } else {
    // A missing type is an invalid type and a missing width an invalid
    // width: the caller gets the message that names what to pass, and no
    // field is added.
    const int type = nPlain > 2 ? VYR_LongScalar(plain[2]) : 0;
    width = nPlain > 3 ? VYR_LongScalar(plain[3]) : 0;
    switch (type) {
      case VYR_TYP_DOUBLE:
        fieldType = FTDouble;
        decimals = 8;
        if (kw.PRECISION_given != 0) {
          if (kw.PRECISION < 1 || kw.PRECISION > 39) ffShapeRaise(VYR_M_SHAPE_BADPREC);
          decimals = kw.PRECISION;
        }
        break;
      case VYR_TYP_STRING:
        fieldType = FTString;
        break;
      case VYR_TYP_LONG:
        fieldType = FTInteger;
        break;
      default:
        VYR_MessageFromBlock(vyr_shape_msg_block, VYR_M_SHAPE_BADATTRTYPE, VYR_MSG_LONGJMP,
                             VYR_TYP_LONG, VYR_TYP_DOUBLE, VYR_TYP_STRING);
        __builtin_trap();
    }
    if (width < 1) ffShapeRaise(VYR_M_SHAPE_BADWIDTH);
  }

  // A .dbf opened read-only takes the field in memory but never stores it;
  // report that as the refusal it is rather than as success.
  if ((shape->ISOPEN & 2) == 0) ffShapeRaise(VYR_M_SHAPE_BADATTRADD);
  if (DBFAddField(shape->DBFHANDLE, name.c_str(), fieldType, width, decimals) == -1) {
    ffShapeRaise(VYR_M_SHAPE_BADATTRADD);
  }
}
// END ADDATTRIBUTE

// BEGIN GETPROPERTY
namespace getproperty {

// Keyword record: the host's free flag, then the caller's variable of each
// output keyword (null when absent).
struct Keywords {
  int32_t free;
  VYR_VARIABLE* FILENAME;
  VYR_VARIABLE* DBF_ONLY;
  VYR_VARIABLE* N_ATTRIBUTES;
  VYR_VARIABLE* N_ENTITIES;
  VYR_VARIABLE* IS_OPEN;
  VYR_VARIABLE* ENTITY_TYPE;
  VYR_VARIABLE* ATTRIBUTE_NAMES;
  VYR_VARIABLE* ATTRIBUTE_TYPES;
  VYR_VARIABLE* BBOX;
  VYR_VARIABLE* CORNERS_2D;
  VYR_VARIABLE* ATTRIBUTE_INFO;
  VYR_VARIABLE* N_RECORDS;
  VYR_VARIABLE* N_PARTS;
  VYR_VARIABLE* N_VERTICES;
  VYR_VARIABLE* UPDATE;
};

#define GP_OUT(name) {#name, 0, 1, VYR_KW_OUT_ZERO, nullptr, VYR_KW_OFFSETOF(Keywords, name)}
VYR_KW_PAR kw_pars[] = {
    GP_OUT(ATTRIBUTE_INFO), GP_OUT(ATTRIBUTE_NAMES), GP_OUT(ATTRIBUTE_TYPES), GP_OUT(BBOX),
    GP_OUT(CORNERS_2D),     GP_OUT(DBF_ONLY),        GP_OUT(ENTITY_TYPE),     GP_OUT(FILENAME),
    GP_OUT(IS_OPEN),        GP_OUT(N_ATTRIBUTES),    GP_OUT(N_ENTITIES),      GP_OUT(N_PARTS),
    GP_OUT(N_RECORDS),      GP_OUT(N_VERTICES),      GP_OUT(UPDATE),
    {nullptr, 0, 0, 0, nullptr, nullptr},
};
#undef GP_OUT

// Stores a scalar into the caller's variable through a cleared local one.
void storeScalar(VYR_VARIABLE* dest, int type, VYR_ALLTYPES value, uint8_t extraFlags = 0) {
  VYR_VARIABLE local;
  std::memset(&local, 0, sizeof local);
  VYR_StoreScalar(&local, type, &value);
  local.flags |= extraFlags;
  VYR_VarCopy(&local, dest);
}

void storeInt(VYR_VARIABLE* dest, int16_t v) {
  VYR_ALLTYPES value;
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

// Hands a finished temporary to the caller's variable; the copy uses the
// temporary up.
void storeTemp(ffShapeRead::TempVar& tmp, VYR_VARIABLE* dest) {
  VYR_VARIABLE* src = tmp.release();
  VYR_VarCopy(src, dest);
}

int fieldCountOf(const VYR_FFShape_t* shape) {
  return shape->DBFHANDLE != nullptr ? DBFGetFieldCount(shape->DBFHANDLE) : 0;
}

void requireAttributes(const VYR_FFShape_t* shape) {
  if (fieldCountOf(shape) <= 0) ffShapeRaise(VYR_M_SHAPE_NOATTRIBS);
}

// The four geometric properties: one pass over every entity of the file.
void storeBounds(VYR_FFShape_t* shape, const Keywords& kw) {
  int n = 0;
  if (kw.N_ENTITIES != nullptr) {
    n = VYR_LongScalar(kw.N_ENTITIES);
  } else if (shape->SHAPEHANDLE != nullptr) {
    SHPGetInfo(shape->SHAPEHANDLE, &n, nullptr, nullptr, nullptr);
  }
  if (n <= 0) return;

  ffShapeRead::TempVar bbox, corners, vertices, parts;
  double* boxData = nullptr;
  double* cornerData = nullptr;
  int* vertexData = nullptr;
  int* partData = nullptr;
  if (kw.BBOX != nullptr)
    boxData = reinterpret_cast<double*>(
        VYR_MakeTempVector(VYR_TYP_DOUBLE, VYR_MEMINT{4} * n, 0, bbox.out()));
  if (kw.CORNERS_2D != nullptr)
    cornerData = reinterpret_cast<double*>(VYR_MakeTempVector(VYR_TYP_DOUBLE, 4, 0, corners.out()));
  if (kw.N_VERTICES != nullptr)
    vertexData = reinterpret_cast<int*>(VYR_MakeTempVector(VYR_TYP_LONG, n, 0, vertices.out()));
  if (kw.N_PARTS != nullptr)
    partData = reinterpret_cast<int*>(VYR_MakeTempVector(VYR_TYP_LONG, n, 0, parts.out()));
  if ((kw.BBOX != nullptr && boxData == nullptr) || (kw.CORNERS_2D != nullptr && cornerData == nullptr) ||
      (kw.N_VERTICES != nullptr && vertexData == nullptr) || (kw.N_PARTS != nullptr && partData == nullptr))
    ffShapeRaise(VYR_M_SHAPE_ENTREADERR);

  ffShapeThreadGetBounds task(shape, cornerData, boxData, vertexData, partData);
  ffShapePerThreadFileCache::PairListRef pairs =
      ffShapePerThreadFileCache::instance()->at(ffShapeRead::fileNameOf(shape));
  bool ok;
  if (ffShapePerThreadFileCache::useCache() && pairs && !pairs->empty()) {
    ok = task.execute(pairs->size(), static_cast<unsigned long>(n));
  } else {
    task.runSingleThreaded(static_cast<unsigned long>(n));
    ok = task.isOk();
  }
  if (!ok) ffShapeRaise(VYR_M_SHAPE_ENTREADERR);

  if (kw.BBOX != nullptr) storeTemp(bbox, kw.BBOX);
  if (kw.CORNERS_2D != nullptr) storeTemp(corners, kw.CORNERS_2D);
  if (kw.N_VERTICES != nullptr) storeTemp(vertices, kw.N_VERTICES);
  if (kw.N_PARTS != nullptr) storeTemp(parts, kw.N_PARTS);
}

}  // namespace getproperty

void VYR_ffShapeGetProperty(int argc, VYR_VARIABLE* argv[], char* argk) {
  using namespace getproperty;
  Keywords kw;
  std::memset(&kw, 0, sizeof kw);
  VYR_VARIABLE* plain[8] = {};
  VYR_KWProcessByOffset(argc, argv, argk, kw_pars, plain, 1, &kw);
  ffShapeRead::KeywordFree freeKeywords(&kw.free);
  auto* shape =
      static_cast<VYR_FFShape_t*>(VYR_ObjGetInstanceData(plain[0], 0, "VYRFFSHAPE", 1));
  if (shape == nullptr) ffShapeRaise(VYR_M_SHAPE_NOTOPEN);

  if (kw.ENTITY_TYPE != nullptr) storeInt(kw.ENTITY_TYPE, shape->ISOPEN != 0 ? shape->SHPTYPE : -1);
  if (kw.FILENAME != nullptr) {
    VYR_ALLTYPES value;
    std::memset(&value, 0, sizeof value);
    value.str = shape->FILENAME;
    VYR_VARIABLE local;
    std::memset(&local, 0, sizeof local);
    VYR_StoreScalar(&local, VYR_TYP_STRING, &value);
    try {
      VYR_VarCopy(&local, kw.FILENAME);
    } catch (...) {
      VYR_StrDelete(&local.value.str, 1);
      throw;
    }
    VYR_StrDelete(&local.value.str, 1);
  }
  if (kw.IS_OPEN != nullptr) storeInt(kw.IS_OPEN, shape->ISOPEN);
  if (kw.UPDATE != nullptr) {
    VYR_ALLTYPES value;
    std::memset(&value, 0, sizeof value);
    value.c = shape->ISOPEN == 3 ? 1 : 0;
    storeScalar(kw.UPDATE, VYR_TYP_BYTE, value, VYR_VFLAG_X80);
  }
  if (kw.DBF_ONLY != nullptr)
    storeInt(kw.DBF_ONLY, shape->DBFHANDLE != nullptr && shape->SHAPEHANDLE == nullptr ? 1 : 0);
  if (kw.N_ENTITIES != nullptr) {
    int n = 0;
    if (shape->SHAPEHANDLE != nullptr) SHPGetInfo(shape->SHAPEHANDLE, &n, nullptr, nullptr, nullptr);
    storeLong(kw.N_ENTITIES, n);
  }
  if (kw.N_ATTRIBUTES != nullptr) storeLong(kw.N_ATTRIBUTES, fieldCountOf(shape));

  char name[XBASE_FLDNAME_LEN_READ + 1];
  if (kw.ATTRIBUTE_NAMES != nullptr) {
    requireAttributes(shape);
    const int n = fieldCountOf(shape);
    ffShapeRead::TempVar names;
    auto* descs = reinterpret_cast<VYR_STRING_DESC*>(VYR_MakeTempVector(VYR_TYP_STRING, n, 0, names.out()));
    if (descs == nullptr) ffShapeRaise(VYR_M_SHAPE_NOATTRIBS);
    for (int i = 0; i < n; ++i) {
      name[0] = '\0';
      DBFGetFieldInfo(shape->DBFHANDLE, i, name, nullptr, nullptr);
      VYR_StrStore(&descs[i], name);
    }
    storeTemp(names, kw.ATTRIBUTE_NAMES);
  }
  if (kw.ATTRIBUTE_TYPES != nullptr) {
    requireAttributes(shape);
    const int n = fieldCountOf(shape);
    ffShapeRead::TempVar types;
    auto* out = reinterpret_cast<int32_t*>(VYR_MakeTempVector(VYR_TYP_LONG, n, 0, types.out()));
    if (out == nullptr) ffShapeRaise(VYR_M_SHAPE_NOATTRIBS);
    for (int i = 0; i < n; ++i) out[i] = DBFGetFieldInfo(shape->DBFHANDLE, i, nullptr, nullptr, nullptr);
    storeTemp(types, kw.ATTRIBUTE_TYPES);
  }
  if (kw.ATTRIBUTE_INFO != nullptr) {
    requireAttributes(shape);
    const int n = fieldCountOf(shape);
    ffShapeRead::TempVar info;
    auto* out = reinterpret_cast<VYR_ShapeAttrInfo_t*>(
        VYR_MakeTempStructVector(s_pAttrInfoStructDef, n, info.out(), 1));
    if (out == nullptr) ffShapeRaise(VYR_M_SHAPE_NOATTRIBS);
    for (int i = 0; i < n; ++i) {
      int width = 0;
      int decimals = 0;
      name[0] = '\0';
      const DBFFieldType type = DBFGetFieldInfo(shape->DBFHANDLE, i, name, &width, &decimals);
      VYR_StrStore(&out[i].NAME, name);
      out[i].WIDTH = width;
      out[i].PRECISION = decimals;
      switch (type) {
        case FTInteger:
          out[i].TYPE = ffShapeHelpers::ConfirmFTIntegerType(shape->DBFHANDLE, i);
          break;
        case FTDouble:
          out[i].TYPE = VYR_TYP_DOUBLE;
          break;
        case FTDate:
          out[i].TYPE = VYR_TYP_LONG;
          break;
        default:
          out[i].TYPE = VYR_TYP_STRING;
          break;
      }
    }
    storeTemp(info, kw.ATTRIBUTE_INFO);
  }
  if (kw.BBOX != nullptr || kw.CORNERS_2D != nullptr || kw.N_VERTICES != nullptr ||
      kw.N_PARTS != nullptr)
    storeBounds(shape, kw);
  if (kw.N_RECORDS != nullptr)
    storeLong(kw.N_RECORDS,
              shape->DBFHANDLE != nullptr ? DBFGetRecordCount(shape->DBFHANDLE) : 0);
}
// END GETPROPERTY

// BEGIN GETATTRIBUTES
namespace getattributes {

// Keyword record: the host's free flag, ALL, ATTRIBUTE_STRUCTURE.
struct Keywords {
  int32_t free;
  int32_t ALL;
  int32_t ATTRIBUTE_STRUCTURE;
};

VYR_KW_PAR kw_pars[] = {
    {"ALL", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Keywords, ALL)},
    {"ATTRIBUTE_STRUCTURE", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr,
     VYR_KW_OFFSETOF(Keywords, ATTRIBUTE_STRUCTURE)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

}  // namespace getattributes

VYR_VARIABLE* VYR_ffShapeGetAttributes(int argc, VYR_VARIABLE* argv[], char* argk) {
  using namespace getattributes;
  Keywords kw;
  std::memset(&kw, 0, sizeof kw);
  VYR_VARIABLE* plain[8] = {};
  const int nPlain = VYR_KWProcessByOffset(argc, argv, argk, kw_pars, plain, 1, &kw);
  ffShapeRead::KeywordFree freeKeywords(&kw.free);
  auto* shape =
      static_cast<VYR_FFShape_t*>(VYR_ObjGetInstanceData(plain[0], 0, "VYRFFSHAPE", 1));
  if (shape == nullptr || shape->DBFHANDLE == nullptr || DBFGetFieldCount(shape->DBFHANDLE) <= 0)
    ffShapeRaise(VYR_M_SHAPE_NOATTRIBS);

  if (kw.ATTRIBUTE_STRUCTURE != 0) {
    // A template that interpreter code freed, or that no longer holds a
    // structure, is made anew: a blank record is always answerable.
    vyr_heap_variable* tmpl = ffShapeAttributes::attributeTemplate(
        shape, shape->DBFHANDLE, ffShapeAttributes::TemplateUse::Structure);
    if (tmpl == nullptr) ffShapeRaise(VYR_M_SHAPE_NOATTRIBS);
    ffShapeRead::TempVar blank;
    if (VYR_MakeTempStructVector(tmpl->var.value.s.sdef, 1, blank.out(), 1) == nullptr)
      ffShapeRaise(VYR_M_SHAPE_NOATTRIBS);
    return blank.release();
  }

  const int records = DBFGetRecordCount(shape->DBFHANDLE);
  if (records <= 0) ffShapeRaise(VYR_M_SHAPE_NOENTITIES);
  ffShapeRead::IndexList list;
  ffShapeRead::buildIndexList(list, kw.ALL != 0, nPlain >= 2 ? plain[1] : nullptr, records);
  VYR_VARIABLE* result =
      ffShapeHelpers::getAttributes(shape, list.data, static_cast<int>(list.count), nullptr);
  if (result == nullptr) ffShapeRaise(VYR_M_SHAPE_ATTRREADERR);
  return result;
}
// END GETATTRIBUTES

// BEGIN GETENTITY
namespace getentity {

// Keyword record: the host's free flag, ALL, ATTRIBUTES.
struct Keywords {
  int32_t free;
  int32_t ALL;
  int32_t ATTRIBUTES;
};

VYR_KW_PAR kw_pars[] = {
    {"ALL", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Keywords, ALL)},
    {"ATTRIBUTES", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Keywords, ATTRIBUTES)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

// The result vector of entity records. Unless released, it frees every heap
// variable its records name and then the vector itself: a read that fails
// part-way leaves nothing behind.
class EntityResult {
 public:
  EntityResult() = default;
  EntityResult(const EntityResult&) = delete;
  EntityResult& operator=(const EntityResult&) = delete;
  ~EntityResult() {
    if (entities_ != nullptr) ffShapeEntity::releaseHeapVariables(entities_, count_);
  }
  VYR_ShapeEntity_t* make(VYR_MEMINT count) {
    entities_ = reinterpret_cast<VYR_ShapeEntity_t*>(
        VYR_MakeTempStructVector(s_pEntityStructDef, count, var_.out(), 1));
    count_ = entities_ != nullptr ? count : 0;
    return entities_;
  }
  VYR_VARIABLE* release() {
    entities_ = nullptr;
    return var_.release();
  }

 private:
  ffShapeRead::TempVar var_;  // declared first: freed after the heap variables
  VYR_ShapeEntity_t* entities_ = nullptr;
  VYR_MEMINT count_ = 0;
};

}  // namespace getentity

VYR_VARIABLE* VYR_ffShapeGetEntity(int argc, VYR_VARIABLE* argv[], char* argk) {
  using namespace getentity;
  Keywords kw;
  std::memset(&kw, 0, sizeof kw);
  VYR_VARIABLE* plain[8] = {};
  const int nPlain = VYR_KWProcessByOffset(argc, argv, argk, kw_pars, plain, 1, &kw);
  ffShapeRead::KeywordFree freeKeywords(&kw.free);
  auto* shape =
      static_cast<VYR_FFShape_t*>(VYR_ObjGetInstanceData(plain[0], 0, "VYRFFSHAPE", 1));
  if (shape == nullptr || shape->SHAPEHANDLE == nullptr) ffShapeRaise(VYR_M_SHAPE_NOTOPEN);

  int count = 0;
  int type = 0;
  SHPGetInfo(shape->SHAPEHANDLE, &count, &type, nullptr, nullptr);
  if (count <= 0) ffShapeRaise(VYR_M_SHAPE_NOENTITIES);
  ffShapeRead::IndexList list;
  ffShapeRead::buildIndexList(list, kw.ALL != 0, nPlain >= 2 ? plain[1] : nullptr, count);

  EntityResult result;
  VYR_ShapeEntity_t* entities = result.make(list.count);
  if (entities == nullptr) ffShapeRaise(VYR_M_SHAPE_ENTREADERR);

  const bool wantAttributes = kw.ATTRIBUTES != 0;
  ffShapePerThreadFileCache::PairListRef pairs =
      ffShapePerThreadFileCache::instance()->at(ffShapeRead::fileNameOf(shape));
  bool ok;
  if (ffShapePerThreadFileCache::useCache() && pairs && !pairs->empty()) {
    ffShapeThreadGetEntity task(shape, entities, list.data, wantAttributes);
    ok = task.execute(pairs->size(), static_cast<unsigned long>(list.count));
  } else {
    ok = ffShapeEntity::readItems(shape, shape->SHAPEHANDLE, shape->DBFHANDLE, wantAttributes,
                                  list.data, entities, 0,
                                  static_cast<unsigned long>(list.count), nullptr);
  }
  if (!ok) ffShapeRaise(VYR_M_SHAPE_ENTREADERR);
  return result.release();
}
// END GETENTITY

// BEGIN SETATTRIBUTES
// Writing attribute values, and the pieces the entity writer shares with it.
namespace {
namespace ffShapeWriting {

// Frees, when the scope ends however it ends, a temporary that a host call
// made from a caller's variable (a converted copy). The caller's own
// variable, and anything that is not a temporary, is left alone.
class MadeTemporary {
 public:
  MadeTemporary(VYR_VARIABLE* made, const VYR_VARIABLE* source)
      : var_((made != nullptr && made != source && (made->flags & VYR_VFLAG_TEMP) != 0) ? made
                                                                                        : nullptr) {}
  MadeTemporary(const MadeTemporary&) = delete;
  MadeTemporary& operator=(const MadeTemporary&) = delete;
  ~MadeTemporary() {
    if (var_ != nullptr) VYR_Deltmp(var_);
  }

 private:
  VYR_VARIABLE* var_;
};

VYR_FFShape_t* objectData(VYR_VARIABLE* object) {
  return static_cast<VYR_FFShape_t*>(VYR_ObjGetInstanceData(object, 0, "VYRFFSHAPE", 1));
}

// Reads that follow a write must see it. The per-thread handle pairs of a
// large file were opened read-only when the object opened the file and know
// nothing of records appended or values written since (and Shapelib keeps the
// last written .dbf record in the writing handle's buffer). So before the
// first value is handed to Shapelib through the object's own handles, the
// file's handle list is dropped from the cache: every later read of the file
// runs on the object's own handles, which see everything written, until the
// object is closed and the file opened again.
void dropReadHandles(const VYR_FFShape_t* shape) {
  if (shape->FILENAME.length > 0 && shape->FILENAME.text != nullptr) {
    ffShapePerThreadFileCache::instance()->erase(
        std::string(shape->FILENAME.text, static_cast<size_t>(shape->FILENAME.length)));
  }
}

bool isWritable(const VYR_FFShape_t* shape) { return (shape->ISOPEN & 2) != 0; }

int fieldTypeOf(DBFHandle dbf, int field) {
  return static_cast<int>(DBFGetFieldInfo(dbf, field, nullptr, nullptr, nullptr));
}

// Raises VYR_M_SHAPE_BADATTRREC unless the structure `var` has one tag per
// field of `dbf`, each of the host type the field type map gives for it.
// Nothing is written before every tag has been checked.
void checkAttrStructure(DBFHandle dbf, const VYR_VARIABLE* var) {
  const VYR_STRUCTURE* sdef = var->value.s.sdef;
  if (sdef == nullptr || sdef->ntags != DBFGetFieldCount(dbf)) ffShapeRaise(VYR_M_SHAPE_BADATTRREC);
  for (int j = 0; j < sdef->ntags; ++j) {
    if (sdef->tags[j].var.type != ffShapeHelpers::fieldTypeMap(fieldTypeOf(dbf, j))) {
      ffShapeRaise(VYR_M_SHAPE_BADATTRREC);
    }
  }
}

// Writes the tags of one checked structure element into record `record`,
// field by field; a refused value raises VYR_M_SHAPE_ATTRSETERR and leaves
// the fields before it written.
void writeAttrElement(DBFHandle dbf, int record, const VYR_STRUCTURE* sdef, char* element) {
  for (int j = 0; j < sdef->ntags; ++j) {
    auto* value = reinterpret_cast<unsigned char*>(element + sdef->tags[j].offset);
    if (ffShapeWriteAttribute(dbf, record, j, fieldTypeOf(dbf, j), value) == 0) {
      ffShapeRaise(VYR_M_SHAPE_ATTRSETERR);
    }
  }
}

// The records a SETATTRIBUTES call writes, one per value.
std::vector<int> recordList(VYR_VARIABLE* index, VYR_MEMINT valueCount, int recordCount) {
  VYR_MEMINT indexCount = 0;
  char* indexData = nullptr;
  VYR_VarGetData(index, &indexCount, &indexData, 0);

  std::vector<int> records;
  if (indexCount == valueCount) {
    // Existing records in any order; new ones appended as R, R+1, ... in
    // increasing order.
    VYR_VARIABLE* converted = VYR_VarTypeConvert(index, VYR_TYP_LONG);
    MadeTemporary release(converted, index);
    VYR_MEMINT n = 0;
    char* data = nullptr;
    VYR_VarGetData(converted, &n, &data, 0);
    int64_t limit = recordCount;
    records.reserve(static_cast<size_t>(std::max<VYR_MEMINT>(n, 0)));
    for (VYR_MEMINT k = 0; k < n; ++k) {
      int32_t r;
      std::memcpy(&r, data + k * sizeof(int32_t), sizeof r);
      if (r < 0 || r > limit) ffShapeRaise(VYR_M_SHAPE_BADINDEX);
      if (r == limit) ++limit;
      records.push_back(r);
    }
    return records;
  }
  if (valueCount <= 0 || indexCount != 1) ffShapeRaise(VYR_M_SHAPE_BADINDXMATCH);
  const int32_t start = VYR_LongScalar(index);
  if (start < 0 || start > recordCount) ffShapeRaise(VYR_M_SHAPE_BADINDEX);
  // Consecutive records from the start; Shapelib counts records in 32 bits.
  if (static_cast<int64_t>(start) + valueCount - 1 > INT32_MAX) ffShapeRaise(VYR_M_SHAPE_BADINDEX);
  records.reserve(static_cast<size_t>(valueCount));
  for (VYR_MEMINT k = 0; k < valueCount; ++k) records.push_back(static_cast<int>(start + k));
  return records;
}

void setFieldValues(const VYR_FFShape_t* shape, const std::vector<int>& records,
                    VYR_VARIABLE* fieldArg, VYR_VARIABLE* values) {
  DBFHandle dbf = shape->DBFHANDLE;
  const int field = VYR_LongScalar(fieldArg);
  if (field < 0 || field >= DBFGetFieldCount(dbf)) ffShapeRaise(VYR_M_SHAPE_BADFIELDDEX);
  const int fieldType = fieldTypeOf(dbf, field);
  if (fieldType < 0 || fieldType > FTDate) ffShapeRaise(VYR_M_SHAPE_BADDATATYPE);
  // A structure is no value for any field; refused here rather than handed
  // to the host's number conversion.
  if ((values->flags & VYR_VFLAG_STRUCT) != 0) ffShapeRaise(VYR_M_SHAPE_BADDATATYPE);

  VYR_VARIABLE* prepared = values;
  int type = VYR_TYP_STRING;
  if (fieldType == FTString || fieldType == FTLogical) {
    if (values->type != VYR_TYP_STRING) ffShapeRaise(VYR_M_SHAPE_BADDATATYPE);
  } else {
    type = fieldType == FTDouble ? VYR_TYP_DOUBLE : VYR_TYP_LONG;
    prepared = VYR_VarTypeConvert(values, type);
  }
  MadeTemporary release(prepared, values);
  VYR_MEMINT count = 0;
  char* data = nullptr;
  VYR_VarGetData(prepared, &count, &data, 0);
  const int step = VYR_TypeSizeFunc(type);
  if (data == nullptr || count < static_cast<VYR_MEMINT>(records.size())) {
    ffShapeRaise(VYR_M_SHAPE_BADINDXMATCH);
  }
  dropReadHandles(shape);
  for (size_t k = 0; k < records.size(); ++k) {
    auto* value = reinterpret_cast<unsigned char*>(data + static_cast<VYR_MEMINT>(k) * step);
    if (ffShapeWriteAttribute(dbf, records[k], field, fieldType, value) == 0) {
      ffShapeRaise(VYR_M_SHAPE_ATTRSETERR);
    }
  }
}

void setRecords(const VYR_FFShape_t* shape, const std::vector<int>& records,
                VYR_VARIABLE* structs) {
  DBFHandle dbf = shape->DBFHANDLE;
  checkAttrStructure(dbf, structs);
  const VYR_ARRAY_DESC* arr = structs->value.s.arr;
  if (arr == nullptr || arr->data == nullptr ||
      arr->count < static_cast<VYR_MEMINT>(records.size())) {
    ffShapeRaise(VYR_M_SHAPE_BADATTRREC);
  }
  dropReadHandles(shape);
  for (size_t k = 0; k < records.size(); ++k) {
    writeAttrElement(dbf, records[k], structs->value.s.sdef,
                     arr->data + static_cast<VYR_MEMINT>(k) * arr->eltSize);
  }
}

}  // namespace ffShapeWriting
}  // namespace

int ffShapeWriteAttribute(DBFInfo* dbf, int record, int field, int fieldType,
                          unsigned char* value) {
  if (dbf == nullptr || value == nullptr) return 0;
  if (record < 0 || record > DBFGetRecordCount(dbf)) return 0;
  if (field < 0 || field >= DBFGetFieldCount(dbf)) return 0;
  int stored = 0;
  switch (fieldType) {
    case FTString: {
      VYR_STRING_DESC s;
      std::memcpy(&s, value, sizeof s);
      const char* text = (s.length > 0 && s.text != nullptr) ? s.text : "";
      stored = DBFWriteStringAttribute(dbf, record, field, text);
      break;
    }
    case FTInteger:
    case FTDate: {
      // Dates are the eight-digit number year, month, day.
      int32_t n;
      std::memcpy(&n, value, sizeof n);
      stored = DBFWriteIntegerAttribute(dbf, record, field, n);
      break;
    }
    case FTDouble: {
      double d;
      std::memcpy(&d, value, sizeof d);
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
  // Shapelib answers false when it refused the value or had to cut it to fit
  // the field (a number or text wider than the field); what it stored then
  // is not the caller's value, so the write counts as failed.
  return stored ? 1 : 0;
}

namespace {
void setAttributes(int argc, VYR_VARIABLE* argv[]) {
  VYR_FFShape_t* shape = ffShapeWriting::objectData(argv[0]);
  if (shape == nullptr || shape->DBFHANDLE == nullptr) ffShapeRaise(VYR_M_SHAPE_NOATTROPEN);
  DBFHandle dbf = shape->DBFHANDLE;
  // Shapelib accepts writes on a read-only handle and loses them when the
  // record is flushed; refuse them before anything reaches it.
  if (!ffShapeWriting::isWritable(shape)) ffShapeRaise(VYR_M_SHAPE_ATTRSETERR);

  VYR_VARIABLE* values = argv[argc - 1];
  VYR_MEMINT valueCount = 0;
  char* valueData = nullptr;
  VYR_VarGetData(values, &valueCount, &valueData, 0);
  const std::vector<int> records = ffShapeWriting::recordList(argv[1], valueCount, DBFGetRecordCount(dbf));

  // Every check of either form comes before its first write.
  if (argc >= 4) {
    ffShapeWriting::setFieldValues(shape, records, argv[2], values);
    return;
  }
  if ((values->flags & VYR_VFLAG_STRUCT) == 0) VYR_MessageVE_STRUC_REQ(values, VYR_MSG_LONGJMP);
  ffShapeWriting::setRecords(shape, records, values);
}
}  // namespace

void VYR_ffShapeSetAttribute(int argc, VYR_VARIABLE* argv[]) {
  // Memory for the record list is the only thing that fails without a
  // message of its own; it must not leave the module as a C++ exception.
  try {
    setAttributes(argc, argv);
  } catch (const std::bad_alloc&) {
    ffShapeRaise(VYR_M_SHAPE_ATTRSETERR);
  }
}
// END SETATTRIBUTES

// BEGIN PUTENTITY DESTROYENTITY
namespace {
namespace ffShapeEntityWriting {

using ffShapeWriting::MadeTemporary;

bool isPointType(int type) { return type == SHPT_POINT || type == SHPT_POINTZ || type == SHPT_POINTM; }

// Types whose vertex arrays hold x, y, z per vertex.
int coordinatesPerVertex(int type) {
  return (type == SHPT_ARCZ || type == SHPT_POLYGONZ || type == SHPT_MULTIPOINTZ ||
          type == SHPT_MULTIPATCH)
             ? 3
             : 2;
}

bool measureRequired(int type) {
  return type == SHPT_ARCM || type == SHPT_POLYGONM || type == SHPT_MULTIPOINTM ||
         type == SHPT_MULTIPATCH;
}

// Types whose part starts Shapelib writes into the file.
bool hasParts(int type) {
  return type == SHPT_ARC || type == SHPT_POLYGON || type == SHPT_ARCZ ||
         type == SHPT_POLYGONZ || type == SHPT_ARCM || type == SHPT_POLYGONM ||
         type == SHPT_MULTIPATCH;
}

// The values of a numeric heap variable converted to `type` (VYR_TYP_DOUBLE
// or VYR_TYP_LONG), at least `needed` of them. An identifier that names no
// heap variable, a variable that holds no numbers, or fewer values than the
// entity's counts require, raise VYR_M_SHAPE_BADENTPOINTER: nothing is read
// past the end of the caller's array. Owns the converted copy, if the host
// made one.
class HeapValues {
 public:
  HeapValues(vyr_heap_variable* heap, int type, VYR_MEMINT needed)
      : source_(&heap->var), converted_(convert(source_, type)), release_(converted_, source_) {
    VYR_MEMINT count = 0;
    VYR_VarGetData(converted_, &count, &data_, 0);
    if (data_ == nullptr || count < needed) ffShapeRaise(VYR_M_SHAPE_BADENTPOINTER);
  }
  const double* doubles() const { return reinterpret_cast<const double*>(data_); }
  const int* longs() const { return reinterpret_cast<const int*>(data_); }
  // Shapelib takes non-const arrays but only reads them.
  double* doublesForShapelib() const { return reinterpret_cast<double*>(data_); }
  int* longsForShapelib() const { return reinterpret_cast<int*>(data_); }

 private:
  static VYR_VARIABLE* convert(VYR_VARIABLE* var, int type) {
    // Structures, references and undefined variables hold no numbers; they
    // are refused here rather than handed to the host's conversion.
    if ((var->flags & VYR_VFLAG_STRUCT) != 0 || var->type == VYR_TYP_UNDEF ||
        var->type == VYR_TYP_STRUCT || var->type == VYR_TYP_PTR || var->type == VYR_TYP_OBJREF) {
      ffShapeRaise(VYR_M_SHAPE_BADENTPOINTER);
    }
    return VYR_VarTypeConvert(var, type);
  }

  VYR_VARIABLE* source_;
  VYR_VARIABLE* converted_;
  MadeTemporary release_;
  char* data_ = nullptr;
};

vyr_heap_variable* requireHeap(VYR_HVID id) {
  vyr_heap_variable* heap = VYR_HeapVarHashFind(id);
  if (heap == nullptr) ffShapeRaise(VYR_M_SHAPE_BADENTPOINTER);
  return heap;
}

struct ShapeObjectDeleter {
  void operator()(SHPObject* object) const { SHPDestroyObject(object); }
};
using ShapeObjectPtr = std::unique_ptr<SHPObject, ShapeObjectDeleter>;

// Appends the shape of one entity that is not skipped. Every check that
// Shapelib would answer with an abort or an unreadable file is made here,
// before Shapelib sees anything of the entity.
void appendShape(VYR_FFShape_t* shape, int fileType, VYR_ShapeEntity_t* entity) {
  const int type = entity->SHAPE_TYPE;
  // Shapelib aborts the process on an entity of another type than the
  // file's (the null shape excepted).
  if (type != fileType && type != SHPT_NULL) ffShapeRaise(VYR_M_SHAPE_CREATEERR);

  int nVertices = 1;
  int nParts = 0;
  double* x = nullptr;
  double* y = nullptr;
  double* z = nullptr;
  double* m = nullptr;
  int* partStarts = nullptr;
  int* partTypes = nullptr;
  std::vector<double> split;
  std::optional<HeapValues> parts, types, measures;

  if (isPointType(type)) {
    entity->N_VERTICES = 1;
    x = &entity->BOUNDS[0];
    y = &entity->BOUNDS[1];
    z = &entity->BOUNDS[2];
    m = &entity->BOUNDS[3];
  } else {
    nVertices = entity->N_VERTICES;
    const int d = coordinatesPerVertex(type);
    const VYR_MEMINT n = nVertices;
    {
      HeapValues vertices(requireHeap(entity->VERTICES), VYR_TYP_DOUBLE, d * n);
      // Interleaved x0, y0, (z0,) x1, ... into one block per coordinate.
      split.resize(static_cast<size_t>(d * n));
      const double* v = vertices.doubles();
      for (VYR_MEMINT i = 0; i < n; ++i) {
        for (int c = 0; c < d; ++c) split[static_cast<size_t>(c * n + i)] = v[d * i + c];
      }
    }
    x = split.data();
    y = split.data() + n;
    if (d == 3) z = split.data() + 2 * n;

    if (entity->N_PARTS > 0) {
      nParts = entity->N_PARTS;
      parts.emplace(requireHeap(entity->PARTS), VYR_TYP_LONG, nParts);
      partStarts = parts->longsForShapelib();
      if (type == SHPT_MULTIPATCH) {
        types.emplace(requireHeap(entity->PART_TYPES), VYR_TYP_LONG, nParts);
        partTypes = types->longsForShapelib();
      }
      // Starts that Shapelib would write into a file no reader accepts: the
      // first part must start at vertex 0, and no start may go back or reach
      // the vertex count.
      if (hasParts(type)) {
        const int* s = parts->longs();
        for (int i = 0; i < nParts; ++i) {
          if ((i == 0 && s[0] != 0) || (i > 0 && s[i] < s[i - 1]) || s[i] >= nVertices) {
            ffShapeRaise(VYR_M_SHAPE_CREATEERR);
          }
        }
      }
    }

    if (vyr_heap_variable* heap = VYR_HeapVarHashFind(entity->MEASURE); heap != nullptr) {
      measures.emplace(heap, VYR_TYP_DOUBLE, n);
      m = measures->doublesForShapelib();
    } else if (measureRequired(type)) {
      ffShapeRaise(VYR_M_SHAPE_BADENTPOINTER);
    }
  }

  ShapeObjectPtr object(
      SHPCreateObject(type, -1, nParts, partStarts, partTypes, nVertices, x, y, z, m));
  if (!object) ffShapeRaise(VYR_M_SHAPE_CREATEERR);
  ffShapeWriting::dropReadHandles(shape);
  if (SHPWriteObject(shape->SHAPEHANDLE, -1, object.get()) < 0) {
    ffShapeRaise(VYR_M_SHAPE_CREATEERR);
  }
}

// Writes the first element of the entity's attribute structure into .dbf
// record ISHAPE.
void writeEntityAttributes(VYR_FFShape_t* shape, const VYR_ShapeEntity_t* entity) {
  vyr_heap_variable* heap = requireHeap(entity->ATTRIBUTES);
  VYR_VARIABLE* var = &heap->var;
  if ((var->flags & VYR_VFLAG_STRUCT) == 0) VYR_MessageVE_STRUC_REQ(var, VYR_MSG_LONGJMP);
  ffShapeWriting::checkAttrStructure(shape->DBFHANDLE, var);
  const VYR_ARRAY_DESC* arr = var->value.s.arr;
  if (arr == nullptr || arr->data == nullptr || arr->count < 1) {
    ffShapeRaise(VYR_M_SHAPE_BADATTRREC);
  }
  ffShapeWriting::dropReadHandles(shape);
  ffShapeWriting::writeAttrElement(shape->DBFHANDLE, entity->ISHAPE, var->value.s.sdef, arr->data);
}

bool isEntityStructure(const VYR_VARIABLE* var) {
  const VYR_STRUCTURE* sdef = var->value.s.sdef;
  return sdef != nullptr && s_pEntityStructDef != nullptr && sdef->id != nullptr &&
         sdef->id == s_pEntityStructDef->id;
}

}  // namespace ffShapeEntityWriting
}  // namespace

namespace {
void putEntities(VYR_VARIABLE* argv[]) {
  VYR_FFShape_t* shape = ffShapeWriting::objectData(argv[0]);
  if (shape == nullptr || shape->SHAPEHANDLE == nullptr) ffShapeRaise(VYR_M_SHAPE_NOTOPEN);
  // Shapelib reports success for shapes written through a read-only handle
  // and loses them; refuse before anything reaches it.
  if (!ffShapeWriting::isWritable(shape)) ffShapeRaise(VYR_M_SHAPE_CREATEERR);

  VYR_VARIABLE* arg = argv[1];
  if ((arg->flags & VYR_VFLAG_STRUCT) == 0) VYR_MessageVE_STRUC_REQ(arg, VYR_MSG_LONGJMP);
  VYR_MEMINT count = 0;
  char* data = nullptr;
  VYR_VarGetData(arg, &count, &data, 0);
  if (count <= 0 || data == nullptr) ffShapeRaise(VYR_M_SHAPE_NOARGENTITIES);
  if (!ffShapeEntityWriting::isEntityStructure(arg)) ffShapeRaise(VYR_M_SHAPE_BADENTSTRUCT);
  const VYR_MEMINT stride = arg->value.s.arr->eltSize;

  int fileType = SHPT_NULL;
  SHPGetInfo(shape->SHAPEHANDLE, nullptr, &fileType, nullptr, nullptr);

  // One entity after the other: its shape is appended before its attribute
  // record is written, and the next entity is looked at only then.
  for (VYR_MEMINT k = 0; k < count; ++k) {
    auto* entity = reinterpret_cast<VYR_ShapeEntity_t*>(data + k * stride);
    if (entity->ATTRIBUTES != 0 && shape->DBFHANDLE == nullptr) {
      ffShapeRaise(VYR_M_SHAPE_NOATTROPEN);
    }
    // Entities without vertices (other than points) are skipped whole.
    if (!ffShapeEntityWriting::isPointType(entity->SHAPE_TYPE) && entity->N_VERTICES <= 0) continue;
    ffShapeEntityWriting::appendShape(shape, fileType, entity);
    if (entity->ATTRIBUTES != 0) ffShapeEntityWriting::writeEntityAttributes(shape, entity);
  }
}
}  // namespace

void VYR_ffShapePutEntity(int, VYR_VARIABLE* argv[]) {
  // Memory for an entity's split vertices is the only thing that fails
  // without a message of its own; it must not leave the module as a C++
  // exception. Nothing of that entity has reached Shapelib then.
  try {
    putEntities(argv);
  } catch (const std::bad_alloc&) {
    ffShapeRaise(VYR_M_SHAPE_CREATEERR);
  }
}

void VYR_ffShapeDestroyEntity(int, VYR_VARIABLE* argv[]) {
  VYR_VARIABLE* arg = argv[1];
  if ((arg->flags & VYR_VFLAG_STRUCT) == 0) VYR_MessageVE_STRUC_REQ(arg, VYR_MSG_LONGJMP);
  VYR_MEMINT count = 0;
  char* data = nullptr;
  VYR_VarGetData(arg, &count, &data, 0);
  if (count <= 0 || data == nullptr) return;
  if (!ffShapeEntityWriting::isEntityStructure(arg)) ffShapeRaise(VYR_M_SHAPE_BADENTSTRUCT);
  const VYR_MEMINT stride = arg->value.s.arr->eltSize;
  for (VYR_MEMINT k = 0; k < count; ++k) {
    const auto* entity = reinterpret_cast<const VYR_ShapeEntity_t*>(data + k * stride);
    // Identifiers that name no heap variable (already freed through another
    // copy of the structure) are passed over; the fields are not cleared.
    for (VYR_HVID id : {entity->VERTICES, entity->MEASURE, entity->PARTS, entity->PART_TYPES,
                        entity->ATTRIBUTES}) {
      if (id != 0 && VYR_HeapVarHashFind(id) != nullptr) VYR_HeapVarDelete(id, 0, 0);
    }
  }
  VYR_Delvar(arg);
}
// END PUTENTITY DESTROYENTITY
