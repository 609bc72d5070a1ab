// vyr_shape.h -- module-internal declarations of the shapefile object module.
//
// The instance data of a VYRFFSHAPE object, the entity record, the module's
// statics (structure definitions, message block), the message codes and the
// method routines. Only the entry points in the extern "C" block marked
// VYR_SHAPE_EXPORT leave the shared library; everything else is hidden.
#pragma once

#include <shapefil.h>

#include <cstdint>

#include "ffShapeHost.h"
#include "vyr_host.h"

#define VYR_SHAPE_EXPORT __attribute__((visibility("default")))

// Instance data of one object; the fields are the tags of the structure
// VYRFFSHAPE in the same order and widths.
struct VYR_FFShape_t {
  int64_t VYRFFSHAPE_TOP;     // not used by the module
  int16_t VYRFFSHAPEVERSION;  // not used by the module
  VYR_STRING_DESC FILENAME;   // name passed to INIT/OPEN; cache key
  int16_t ISOPEN;             // 0 closed, 1 read-only, 3 writable
  int16_t SHPTYPE;            // shape type (see the lifecycle methods)
  VYR_HVID PATTRIBUTE;        // heap id of the attribute template, or 0
  SHPHandle SHAPEHANDLE;      // .shp/.shx handle or null
  DBFHandle DBFHANDLE;        // .dbf handle or null
  int64_t VYRFFSHAPE_BOTTOM;  // not used by the module
};

// One entity as interpreter code sees it; the fields are the tags of the
// structure VYR_SHAPE_ENTITY in the same order and widths. The pointer fields
// hold heap identifiers (0: none).
struct VYR_ShapeEntity_t {
  int32_t SHAPE_TYPE;
  int32_t ISHAPE;
  double BOUNDS[8];  // XMin, YMin, ZMin, MMin, XMax, YMax, ZMax, MMax
  int32_t N_VERTICES;
  VYR_HVID VERTICES;
  VYR_HVID MEASURE;
  int32_t N_PARTS;
  VYR_HVID PARTS;
  VYR_HVID PART_TYPES;
  VYR_HVID ATTRIBUTES;
};

// Description of one attribute field (structure VYR_SHAPE_ATTRIBUTE).
struct VYR_ShapeAttrInfo_t {
  VYR_STRING_DESC NAME;
  int32_t TYPE;
  int32_t WIDTH;
  int32_t PRECISION;
};

// Message codes: the message at position i of the block is raised with -i.
enum : int {
  VYR_M_SHAPE_FATAL = 0,
  VYR_M_SHAPE_NOTOPEN = -1,
  VYR_M_SHAPE_NOATTROPEN = -2,
  VYR_M_SHAPE_NOATTRIBS = -3,
  VYR_M_SHAPE_NOENTITIES = -4,
  VYR_M_SHAPE_HASRECS = -5,
  VYR_M_SHAPE_BADATTRTYPE = -6,
  VYR_M_SHAPE_BADWIDTH = -7,
  VYR_M_SHAPE_BADPREC = -8,
  VYR_M_SHAPE_BADATTRADD = -9,
  VYR_M_SHAPE_BADINDXMATCH = -10,
  VYR_M_SHAPE_BADFIELDDEX = -11,
  VYR_M_SHAPE_BADDATATYPE = -12,
  VYR_M_SHAPE_BADINDEX = -13,
  VYR_M_SHAPE_ATTRSETERR = -14,
  VYR_M_SHAPE_BADATTRREC = -15,
  VYR_M_SHAPE_FILEOPEN = -16,
  VYR_M_SHAPE_INDEXALLOC = -17,
  VYR_M_SHAPE_ATTRREADERR = -18,
  VYR_M_SHAPE_BADENTSTRUCT = -19,
  VYR_M_SHAPE_ENTREADERR = -20,
  VYR_M_SHAPE_BADENTPOINTER = -21,
  VYR_M_SHAPE_NOARGENTITIES = -22,
  VYR_M_SHAPE_CREATEERR = -23,
};
constexpr int VYR_SHAPE_MESSAGE_COUNT = 24;

// Module statics, written once by VYR_Load.
extern VYR_MSG_BLOCK vyr_shape_msg_block;
extern VYR_StructDefPtr s_pEntityStructDef;
extern VYR_StructDefPtr s_pAttrInfoStructDef;

// Raises message `code` of the module's block with the error action; never
// returns (the interpreter jumps back to its dispatch point: nothing with a
// destructor may be alive in the caller's frames, see ffShapeBoundary.h).
// Inside a body or on a worker it traps instead.
[[noreturn]] void ffShapeRaise(int code) FFSHAPE_NO_MODULE_LOCKS;

extern "C" {
VYR_SHAPE_EXPORT int VYR_Load(void);
VYR_SHAPE_EXPORT void VYR_PDSInit_vyr_shape(void);
VYR_SHAPE_EXPORT VYR_StructDefPtr VYR_StructDefPtr_VYRFFSHAPE(void);
VYR_SHAPE_EXPORT VYR_StructDefPtr VYR_StructDefPtr_VYR_SHAPE_ENTITY(void);
VYR_SHAPE_EXPORT VYR_StructDefPtr VYR_StructDefPtr_VYR_SHAPE_ATTRIBUTE(void);
VYR_SHAPE_EXPORT VYR_MSG_BLOCK _VYR_vyr_shape_msg_init(void);
VYR_SHAPE_EXPORT int _VYR_vyr_shape_rtn_init(void);
}

// Session-reset hook of the class.
void ffShapeResetSession(vyr_heap_variable* object);

// Method routines.
VYR_VARIABLE* VYR_ffShapeInit(int argc, VYR_VARIABLE* argv[], char* argk);
VYR_VARIABLE* VYR_ffShapeOpen(int argc, VYR_VARIABLE* argv[], char* argk);
VYR_VARIABLE* VYR_ffShapeGetAttributes(int argc, VYR_VARIABLE* argv[], char* argk);
VYR_VARIABLE* VYR_ffShapeGetEntity(int argc, VYR_VARIABLE* argv[], char* argk);
void VYR_ffShapeAddAttribute(int argc, VYR_VARIABLE* argv[], char* argk);
void VYR_ffShapeCleanup(int argc, VYR_VARIABLE* argv[]);
void VYR_ffShapeClose(int argc, VYR_VARIABLE* argv[]);
void VYR_ffShapeDestroyEntity(int argc, VYR_VARIABLE* argv[]);
void VYR_ffShapeGetProperty(int argc, VYR_VARIABLE* argv[], char* argk);
void VYR_ffShapePutEntity(int argc, VYR_VARIABLE* argv[]);
void VYR_ffShapeSetAttribute(int argc, VYR_VARIABLE* argv[]);
