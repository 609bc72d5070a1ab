// Entry point, session-reset hook and the eleven method routines of the
// class VYRFFSHAPE.
//
// Every routine reads the same way (ffShapeBoundary.h): it takes its
// arguments with nothing alive that has a destructor (keyword record, whose
// temporaries are freed at once, instance data, the host calls that may
// raise, the checks callers see, in their order, every temporary it makes
// held by an ArgTemps that a failing check frees before it raises), runs its
// body through ffShapeBoundary::run, frees what it took, and returns its
// result or raises the body's pending message. The
// work itself lives in the units named for it: ffShapeFiles (opening and
// closing), ffShapeProperties, ffShapeHelpers::getAttributes,
// ffShapeEntity::readEntities, ffShapeWriting.
#include "vyr_shape.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "ffShapeBoundary.h"
#include "ffShapeFileChecks.h"
#include "ffShapeFiles.h"
#include "ffShapeHelpers.h"
#include "ffShapeKinds.h"
#include "ffShapeProperties.h"
#include "ffShapeReadSupport.h"
#include "ffShapeThreadGetAttributes.h"
#include "ffShapeThreadGetEntity.h"
#include "ffShapeWriting.h"

using ffShapeBoundary::ArgTemps;
using ffShapeBoundary::Pending;

VYR_StructDefPtr s_pEntityStructDef = nullptr;
VYR_StructDefPtr s_pAttrInfoStructDef = nullptr;

// Host calls only; nothing here has a destructor.
extern "C" int VYR_Load(void) {
  VYR_PDSInit_vyr_shape();
  ffShapeHost::objSetSessionResetFunc(VYR_StructDefPtr_VYRFFSHAPE(), ffShapeResetSession);
  s_pEntityStructDef = VYR_StructDefPtr_VYR_SHAPE_ENTITY();
  s_pAttrInfoStructDef = VYR_StructDefPtr_VYR_SHAPE_ATTRIBUTE();
  vyr_shape_msg_block = _VYR_vyr_shape_msg_init();
  if (vyr_shape_msg_block == nullptr) return 0;
  return _VYR_vyr_shape_rtn_init();
}

// CLEANUP on the object, through a reference made in this frame.
void ffShapeResetSession(vyr_heap_variable* object) {
  VYR_VARIABLE ref;
  std::memset(&ref, 0, sizeof ref);
  ref.type = VYR_TYP_OBJREF;
  ref.flags = 0;
  ref.value.hvid = object->hash_id;
  VYR_VARIABLE* argv[] = {&ref};
  VYR_ffShapeCleanup(1, argv);
}

// ------------------------------------------------------------- INIT, OPEN

namespace initopen {

// Keyword record of INIT and OPEN.
struct Keywords {
  int freeFlag;
  int DBF_ONLY;
  int UPDATE;
  int ENTITY_TYPE;
};
static_assert(std::is_trivially_destructible_v<Keywords>);

VYR_KW_PAR kw_pars[] = {
    {"DBF_ONLY", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Keywords, DBF_ONLY)},
    {"ENTITY_TYPE", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Keywords, ENTITY_TYPE)},
    {"UPDATE", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Keywords, UPDATE)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

// Opens the file named by `name` (a string argument's descriptor) for the
// object as the keywords say; 1 when it opened.
int openFile(VYR_FFShape_t* shape, const VYR_STRING_DESC* name, const Keywords& kw) {
  const std::string fileName = name != nullptr && name->length > 0 && name->text != nullptr
                                   ? std::string(name->text, static_cast<size_t>(name->length))
                                   : std::string();
  const int entityType = kw.ENTITY_TYPE == 0 ? -1 : kw.ENTITY_TYPE;
  return ffShapefileOpen(shape, fileName.c_str(), kw.UPDATE, entityType, kw.DBF_ONLY);
}

}  // namespace initopen

VYR_VARIABLE* VYR_ffShapeInit(int argc, VYR_VARIABLE* argv[], char* argk) {
  using namespace initopen;
  Keywords kw{};
  VYR_VARIABLE* plain[3] = {};
  const int nPlain = ffShapeHost::kwProcessByOffset(argc, argv, argk, kw_pars, plain, &kw);
  ffShapeBoundary::freeKeywords(kw.freeFlag);
  VYR_FFShape_t* shape = ffShapeBoundary::instanceData(plain[0]);
  // Without a file name the object starts empty; the keywords are ignored.
  const bool opens = nPlain > 1 && shape != nullptr;
  const VYR_STRING_DESC* name = opens ? ffShapeHost::varGet1EltStringDesc(plain[1]) : nullptr;

  int opened = 1;
  const Pending pending = ffShapeBoundary::run([&] {
    if (opens) opened = openFile(shape, name, kw) == 1 ? 1 : 0;
  });
  ffShapeBoundary::raisePending(pending);
  ffShapeLock hold(ffShapeHelpers::globalMutex());
  return ffShapeHost::gettmpInt(static_cast<int16_t>(opened));
}

VYR_VARIABLE* VYR_ffShapeOpen(int argc, VYR_VARIABLE* argv[], char* argk) {
  using namespace initopen;
  Keywords kw{};
  VYR_VARIABLE* plain[3] = {};
  const int nPlain = ffShapeHost::kwProcessByOffset(argc, argv, argk, kw_pars, plain, &kw);
  ffShapeBoundary::freeKeywords(kw.freeFlag);
  VYR_FFShape_t* shape = ffShapeBoundary::instanceData(plain[0]);
  if (shape != nullptr && shape->ISOPEN != 0) ffShapeRaise(VYR_M_SHAPE_FILEOPEN);
  // OPEN with only the object has no file to open: a failed open, result 0,
  // and the object stays as it is.
  const VYR_STRING_DESC* name = nPlain > 1 ? ffShapeHost::varGet1EltStringDesc(plain[1]) : nullptr;

  int opened = 0;
  const Pending pending = ffShapeBoundary::run([&] {
    if (nPlain > 1 && shape != nullptr) opened = openFile(shape, name, kw) == 1 ? 1 : 0;
  });
  ffShapeBoundary::raisePending(pending);
  ffShapeLock hold(ffShapeHelpers::globalMutex());
  return ffShapeHost::gettmpInt(static_cast<int16_t>(opened));
}

// ---------------------------------------------------------- CLOSE, CLEANUP

void VYR_ffShapeCleanup(int, VYR_VARIABLE* argv[]) {
  VYR_FFShape_t* shape = ffShapeBoundary::instanceData(argv[0]);
  if (shape == nullptr) return;
  ffShapeBoundary::raisePending(
      ffShapeBoundary::run([&] { ffShapeFiles::releaseShapefile(shape); }));
}

void VYR_ffShapeClose(int, VYR_VARIABLE* argv[]) {
  VYR_FFShape_t* shape = ffShapeBoundary::instanceData(argv[0]);
  if (shape == nullptr) return;
  ffShapeBoundary::raisePending(
      ffShapeBoundary::run([&] { ffShapeFiles::releaseShapefile(shape); }));
}

// ------------------------------------------------------------ ADDATTRIBUTE

namespace addattribute {

// Keyword record of ADDATTRIBUTE.
struct Keywords {
  int freeFlag;
  int DATE;
  int LOGICAL;
  int PRECISION;
  int PRECISION_given;  // set by the host when PRECISION was present
};
static_assert(std::is_trivially_destructible_v<Keywords>);

VYR_KW_PAR kw_pars[] = {
    {"DATE", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Keywords, DATE)},
    {"LOGICAL", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Keywords, LOGICAL)},
    {"PRECISION", VYR_TYP_LONG, 1, VYR_KW_ZERO,
     VYR_KW_OFFSETOF_SPECIFIED(Keywords, PRECISION_given), VYR_KW_OFFSETOF(Keywords, PRECISION)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

}  // namespace addattribute

void VYR_ffShapeAddAttribute(int argc, VYR_VARIABLE* argv[], char* argk) {
  using namespace addattribute;
  Keywords kw{};
  VYR_VARIABLE* plain[5] = {};
  const int nPlain = ffShapeHost::kwProcessByOffset(argc, argv, argk, kw_pars, plain, &kw);
  ffShapeBoundary::freeKeywords(kw.freeFlag);
  VYR_FFShape_t* shape = ffShapeBoundary::instanceData(plain[0]);
  if (shape == nullptr || shape->DBFHANDLE == nullptr) ffShapeRaise(VYR_M_SHAPE_NOATTROPEN);
  if (DBFGetRecordCount(shape->DBFHANDLE) != 0) ffShapeRaise(VYR_M_SHAPE_HASRECS);
  // An interpreter may answer null for a name that is not a string: the
  // name is then "", as for an empty string.
  const VYR_STRING_DESC* name = ffShapeHost::varGet1EltStringDesc(plain[1]);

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
    const int type = nPlain > 2 ? ffShapeHost::longScalar(plain[2]) : 0;
    width = nPlain > 3 ? ffShapeHost::longScalar(plain[3]) : 0;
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
        ffShapeHost::messageFromBlock(vyr_shape_msg_block, VYR_M_SHAPE_BADATTRTYPE, VYR_TYP_LONG,
                                      VYR_TYP_DOUBLE, VYR_TYP_STRING);
    }
    if (width < 1) ffShapeRaise(VYR_M_SHAPE_BADWIDTH);
  }
  // A .dbf opened read-only takes the field in memory but never stores it;
  // report that as the refusal it is rather than as success.
  if (!ffShapeWriting::isWritable(shape)) ffShapeRaise(VYR_M_SHAPE_BADATTRADD);

  const Pending pending = ffShapeBoundary::run([&] {
    const std::string fieldName = name != nullptr && name->length > 0 && name->text != nullptr
                                      ? std::string(name->text, static_cast<size_t>(name->length))
                                      : std::string();
    if (DBFAddField(shape->DBFHANDLE, fieldName.c_str(), fieldType, width, decimals) == -1) {
      ffShapeBoundary::fail(VYR_M_SHAPE_BADATTRADD);
    }
  });
  ffShapeBoundary::raisePending(pending);
}

// ------------------------------------------------------------- GETPROPERTY

namespace getproperty {

// Keyword record: the host's free flag, then the caller's variable of each
// output keyword (null when absent).
struct Keywords {
  int32_t freeFlag;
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
static_assert(std::is_trivially_destructible_v<Keywords>);

#define GP_OUT(name) \
  { #name, 0, 1, VYR_KW_OUT_ZERO, nullptr, VYR_KW_OFFSETOF(Keywords, name) }
VYR_KW_PAR kw_pars[] = {
    GP_OUT(ATTRIBUTE_INFO),  GP_OUT(ATTRIBUTE_NAMES),
    GP_OUT(ATTRIBUTE_TYPES), GP_OUT(BBOX),
    GP_OUT(CORNERS_2D),      GP_OUT(DBF_ONLY),
    GP_OUT(ENTITY_TYPE),     GP_OUT(FILENAME),
    GP_OUT(IS_OPEN),         GP_OUT(N_ATTRIBUTES),
    GP_OUT(N_ENTITIES),      GP_OUT(N_PARTS),
    GP_OUT(N_RECORDS),       GP_OUT(N_VERTICES),
    GP_OUT(UPDATE),          {nullptr, 0, 0, 0, nullptr, nullptr},
};
#undef GP_OUT

// One attribute property: NOATTRIBS without fields, else the body's
// temporary handed to the caller's variable. Phases 2 and 3 in small.
// The temporary is handed over by VYR_VarCopy, which uses it up.
template <class Make>
void storeAttributeProperty(const VYR_FFShape_t* shape, VYR_VARIABLE* dest, Make make) {
  if (ffShapeProperties::fieldCountOf(shape) <= 0) ffShapeRaise(VYR_M_SHAPE_NOATTRIBS);
  VYR_VARIABLE* made = nullptr;
  ffShapeBoundary::raisePending(ffShapeBoundary::run([&] { made = make(shape); }));
  ffShapeProperties::storeTemp(made, dest);
}

// The four geometric properties of GETPROPERTY (BBOX, CORNERS_2D,
// N_VERTICES, N_PARTS): one pass over entities 0 .. n-1 into the vectors
// asked for, then each vector handed to its keyword.
void storeGeometryProperties(VYR_FFShape_t* shape, const Keywords& kw, int n) {
  ArgTemps temps;
  VYR_VARIABLE *bbox = nullptr, *corners = nullptr, *vertices = nullptr, *parts = nullptr;
  double* boxData = nullptr;
  double* cornerData = nullptr;
  int* vertexData = nullptr;
  int* partData = nullptr;
  using ffShapeBoundary::makeVector;
  if (kw.BBOX != nullptr) {
    boxData =
        reinterpret_cast<double*>(makeVector(VYR_TYP_DOUBLE, VYR_MEMINT{4} * n, 0, temps, &bbox));
  }
  if (kw.CORNERS_2D != nullptr) {
    cornerData = reinterpret_cast<double*>(makeVector(VYR_TYP_DOUBLE, 4, 0, temps, &corners));
  }
  if (kw.N_VERTICES != nullptr) {
    vertexData = reinterpret_cast<int*>(makeVector(VYR_TYP_LONG, n, 0, temps, &vertices));
  }
  if (kw.N_PARTS != nullptr) {
    partData = reinterpret_cast<int*>(makeVector(VYR_TYP_LONG, n, 0, temps, &parts));
  }
  if ((kw.BBOX != nullptr && boxData == nullptr) ||
      (kw.CORNERS_2D != nullptr && cornerData == nullptr) ||
      (kw.N_VERTICES != nullptr && vertexData == nullptr) ||
      (kw.N_PARTS != nullptr && partData == nullptr)) {
    temps.raise(VYR_M_SHAPE_ENTREADERR);
  }
  const Pending pending = ffShapeBoundary::run(
      [&] { ffShapeProperties::readBounds(shape, n, boxData, cornerData, vertexData, partData); });
  if (pending.raise) {
    temps.freeAll();
    ffShapeBoundary::raisePending(pending);
  }
  // Each copy uses its temporary up.
  if (kw.BBOX != nullptr) ffShapeProperties::storeTemp(bbox, kw.BBOX);
  if (kw.CORNERS_2D != nullptr) ffShapeProperties::storeTemp(corners, kw.CORNERS_2D);
  if (kw.N_VERTICES != nullptr) ffShapeProperties::storeTemp(vertices, kw.N_VERTICES);
  if (kw.N_PARTS != nullptr) ffShapeProperties::storeTemp(parts, kw.N_PARTS);
}

}  // namespace getproperty

void VYR_ffShapeGetProperty(int argc, VYR_VARIABLE* argv[], char* argk) {
  using namespace getproperty;
  using namespace ffShapeProperties;
  Keywords kw{};
  VYR_VARIABLE* plain[2] = {};
  ffShapeHost::kwProcessByOffset(argc, argv, argk, kw_pars, plain, &kw);
  ffShapeBoundary::freeKeywords(kw.freeFlag);
  VYR_FFShape_t* shape = ffShapeBoundary::instanceData(plain[0]);
  if (shape == nullptr) ffShapeRaise(VYR_M_SHAPE_NOTOPEN);

  // Each value is stored as soon as it is known: a later error leaves the
  // earlier ones stored.
  if (kw.ENTITY_TYPE != nullptr) storeInt(kw.ENTITY_TYPE, shape->ISOPEN != 0 ? shape->SHPTYPE : -1);
  if (kw.FILENAME != nullptr) storeString(kw.FILENAME, shape->FILENAME);
  if (kw.IS_OPEN != nullptr) storeInt(kw.IS_OPEN, shape->ISOPEN);
  if (kw.UPDATE != nullptr) {
    VYR_ALLTYPES value;
    std::memset(&value, 0, sizeof value);
    value.c = shape->ISOPEN == 3 ? 1 : 0;
    storeScalar(kw.UPDATE, VYR_TYP_BYTE, value, VYR_VFLAG_X80);
  }
  if (kw.DBF_ONLY != nullptr) {
    storeInt(kw.DBF_ONLY, shape->DBFHANDLE != nullptr && shape->SHAPEHANDLE == nullptr ? 1 : 0);
  }
  if (kw.N_ENTITIES != nullptr) {
    int n = 0;
    if (shape->SHAPEHANDLE != nullptr)
      SHPGetInfo(shape->SHAPEHANDLE, &n, nullptr, nullptr, nullptr);
    storeLong(kw.N_ENTITIES, n);
  }
  if (kw.N_ATTRIBUTES != nullptr) storeLong(kw.N_ATTRIBUTES, fieldCountOf(shape));
  if (kw.ATTRIBUTE_NAMES != nullptr) {
    storeAttributeProperty(shape, kw.ATTRIBUTE_NAMES, attributeNames);
  }
  if (kw.ATTRIBUTE_TYPES != nullptr) {
    storeAttributeProperty(shape, kw.ATTRIBUTE_TYPES, attributeTypes);
  }
  if (kw.ATTRIBUTE_INFO != nullptr) storeAttributeProperty(shape, kw.ATTRIBUTE_INFO, attributeInfo);

  if (kw.BBOX != nullptr || kw.CORNERS_2D != nullptr || kw.N_VERTICES != nullptr ||
      kw.N_PARTS != nullptr) {
    // The four geometric properties: one pass over every entity of the file.
    int n = 0;
    if (kw.N_ENTITIES != nullptr) {
      n = ffShapeHost::longScalar(kw.N_ENTITIES);
    } else if (shape->SHAPEHANDLE != nullptr) {
      SHPGetInfo(shape->SHAPEHANDLE, &n, nullptr, nullptr, nullptr);
    }
    // A pass over every entity: an index header that claims more than the
    // files hold is a failed read before anything is made for that many.
    if (n > 0 && !ffShapeFileChecks::holdsEntities(shape->SHAPEHANDLE, n)) {
      ffShapeRaise(VYR_M_SHAPE_ENTREADERR);
    }
    if (n > 0) storeGeometryProperties(shape, kw, n);
  }
  if (kw.N_RECORDS != nullptr) {
    storeLong(kw.N_RECORDS, shape->DBFHANDLE != nullptr ? DBFGetRecordCount(shape->DBFHANDLE) : 0);
  }
}

// ----------------------------------------------------------- GETATTRIBUTES

namespace getattributes {

// Keyword record: the host's free flag, ALL, ATTRIBUTE_STRUCTURE.
struct Keywords {
  int32_t freeFlag;
  int32_t ALL;
  int32_t ATTRIBUTE_STRUCTURE;
};
static_assert(std::is_trivially_destructible_v<Keywords>);

VYR_KW_PAR kw_pars[] = {
    {"ALL", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Keywords, ALL)},
    {"ATTRIBUTE_STRUCTURE", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr,
     VYR_KW_OFFSETOF(Keywords, ATTRIBUTE_STRUCTURE)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

}  // namespace getattributes

VYR_VARIABLE* VYR_ffShapeGetAttributes(int argc, VYR_VARIABLE* argv[], char* argk) {
  using namespace getattributes;
  Keywords kw{};
  VYR_VARIABLE* plain[3] = {};
  const int nPlain = ffShapeHost::kwProcessByOffset(argc, argv, argk, kw_pars, plain, &kw);
  ffShapeBoundary::freeKeywords(kw.freeFlag);
  VYR_FFShape_t* shape = ffShapeBoundary::instanceData(plain[0]);
  if (shape == nullptr || shape->DBFHANDLE == nullptr || DBFGetFieldCount(shape->DBFHANDLE) <= 0) {
    ffShapeRaise(VYR_M_SHAPE_NOATTRIBS);
  }

  VYR_VARIABLE* result = nullptr;
  if (kw.ATTRIBUTE_STRUCTURE != 0) {
    // A template that interpreter code freed, or that no longer holds a
    // structure, is made anew: a blank record is always answerable.
    const Pending pending = ffShapeBoundary::run([&] {
      vyr_heap_variable* tmpl = ffShapeAttributes::attributeTemplate(
          shape, shape->DBFHANDLE, ffShapeAttributes::TemplateUse::Structure);
      if (tmpl == nullptr) ffShapeBoundary::fail(VYR_M_SHAPE_NOATTRIBS);
      ffShapeLock hold(ffShapeHelpers::globalMutex());
      if (ffShapeHost::makeTempStructVector(tmpl->var.value.s.sdef, 1, &result) == nullptr) {
        ffShapeBoundary::fail(VYR_M_SHAPE_NOATTRIBS);
      }
    });
    ffShapeBoundary::raisePending(pending);
    return result;
  }

  const int records = DBFGetRecordCount(shape->DBFHANDLE);
  if (records <= 0) ffShapeRaise(VYR_M_SHAPE_NOENTITIES);
  // Every record is asked for: a header that claims more than the file
  // holds is a failed read before anything is made for that many.
  if (kw.ALL != 0 && !ffShapeFileChecks::holdsRecords(shape->DBFHANDLE, records)) {
    ffShapeRaise(VYR_M_SHAPE_ATTRREADERR);
  }
  ArgTemps temps;
  const ffShapeRead::IndexList list =
      ffShapeRead::takeIndexList(kw.ALL != 0, nPlain >= 2 ? plain[1] : nullptr, records, temps);

  const Pending pending = ffShapeBoundary::run([&] {
    result = ffShapeHelpers::getAttributes(shape, list.data, static_cast<int>(list.count), nullptr);
    if (result == nullptr) ffShapeBoundary::fail(VYR_M_SHAPE_ATTRREADERR);
  });
  temps.freeAll();
  ffShapeBoundary::raisePending(pending);
  return result;
}

// --------------------------------------------------------------- GETENTITY

namespace getentity {

// Keyword record: the host's free flag, ALL, ATTRIBUTES.
struct Keywords {
  int32_t freeFlag;
  int32_t ALL;
  int32_t ATTRIBUTES;
};
static_assert(std::is_trivially_destructible_v<Keywords>);

VYR_KW_PAR kw_pars[] = {
    {"ALL", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Keywords, ALL)},
    {"ATTRIBUTES", VYR_TYP_LONG, 1, VYR_KW_ZERO, nullptr, VYR_KW_OFFSETOF(Keywords, ATTRIBUTES)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

}  // namespace getentity

VYR_VARIABLE* VYR_ffShapeGetEntity(int argc, VYR_VARIABLE* argv[], char* argk) {
  using namespace getentity;
  Keywords kw{};
  VYR_VARIABLE* plain[3] = {};
  const int nPlain = ffShapeHost::kwProcessByOffset(argc, argv, argk, kw_pars, plain, &kw);
  ffShapeBoundary::freeKeywords(kw.freeFlag);
  VYR_FFShape_t* shape = ffShapeBoundary::instanceData(plain[0]);
  if (shape == nullptr || shape->SHAPEHANDLE == nullptr) ffShapeRaise(VYR_M_SHAPE_NOTOPEN);
  int count = 0;
  SHPGetInfo(shape->SHAPEHANDLE, &count, nullptr, nullptr, nullptr);
  if (count <= 0) ffShapeRaise(VYR_M_SHAPE_NOENTITIES);
  // Every entity is asked for: an index header that claims more than the
  // files hold is a failed read before anything is made for that many.
  if (kw.ALL != 0 && !ffShapeFileChecks::holdsEntities(shape->SHAPEHANDLE, count)) {
    ffShapeRaise(VYR_M_SHAPE_ENTREADERR);
  }
  ArgTemps temps;
  const ffShapeRead::IndexList list =
      ffShapeRead::takeIndexList(kw.ALL != 0, nPlain >= 2 ? plain[1] : nullptr, count, temps);

  VYR_VARIABLE* result = nullptr;
  const Pending pending = ffShapeBoundary::run([&] {
    result = ffShapeEntity::readEntities(shape, list.data, list.count, kw.ATTRIBUTES != 0);
  });
  temps.freeAll();
  ffShapeBoundary::raisePending(pending);
  return result;
}

// ----------------------------------------------------------- SETATTRIBUTES

void VYR_ffShapeSetAttribute(int argc, VYR_VARIABLE* argv[]) {
  VYR_FFShape_t* shape = ffShapeBoundary::instanceData(argv[0]);
  if (shape == nullptr || shape->DBFHANDLE == nullptr) ffShapeRaise(VYR_M_SHAPE_NOATTROPEN);
  DBFHandle dbf = shape->DBFHANDLE;
  VYR_VARIABLE* values = argv[argc - 1];
  VYR_MEMINT valueCount = 0;
  char* valueData = nullptr;
  ffShapeHost::varGetData(values, &valueCount, &valueData);
  // The field form's field number is taken with the other arguments, before
  // anything is made, so that a field argument the host refuses leaves
  // nothing behind; it is checked in its place below.
  const int field = argc >= 4 ? ffShapeHost::longScalar(argv[2]) : 0;
  ArgTemps temps;
  const ffShapeWriting::RecordList records =
      ffShapeWriting::takeRecordList(argv[1], valueCount, DBFGetRecordCount(dbf), temps);

  // Every check of either form comes before its first write.
  if (argc >= 4) {
    if (field < 0 || field >= DBFGetFieldCount(dbf)) temps.raise(VYR_M_SHAPE_BADFIELDDEX);
    const int fieldType = ffShapeWriting::fieldTypeOf(dbf, field);
    if (fieldType < 0 || fieldType > FTDate) temps.raise(VYR_M_SHAPE_BADDATATYPE);
    // A structure, a pointer or an object reference is no value for any
    // field; refused here rather than handed to the host's conversion.
    if ((values->flags & VYR_VFLAG_STRUCT) != 0 || values->type == VYR_TYP_PTR ||
        values->type == VYR_TYP_OBJREF) {
      temps.raise(VYR_M_SHAPE_BADDATATYPE);
    }
    ffShapeBoundary::Converted prepared;
    int type = VYR_TYP_STRING;
    if (fieldType == FTString || fieldType == FTLogical) {
      if (values->type != VYR_TYP_STRING) temps.raise(VYR_M_SHAPE_BADDATATYPE);
      prepared.var = values;
    } else {
      type = fieldType == FTDouble ? VYR_TYP_DOUBLE : VYR_TYP_LONG;
      prepared = ffShapeBoundary::convert(values, type, temps);
    }
    VYR_MEMINT count = 0;
    char* data = nullptr;
    ffShapeHost::varGetData(prepared.var, &count, &data);  // defined: cannot raise
    int step = 0;
    {
      ffShapeLock hold(ffShapeHelpers::globalMutex());
      step = ffShapeHost::typeSize(type);
    }
    if (data == nullptr || count < records.count) temps.raise(VYR_M_SHAPE_BADINDXMATCH);
    // Shapelib accepts writes on a read-only handle and loses them when the
    // record is flushed; refuse them before anything reaches it.
    if (!ffShapeWriting::isWritable(shape)) temps.raise(VYR_M_SHAPE_ATTRSETERR);

    const Pending pending = ffShapeBoundary::run([&] {
      ffShapeWriting::dropReadHandles(shape);
      for (VYR_MEMINT k = 0; k < records.count; ++k) {
        auto* value = reinterpret_cast<unsigned char*>(data + k * step);
        if (ffShapeWriteAttribute(dbf, records.record(k), field, fieldType, value) == 0) {
          ffShapeBoundary::fail(VYR_M_SHAPE_ATTRSETERR);
        }
      }
    });
    temps.freeAll();
    ffShapeBoundary::raisePending(pending);
    return;
  }

  if ((values->flags & VYR_VFLAG_STRUCT) == 0) {
    temps.freeAll();
    ffShapeHost::structureRequired(values);
  }
  ffShapeWriting::takeAttrStructure(dbf, values, records.count, temps);
  if (!ffShapeWriting::isWritable(shape)) temps.raise(VYR_M_SHAPE_ATTRSETERR);

  const Pending pending = ffShapeBoundary::run([&] {
    ffShapeWriting::dropReadHandles(shape);
    const VYR_ARRAY_DESC* arr = values->value.s.arr;
    for (VYR_MEMINT k = 0; k < records.count; ++k) {
      ffShapeWriting::writeAttrElement(dbf, records.record(k), values->value.s.sdef,
                                       arr->data + k * arr->eltSize);
    }
  });
  temps.freeAll();
  ffShapeBoundary::raisePending(pending);
}

// ------------------------------------------------- PUTENTITY, DESTROYENTITY

void VYR_ffShapePutEntity(int, VYR_VARIABLE* argv[]) {
  VYR_FFShape_t* shape = ffShapeBoundary::instanceData(argv[0]);
  if (shape == nullptr || shape->SHAPEHANDLE == nullptr) ffShapeRaise(VYR_M_SHAPE_NOTOPEN);
  VYR_VARIABLE* arg = argv[1];
  if ((arg->flags & VYR_VFLAG_STRUCT) == 0) ffShapeHost::structureRequired(arg);
  VYR_MEMINT count = 0;
  char* data = nullptr;
  ffShapeHost::varGetData(arg, &count, &data);
  if (count <= 0 || data == nullptr) ffShapeRaise(VYR_M_SHAPE_NOARGENTITIES);
  if (!ffShapeWriting::isEntityStructure(arg)) ffShapeRaise(VYR_M_SHAPE_BADENTSTRUCT);
  const VYR_MEMINT stride = arg->value.s.arr->eltSize;
  int fileType = SHPT_NULL;
  SHPGetInfo(shape->SHAPEHANDLE, nullptr, &fileType, nullptr, nullptr);

  // One entity after the other: its shape is appended before its attribute
  // record is taken and written, and the next entity is looked at only then.
  for (VYR_MEMINT k = 0; k < count; ++k) {
    auto* entity = reinterpret_cast<VYR_ShapeEntity_t*>(data + k * stride);
    if (entity->ATTRIBUTES != 0 && shape->DBFHANDLE == nullptr) {
      ffShapeRaise(VYR_M_SHAPE_NOATTROPEN);
    }
    // Entities without vertices (other than points) are skipped whole.
    if (!ffShapeKinds::isPoint(entity->SHAPE_TYPE) && entity->N_VERTICES <= 0) continue;
    ArgTemps temps;
    const ffShapeWriting::EntityArrays arrays =
        ffShapeWriting::takeEntityArrays(entity, fileType, temps);
    // Shapelib reports success for shapes written through a read-only
    // handle and loses them; refuse before anything reaches it.
    if (!ffShapeWriting::isWritable(shape)) temps.raise(VYR_M_SHAPE_CREATEERR);
    Pending pending =
        ffShapeBoundary::run([&] { ffShapeWriting::appendShape(shape, entity, arrays); });
    temps.freeAll();
    ffShapeBoundary::raisePending(pending);

    if (entity->ATTRIBUTES == 0) continue;
    VYR_VARIABLE* attributes = ffShapeWriting::takeEntityAttributes(shape, entity);
    pending = ffShapeBoundary::run([&] {
      ffShapeWriting::dropReadHandles(shape);
      ffShapeWriting::writeAttrElement(shape->DBFHANDLE, entity->ISHAPE, attributes->value.s.sdef,
                                       attributes->value.s.arr->data);
    });
    ffShapeBoundary::raisePending(pending);
  }
}

void VYR_ffShapeDestroyEntity(int, VYR_VARIABLE* argv[]) {
  VYR_VARIABLE* arg = argv[1];
  if ((arg->flags & VYR_VFLAG_STRUCT) == 0) ffShapeHost::structureRequired(arg);
  VYR_MEMINT count = 0;
  char* data = nullptr;
  ffShapeHost::varGetData(arg, &count, &data);
  if (count <= 0 || data == nullptr) return;
  if (!ffShapeWriting::isEntityStructure(arg)) ffShapeRaise(VYR_M_SHAPE_BADENTSTRUCT);
  const VYR_MEMINT stride = arg->value.s.arr->eltSize;
  // Host calls with the returning action only; the lock is the one object
  // with a destructor, alive while nothing can raise.
  {
    ffShapeLock hold(ffShapeHelpers::globalMutex());
    for (VYR_MEMINT k = 0; k < count; ++k) {
      const auto* entity = reinterpret_cast<const VYR_ShapeEntity_t*>(data + k * stride);
      // Identifiers that name no heap variable (already freed through another
      // copy of the structure) are passed over; the fields are not cleared.
      const VYR_HVID ids[] = {entity->VERTICES, entity->MEASURE, entity->PARTS, entity->PART_TYPES,
                              entity->ATTRIBUTES};
      for (VYR_HVID id : ids) {
        if (id != 0 && ffShapeHost::heapVarHashFind(id) != nullptr) ffShapeHost::heapVarDelete(id);
      }
    }
  }
  ffShapeHost::delvar(arg);
}
