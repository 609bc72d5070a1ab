// ffShapeThreadGetEntity: Shapelib objects converted to entity records with
// their geometry arrays and attribute records as heap variables.
#include "ffShapeThreadGetEntity.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "ffShapeHelpers.h"
#include "ffShapePerThreadFileCache.h"
#include "ffShapeReadSupport.h"
#include "ffShapeThreadGetAttributes.h"

namespace {

bool isPointType(int type) {
  return type == SHPT_POINT || type == SHPT_POINTZ || type == SHPT_POINTM;
}

// Values per vertex in VERTICES: X, Y and, for the Z kinds, Z.
int valuesPerVertex(int type) {
  switch (type) {
    case SHPT_ARCZ:
    case SHPT_POLYGONZ:
    case SHPT_MULTIPOINTZ:
    case SHPT_MULTIPATCH:
      return 3;
    default:
      return 2;
  }
}

bool carriesMeasure(int type) {
  return type == SHPT_ARCM || type == SHPT_POLYGONM || type == SHPT_MULTIPOINTM ||
         type == SHPT_MULTIPATCH;
}

// Where an entity's attribute record comes from, resolved once per run of
// items: the handle, the template's structure definition and the number of
// fields to read.
struct AttributeSource {
  DBFHandle dbf = nullptr;
  VYR_StructDefPtr sdef = nullptr;
  long long fieldCount = 0;
};

// One heap variable to make for an entity: a fresh array and the record
// field that receives its identifier.
struct HostArray {
  int type = 0;
  int nDims = 1;
  VYR_MEMINT dims[2] = {0, 0};
  VYR_HVID* target = nullptr;
  vyr_heap_variable* made = nullptr;
};

// Deletes what a failed conversion already made. Called with the
// module-wide mutex held.
void dropMade(HostArray* arrays, int count, vyr_heap_variable* attributes) noexcept {
  for (int i = 0; i < count; ++i) {
    if (arrays[i].made != nullptr) VYR_HeapVarDelete(arrays[i].made->hash_id, 0, 0);
    arrays[i].made = nullptr;
  }
  if (attributes != nullptr) VYR_HeapVarDelete(attributes->hash_id, 0, 0);
}

// Makes one temporary of `a`'s shape, turns it into a heap variable and
// frees the temporary's shell. Called with the module-wide mutex held.
vyr_heap_variable* makeHeapArray(const HostArray& a) {
  VYR_VARIABLE* tmp = nullptr;
  VYR_MEMINT dims[2] = {a.dims[0], a.dims[1]};
  char* data = a.nDims == 2 ? VYR_MakeTempArray(a.type, 2, dims, 1, &tmp)
                            : VYR_MakeTempVector(a.type, a.dims[0], 1, &tmp);
  if (data == nullptr || tmp == nullptr) return nullptr;
  vyr_heap_variable* hv = VYR_HeapVarNew(VYR_TYP_PTR, tmp, 1, VYR_MSG_RET);
  VYR_Deltmp(tmp);
  return hv;
}

char* heapData(const vyr_heap_variable* hv) {
  const VYR_VARIABLE& v = hv->var;
  if ((v.flags & VYR_VFLAG_ARRAY) == 0 || v.value.arr == nullptr) return nullptr;
  return v.value.arr->data;
}

// Fills one zero-filled record from one Shapelib object and, when `attr` is
// given, attaches the attribute record `record`. Every host variable of the
// entity is made in one hold of the module-wide mutex; the data is copied in
// after it is released. Returns false for an object whose arrays do not
// match its counts, or when the host cannot make a variable; the record is
// then left as it was.
bool convertEntity(const SHPObject* o, VYR_ShapeEntity_t* e, const AttributeSource* attr,
                   int record) {
  using ffShapeHelpers::isInvalid;
  const int type = o->nSHPType;
  const int nVertices = o->nVertices;
  const int nParts = o->nParts;
  if (nVertices < 0 || nParts < 0) return false;

  VYR_ShapeEntity_t out{};
  out.SHAPE_TYPE = type;
  out.ISHAPE = o->nShapeId;

  HostArray arrays[4];
  int nArrays = 0;
  const int d = valuesPerVertex(type);
  const bool geometry = !(isInvalid(o->dfXMin) || isInvalid(o->dfYMin));
  if (!geometry) {
    // Unusable bounds: only the type (0) and the number are reported.
    out.SHAPE_TYPE = 0;
  } else {
    out.BOUNDS[0] = o->dfXMin;
    out.BOUNDS[1] = o->dfYMin;
    out.BOUNDS[4] = o->dfXMax;
    out.BOUNDS[5] = o->dfYMax;
    out.N_VERTICES = nVertices;
    if (isPointType(type)) {
      out.BOUNDS[2] = o->dfZMin;
      out.BOUNDS[3] = o->dfMMin;
      out.BOUNDS[6] = o->dfZMin;
      out.BOUNDS[7] = o->dfMMin;
    } else {
      const bool measure = carriesMeasure(type) || o->padfM != nullptr;
      if (nVertices > 0) {
        if (o->padfX == nullptr || o->padfY == nullptr || (d == 3 && o->padfZ == nullptr))
          return false;
        arrays[nArrays++] = {VYR_TYP_DOUBLE, 2, {d, nVertices}, &e->VERTICES, nullptr};
        if (d == 3) {
          out.BOUNDS[2] = o->dfZMin;
          out.BOUNDS[6] = o->dfZMax;
        }
      }
      if (measure) {
        out.BOUNDS[3] = o->dfMMin;
        out.BOUNDS[7] = o->dfMMax;
        // Measures are optional in a record even of a measured kind; such a
        // kind still gets its MEASURE, of zeros, as the library reports
        // absent measures when it copies them.
        if (nVertices > 0)
          arrays[nArrays++] = {VYR_TYP_DOUBLE, 1, {nVertices, 0}, &e->MEASURE, nullptr};
      }
      out.N_PARTS = nParts;
      if (nParts > 0) {
        if (o->panPartStart == nullptr) return false;
        arrays[nArrays++] = {VYR_TYP_LONG, 1, {nParts, 0}, &e->PARTS, nullptr};
        if (type == SHPT_MULTIPATCH) {
          if (o->panPartType == nullptr) return false;
          arrays[nArrays++] = {VYR_TYP_LONG, 1, {nParts, 0}, &e->PART_TYPES, nullptr};
        }
      }
    }
  }

  vyr_heap_variable* attributes = nullptr;
  {
    std::lock_guard<std::mutex> host(ffShapeHelpers::globalMutex());
    try {
      for (int i = 0; i < nArrays; ++i) {
        arrays[i].made = makeHeapArray(arrays[i]);
        if (arrays[i].made == nullptr || heapData(arrays[i].made) == nullptr) {
          dropMade(arrays, nArrays, nullptr);
          return false;
        }
      }
      if (attr != nullptr) {
        VYR_VARIABLE* tmp = nullptr;
        char* data = VYR_MakeTempStructVector(attr->sdef, 1, &tmp, 1);
        if (data != nullptr && tmp != nullptr) {
          attributes = VYR_HeapVarNew(VYR_TYP_PTR, tmp, 1, VYR_MSG_RET);
          VYR_Deltmp(tmp);
        }
        if (attributes == nullptr || attributes->var.value.s.arr == nullptr) {
          dropMade(arrays, nArrays, attributes);
          return false;
        }
      }
    } catch (...) {
      dropMade(arrays, nArrays, attributes);
      throw;
    }
  }

  // The heap variables are this thread's until the call returns: fill them
  // without the mutex.
  for (int i = 0; i < nArrays; ++i) {
    char* data = heapData(arrays[i].made);
    if (arrays[i].target == &e->VERTICES) {
      double* v = reinterpret_cast<double*>(data);
      for (int k = 0; k < nVertices; ++k) {
        v[d * k] = o->padfX[k];
        v[d * k + 1] = o->padfY[k];
        if (d == 3) v[d * k + 2] = o->padfZ[k];
      }
    } else if (arrays[i].target == &e->MEASURE) {
      if (o->padfM != nullptr) {
        std::memcpy(data, o->padfM, static_cast<size_t>(nVertices) * sizeof(double));
      } else {
        std::memset(data, 0, static_cast<size_t>(nVertices) * sizeof(double));
      }
    } else if (arrays[i].target == &e->PARTS) {
      std::memcpy(data, o->panPartStart, static_cast<size_t>(nParts) * sizeof(int32_t));
    } else {
      std::memcpy(data, o->panPartType, static_cast<size_t>(nParts) * sizeof(int32_t));
    }
  }
  if (attributes != nullptr) {
    ffShapeAttributes::fillRecord(attr->dbf, record, attr->sdef,
                                  attributes->var.value.s.arr->data, attr->fieldCount);
  }

  // The identifiers go into the record last, together with the scalars.
  VYR_HVID ids[4] = {0, 0, 0, 0};
  for (int i = 0; i < nArrays; ++i) ids[i] = arrays[i].made->hash_id;
  for (int i = 0; i < nArrays; ++i) {
    if (arrays[i].target == &e->VERTICES) out.VERTICES = ids[i];
    if (arrays[i].target == &e->MEASURE) out.MEASURE = ids[i];
    if (arrays[i].target == &e->PARTS) out.PARTS = ids[i];
    if (arrays[i].target == &e->PART_TYPES) out.PART_TYPES = ids[i];
  }
  out.ATTRIBUTES = attributes != nullptr ? attributes->hash_id : 0;
  *e = out;
  return true;
}

}  // namespace

void ffShapeHelpers::entityToVYR(SHPObject* object, VYR_ShapeEntity_t* entity) {
  // A record that cannot be filled stays zero; GETENTITY itself uses the
  // checked form below and reports the failure.
  convertEntity(object, entity, nullptr, 0);
}

bool ffShapeEntity::readItems(VYR_FFShape_t* shape, SHPHandle shp, DBFHandle dbf,
                              bool wantAttributes, const int* indexes,
                              VYR_ShapeEntity_t* entities, unsigned long begin,
                              unsigned long end, std::mutex* itemLock) {
  if (shp == nullptr) return false;
  AttributeSource source;
  bool sourceResolved = !wantAttributes || dbf == nullptr;
  for (unsigned long k = begin; k < end; ++k) {
    std::unique_lock<std::mutex> hold;
    if (itemLock != nullptr) hold = std::unique_lock<std::mutex>(*itemLock);
    if (k == begin) ffShapeRead::useFastReads(shp);
    ffShapeRead::ShapeObjectPtr object(SHPReadObject(shp, indexes[k]));
    if (!object) return false;
    if (!sourceResolved) {
      // Once per run: the template is made on first need (exactly once, even
      // when every worker gets here together) and then shared.
      sourceResolved = true;
      const int fieldCount = DBFGetFieldCount(dbf);
      if (fieldCount > 0) {
        vyr_heap_variable* tmpl = ffShapeAttributes::attributeTemplate(
            shape, dbf, ffShapeAttributes::TemplateUse::Structure);
        if (tmpl != nullptr) {
          source.dbf = dbf;
          source.sdef = tmpl->var.value.s.sdef;
          source.fieldCount = fieldCount;
        }
      }
    }
    const AttributeSource* attr = source.dbf != nullptr ? &source : nullptr;
    if (!convertEntity(object.get(), &entities[k], attr, indexes[k])) return false;
  }
  return true;
}

void ffShapeEntity::releaseHeapVariables(VYR_ShapeEntity_t* entities, long long count) noexcept {
  for (long long k = 0; k < count; ++k) {
    VYR_ShapeEntity_t& e = entities[k];
    for (VYR_HVID* id : {&e.VERTICES, &e.MEASURE, &e.PARTS, &e.PART_TYPES, &e.ATTRIBUTES}) {
      if (*id != 0) {
        try {
          VYR_HeapVarDelete(*id, 0, 0);
        } catch (...) {
        }
      }
      *id = 0;
    }
  }
}

ffShapeThreadGetEntity::ffShapeThreadGetEntity(VYR_FFShape_t* shape,
                                               VYR_ShapeEntity_t* entities, int* indexes,
                                               bool wantAttributes)
    : shape(shape), entities(entities), indexes(indexes), wantAttributes(wantAttributes) {}

ffShapeThreadGetEntity::ffShapeThreadGetEntity(unsigned long threadIndex,
                                               unsigned long beginItem, unsigned long endItem,
                                               VYR_FFShape_t* shape,
                                               VYR_ShapeEntity_t* entities, int* indexes,
                                               bool wantAttributes)
    : ffShapeThread(threadIndex, beginItem, endItem),
      shape(shape),
      entities(entities),
      indexes(indexes),
      wantAttributes(wantAttributes) {}

ffShapeThread::Spawned ffShapeThreadGetEntity::spawn(unsigned long threadIndex,
                                                     unsigned long beginItem,
                                                     unsigned long endItem) const {
  return startWorker(std::make_shared<ffShapeThreadGetEntity>(
      threadIndex, beginItem, endItem, shape, entities, indexes, wantAttributes));
}

bool ffShapeThreadGetEntity::readRange() {
  ffShapePerThreadFileCache::PairListRef pairs =
      ffShapePerThreadFileCache::instance()->at(ffShapeRead::fileNameOf(shape));
  if (!pairs || threadIndex >= pairs->size()) return false;
  sSHPPair& pair = (*pairs)[threadIndex];
  return ffShapeEntity::readItems(shape, pair.hSHP, pair.hDBF, wantAttributes, indexes,
                                  entities, beginItem, endItem, &pair.mutex);
}

void ffShapeThreadGetEntity::run() {
  try {
    ok = readRange();
  } catch (...) {
    ok = false;
  }
}
