// The three named structures of the module and the object class.
#include "vyr_shape.h"

namespace {

// Dimension descriptor of the one array tag: one dimension of 8 elements.
VYR_MEMINT dim_1_8[] = {1, 8};

#define TYPE(code) reinterpret_cast<void*>(static_cast<intptr_t>(code))

VYR_STRUCT_TAG_DEF VYRFFSHAPE_tags[] = {
    {"VYRFFSHAPE_TOP", nullptr, TYPE(VYR_TYP_LONG64), 0},
    {"VYRFFSHAPEVERSION", nullptr, TYPE(VYR_TYP_INT), 0},
    {"FILENAME", nullptr, TYPE(VYR_TYP_STRING), 0},
    {"ISOPEN", nullptr, TYPE(VYR_TYP_INT), 0},
    {"SHPTYPE", nullptr, TYPE(VYR_TYP_INT), 0},
    {"PATTRIBUTE", nullptr, TYPE(VYR_TYP_PTR), 0},
    {"SHAPEHANDLE", nullptr, TYPE(VYR_TYP_LONG64), 0},
    {"DBFHANDLE", nullptr, TYPE(VYR_TYP_LONG64), 0},
    {"VYRFFSHAPE_BOTTOM", nullptr, TYPE(VYR_TYP_LONG64), 0},
    {nullptr, nullptr, nullptr, 0},
};

VYR_STRUCT_TAG_DEF VYR_SHAPE_ENTITY_tags[] = {
    {"SHAPE_TYPE", nullptr, TYPE(VYR_TYP_LONG), 0},
    {"ISHAPE", nullptr, TYPE(VYR_TYP_LONG), 0},
    {"BOUNDS", dim_1_8, TYPE(VYR_TYP_DOUBLE), 0},
    {"N_VERTICES", nullptr, TYPE(VYR_TYP_LONG), 0},
    {"VERTICES", nullptr, TYPE(VYR_TYP_PTR), 0},
    {"MEASURE", nullptr, TYPE(VYR_TYP_PTR), 0},
    {"N_PARTS", nullptr, TYPE(VYR_TYP_LONG), 0},
    {"PARTS", nullptr, TYPE(VYR_TYP_PTR), 0},
    {"PART_TYPES", nullptr, TYPE(VYR_TYP_PTR), 0},
    {"ATTRIBUTES", nullptr, TYPE(VYR_TYP_PTR), 0},
    {nullptr, nullptr, nullptr, 0},
};

VYR_STRUCT_TAG_DEF VYR_SHAPE_ATTRIBUTE_tags[] = {
    {"NAME", nullptr, TYPE(VYR_TYP_STRING), 0},
    {"TYPE", nullptr, TYPE(VYR_TYP_LONG), 0},
    {"WIDTH", nullptr, TYPE(VYR_TYP_LONG), 0},
    {"PRECISION", nullptr, TYPE(VYR_TYP_LONG), 0},
    {nullptr, nullptr, nullptr, 0},
};

#undef TYPE

// VYRFFSHAPE, VYR_SHAPE_ENTITY, VYR_SHAPE_ATTRIBUTE, in this order.
VYR_StructDefPtr defs[3] = {nullptr, nullptr, nullptr};

}  // namespace

extern "C" void VYR_PDSInit_vyr_shape(void) {
  defs[0] = ffShapeHost::makeStructInternal("VYRFFSHAPE", VYRFFSHAPE_tags);
  // A second load finds the class already defined and keeps its object
  // definition.
  if (defs[0] != nullptr && defs[0]->object == nullptr) {
    defs[0]->object = ffShapeHost::objInsertDef(defs[0]->id);
  }
  defs[1] = ffShapeHost::makeStructInternal("VYR_SHAPE_ENTITY", VYR_SHAPE_ENTITY_tags);
  defs[2] = ffShapeHost::makeStructInternal("VYR_SHAPE_ATTRIBUTE", VYR_SHAPE_ATTRIBUTE_tags);
}

extern "C" VYR_StructDefPtr VYR_StructDefPtr_VYRFFSHAPE(void) { return defs[0]; }
extern "C" VYR_StructDefPtr VYR_StructDefPtr_VYR_SHAPE_ENTITY(void) { return defs[1]; }
extern "C" VYR_StructDefPtr VYR_StructDefPtr_VYR_SHAPE_ATTRIBUTE(void) { return defs[2]; }
