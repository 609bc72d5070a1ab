// ffShapeKinds.h -- what a shape type code says about its records, for the
// entity reader and the entity writer alike.
#pragma once

#include <shapefil.h>

namespace ffShapeKinds {

// Points: one vertex, carried in an entity's BOUNDS.
constexpr bool isPoint(int type) {
  return type == SHPT_POINT || type == SHPT_POINTZ || type == SHPT_POINTM;
}

// Values per vertex in an entity's VERTICES: X, Y and, for the Z kinds and
// the multipatch, Z.
constexpr int valuesPerVertex(int type) {
  return (type == SHPT_ARCZ || type == SHPT_POLYGONZ || type == SHPT_MULTIPOINTZ ||
          type == SHPT_MULTIPATCH)
             ? 3
             : 2;
}

// Kinds whose records carry measures: the M kinds and the multipatch.
constexpr bool carriesMeasure(int type) {
  return type == SHPT_ARCM || type == SHPT_POLYGONM || type == SHPT_MULTIPOINTM ||
         type == SHPT_MULTIPATCH;
}

// Kinds whose part starts Shapelib writes into the file.
constexpr bool hasParts(int type) {
  return type == SHPT_ARC || type == SHPT_POLYGON || type == SHPT_ARCZ || type == SHPT_POLYGONZ ||
         type == SHPT_ARCM || type == SHPT_POLYGONM || type == SHPT_MULTIPATCH;
}

// The kinds a new file may be created with.
constexpr bool creatable(int type) {
  return type == SHPT_POINT || type == SHPT_ARC || type == SHPT_POLYGON ||
         type == SHPT_MULTIPOINT || type == SHPT_POINTZ || type == SHPT_ARCZ ||
         type == SHPT_POLYGONZ || type == SHPT_MULTIPOINTZ || type == SHPT_POINTM ||
         type == SHPT_ARCM || type == SHPT_POLYGONM || type == SHPT_MULTIPOINTM ||
         type == SHPT_MULTIPATCH;
}

}  // namespace ffShapeKinds
