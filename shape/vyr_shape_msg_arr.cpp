// The message block VYR_MBLK_SHAPE: message i is raised with code -i.
#include "vyr_shape.h"

namespace {

VYR_MSG_DEF msg_arr[VYR_SHAPE_MESSAGE_COUNT] = {
    {"VYR_M_SHAPE_FATAL", "%NShape fatal error: %s"},
    {"VYR_M_SHAPE_NOTOPEN", "%NA shapefile is not currently open."},
    {"VYR_M_SHAPE_NOATTROPEN", "%NAttribute file not open."},
    {"VYR_M_SHAPE_NOATTRIBS", "%NNo attributes exist for this shapefile."},
    {"VYR_M_SHAPE_NOENTITIES", "%NThe shapefile contains no entities."},
    {"VYR_M_SHAPE_HASRECS", "%NAttributes can only be added to files that contain no records."},
    {"VYR_M_SHAPE_BADATTRTYPE",
     "%NInvalid type specified. Only Long(%d), Double(%d) or String(%d) types are valid."},
    {"VYR_M_SHAPE_BADWIDTH", "%NWidth must be greater than 0."},
    {"VYR_M_SHAPE_BADPREC", "%NPrecision must be greater than 0 and less than 40."},
    {"VYR_M_SHAPE_BADATTRADD", "%NUnknown error while adding attribute."},
    {"VYR_M_SHAPE_BADINDXMATCH",
     "%NLength of record index array must be equal to the length of the data values array."},
    {"VYR_M_SHAPE_BADFIELDDEX", "%NInvalid field number."},
    {"VYR_M_SHAPE_BADDATATYPE", "%NData type doesn't match attribute type."},
    {"VYR_M_SHAPE_BADINDEX", "%NIndex value out of range."},
    {"VYR_M_SHAPE_ATTRSETERR", "%NUnknown error while setting attribute."},
    {"VYR_M_SHAPE_BADATTRREC",
     "%NInvalid Attribute record structure. The structure type must match the type."},
    {"VYR_M_SHAPE_FILEOPEN", "%NShapefile already open."},
    {"VYR_M_SHAPE_INDEXALLOC", "%NInternal error constructing entity index."},
    {"VYR_M_SHAPE_ATTRREADERR", "%NError reading attributes."},
    {"VYR_M_SHAPE_BADENTSTRUCT",
     "%NIncorrect structure type. Only entity structures types are acceptable."},
    {"VYR_M_SHAPE_ENTREADERR", "%NError reading entity."},
    {"VYR_M_SHAPE_BADENTPOINTER", "%NError retrieving entity. Bad VYR pointer."},
    {"VYR_M_SHAPE_NOARGENTITIES", "%NNo entities contained in the entity argument."},
    {"VYR_M_SHAPE_CREATEERR", "%NError creating entity. Unable to write entity."},
};

}  // namespace

VYR_MSG_BLOCK vyr_shape_msg_block = nullptr;

extern "C" VYR_MSG_BLOCK _VYR_vyr_shape_msg_init(void) {
  return ffShapeHost::messageDefineBlock("VYR_MBLK_SHAPE", VYR_SHAPE_MESSAGE_COUNT, msg_arr);
}

// The error action never returns; should a host ever return, the wrapper
// stops there, the only safe answer.
void ffShapeRaise(int code) { ffShapeHost::messageFromBlock(vyr_shape_msg_block, code); }
