// ffShapeThreadGetEntity: Shapelib objects converted to entity records with
// their geometry arrays and attribute records as heap variables.
#include "ffShapeThreadGetEntity.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ffShapeBoundary.h"
#include "ffShapeFileChecks.h"
#include "ffShapeGuards.h"
#include "ffShapeHelpers.h"
#include "ffShapeKinds.h"
#include "ffShapePerThreadFileCache.h"
#include "ffShapeReadSupport.h"
#include "ffShapeThreadGetAttributes.h"

namespace {

using ffShapeKinds::carriesMeasure;
using ffShapeKinds::isPoint;
using ffShapeKinds::valuesPerVertex;

// Where an entity's attribute record comes from, resolved once per run of
// items: the handle, the template's structure definition and the number of
// fields to read.
struct AttributeSource {
  DBFHandle dbf = nullptr;
  VYR_StructDefPtr sdef = nullptr;
  VYR_MEMINT eltSize = 0;  // of one element of that structure (the template's)
  long long fieldCount = 0;
};

// One entity read and converted but not yet in host memory.
struct StagedEntity {
  VYR_ShapeEntity_t record{};  // scalars and bounds; identifiers come later
  int d = 2;                   // values per vertex in VERTICES
  bool vertices = false, measure = false, parts = false, partTypes = false;
  size_t coords = 0, measures = 0, partStarts = 0, types = 0;  // offsets in Staging
  bool attributes = false;
  size_t attributeRecord = 0;  // its attribute record in Staging::attributes
};

// A batch of entities between two holds of the module-wide mutex. The
// buffers are reused from batch to batch, so a worker allocates only while
// they grow.
struct Staging {
  std::vector<StagedEntity> items;
  std::vector<double> coords, measures;
  std::vector<int32_t> partStarts, types;
  ffShapeAttributes::StagedRecords attributes;
  std::vector<vyr_heap_variable*> made;  // per item: the five heap variables
  std::vector<char*> elements;           // per item: its attribute record, or null
  void clear() {
    items.clear();
    coords.clear();
    measures.clear();
    partStarts.clear();
    types.clear();
    attributes.clear();
  }
};

// Converts one Shapelib object into a staged entity: the record's scalars
// and bounds and copies of the arrays it will get. False for an object whose
// arrays do not match its counts.
bool stageEntity(const SHPObject* o, Staging& st) {
  using ffShapeHelpers::isInvalid;
  const int type = o->nSHPType;
  const int nVertices = o->nVertices;
  const int nParts = o->nParts;
  if (nVertices < 0 || nParts < 0) return false;

  StagedEntity s;
  VYR_ShapeEntity_t& out = s.record;
  out.SHAPE_TYPE = type;
  out.ISHAPE = o->nShapeId;
  if (isInvalid(o->dfXMin) || isInvalid(o->dfYMin)) {
    // Unusable bounds: only the type (0) and the number are reported.
    out.SHAPE_TYPE = 0;
    st.items.push_back(s);
    return true;
  }
  out.BOUNDS[0] = o->dfXMin;
  out.BOUNDS[1] = o->dfYMin;
  out.BOUNDS[4] = o->dfXMax;
  out.BOUNDS[5] = o->dfYMax;
  out.N_VERTICES = nVertices;
  if (isPoint(type)) {
    out.BOUNDS[2] = o->dfZMin;
    out.BOUNDS[3] = o->dfMMin;
    out.BOUNDS[6] = o->dfZMin;
    out.BOUNDS[7] = o->dfMMin;
    st.items.push_back(s);
    return true;
  }

  const int d = valuesPerVertex(type);
  s.d = d;
  if (nVertices > 0) {
    if (o->padfX == nullptr || o->padfY == nullptr || (d == 3 && o->padfZ == nullptr)) return false;
    s.vertices = true;
    s.coords = st.coords.size();
    st.coords.resize(s.coords + static_cast<size_t>(d) * nVertices);
    double* v = st.coords.data() + s.coords;
    for (int k = 0; k < nVertices; ++k) {
      v[d * k] = o->padfX[k];
      v[d * k + 1] = o->padfY[k];
      if (d == 3) v[d * k + 2] = o->padfZ[k];
    }
    if (d == 3) {
      out.BOUNDS[2] = o->dfZMin;
      out.BOUNDS[6] = o->dfZMax;
    }
  }
  if (carriesMeasure(type) || o->padfM != nullptr) {
    out.BOUNDS[3] = o->dfMMin;
    out.BOUNDS[7] = o->dfMMax;
    if (nVertices > 0) {
      // Measures are optional in a record even of a measured kind; such a
      // kind still gets its MEASURE, of zeros, as the library reports
      // absent measures when it copies them.
      s.measure = true;
      s.measures = st.measures.size();
      if (o->padfM != nullptr) {
        st.measures.insert(st.measures.end(), o->padfM, o->padfM + nVertices);
      } else {
        st.measures.resize(s.measures + nVertices, 0.0);
      }
    }
  }
  out.N_PARTS = nParts;
  if (nParts > 0) {
    if (o->panPartStart == nullptr) return false;
    s.parts = true;
    s.partStarts = st.partStarts.size();
    st.partStarts.insert(st.partStarts.end(), o->panPartStart, o->panPartStart + nParts);
    if (type == SHPT_MULTIPATCH) {
      if (o->panPartType == nullptr) return false;
      s.partTypes = true;
      s.types = st.types.size();
      st.types.insert(st.types.end(), o->panPartType, o->panPartType + nParts);
    }
  }
  st.items.push_back(s);
  return true;
}

// Reads attribute record `record` into the last staged entity. False when
// Shapelib cannot load the record.
bool stageAttributes(const AttributeSource& attr, int record, Staging& st) {
  StagedEntity& s = st.items.back();
  s.attributes = true;
  s.attributeRecord = st.attributes.size();
  return ffShapeAttributes::stageRecord(attr.dbf, record, attr.sdef, attr.fieldCount, attr.eltSize,
                                        st.attributes);
}

// A new heap variable holding a fresh array of `type` with `dims`; the
// temporary's shell is freed. Called with the module-wide mutex held.
vyr_heap_variable* makeHeapArray(int type, int nDims, VYR_MEMINT d0, VYR_MEMINT d1)
    FFSHAPE_REQUIRES(ffShapeHelpers::globalMutex()) {
  VYR_VARIABLE* tmp = nullptr;
  VYR_MEMINT dims[2] = {d0, d1};
  char* data = nDims == 2 ? ffShapeHost::makeTempArray(type, 2, dims, 1, &tmp)
                          : ffShapeHost::makeTempVector(type, d0, 1, &tmp);
  if (data == nullptr || tmp == nullptr) return nullptr;
  vyr_heap_variable* hv = ffShapeHost::heapVarNew(tmp);
  ffShapeHost::deltmp(tmp);
  if (hv != nullptr && ((hv->var.flags & VYR_VFLAG_ARRAY) == 0 || hv->var.value.arr == nullptr)) {
    ffShapeHost::heapVarDelete(hv->hash_id);
    return nullptr;
  }
  return hv;
}

// Moves a batch into host memory: every heap variable of every staged entity
// is made in one hold of the module-wide mutex; the identifiers, the numbers
// and the attribute values (whose strings the host stores without that
// mutex) are written in after it is released. False when the host cannot
// make a variable.
bool materialize(Staging& st, const AttributeSource& attr, VYR_ShapeEntity_t* const* records) {
  const size_t n = st.items.size();
  // The heap variables made for item i, in the order VERTICES, MEASURE,
  // PARTS, PART_TYPES, ATTRIBUTES.
  std::vector<vyr_heap_variable*>& made = st.made;
  made.assign(5 * n, nullptr);
  // Element 0 of each entity's attribute record, filled after the mutex is
  // released: its strings are stored there too (the string store does not
  // need the module mutex).
  std::vector<char*>& elements = st.elements;
  elements.assign(n, nullptr);
  // Only the variable-making calls run under the mutex; the records (whose
  // pages this batch may be the first to touch) get their identifiers after
  // it is released.
  const bool ok = [&] {
    ffShapeLock host(ffShapeHelpers::globalMutex());
    for (size_t i = 0; i < n; ++i) {
      const StagedEntity& s = st.items[i];
      vyr_heap_variable** slot = &made[5 * i];
      const int nv = s.record.N_VERTICES;
      const int np = s.record.N_PARTS;
      if (s.vertices && (slot[0] = makeHeapArray(VYR_TYP_DOUBLE, 2, s.d, nv)) == nullptr)
        return false;
      if (s.measure && (slot[1] = makeHeapArray(VYR_TYP_DOUBLE, 1, nv, 0)) == nullptr) return false;
      if (s.parts && (slot[2] = makeHeapArray(VYR_TYP_LONG, 1, np, 0)) == nullptr) return false;
      if (s.partTypes && (slot[3] = makeHeapArray(VYR_TYP_LONG, 1, np, 0)) == nullptr) return false;
      if (s.attributes) {
        VYR_VARIABLE* tmp = nullptr;
        char* data = ffShapeHost::makeTempStructVector(attr.sdef, 1, &tmp);
        if (data == nullptr || tmp == nullptr) return false;
        vyr_heap_variable* hv = ffShapeHost::heapVarNew(tmp);
        ffShapeHost::deltmp(tmp);
        if (hv == nullptr) return false;
        slot[4] = hv;
        if (hv->var.value.s.arr == nullptr) return false;
        elements[i] = hv->var.value.s.arr->data;
      }
    }
    return true;
  }();
  // Every variable made goes into its record, also after a failure part-way,
  // so that the records name all of them (GETENTITY frees those before it
  // raises).
  for (size_t i = 0; i < n; ++i) {
    vyr_heap_variable* const* slot = &made[5 * i];
    VYR_ShapeEntity_t* e = records[i];
    if (slot[0] != nullptr) e->VERTICES = slot[0]->hash_id;
    if (slot[1] != nullptr) e->MEASURE = slot[1]->hash_id;
    if (slot[2] != nullptr) e->PARTS = slot[2]->hash_id;
    if (slot[3] != nullptr) e->PART_TYPES = slot[3]->hash_id;
    if (slot[4] != nullptr) e->ATTRIBUTES = slot[4]->hash_id;
  }
  if (!ok) return false;
  // The variables are this thread's until the call returns: fill them
  // without the mutex.
  for (size_t i = 0; i < n; ++i) {
    const StagedEntity& s = st.items[i];
    vyr_heap_variable* const* slot = &made[5 * i];
    const size_t nv = static_cast<size_t>(s.record.N_VERTICES);
    const size_t np = static_cast<size_t>(s.record.N_PARTS);
    if (slot[0] != nullptr)
      std::memcpy(slot[0]->var.value.arr->data, st.coords.data() + s.coords,
                  nv * s.d * sizeof(double));
    if (slot[1] != nullptr)
      std::memcpy(slot[1]->var.value.arr->data, st.measures.data() + s.measures,
                  nv * sizeof(double));
    if (slot[2] != nullptr)
      std::memcpy(slot[2]->var.value.arr->data, st.partStarts.data() + s.partStarts,
                  np * sizeof(int32_t));
    if (slot[3] != nullptr)
      std::memcpy(slot[3]->var.value.arr->data, st.types.data() + s.types, np * sizeof(int32_t));
    if (elements[i] != nullptr)
      ffShapeAttributes::storeRecord(st.attributes, s.attributeRecord, elements[i]);
  }
  return true;
}

// Copies the staged scalars and bounds into the records (identifiers were
// set while the variables were made).
void writeScalars(const Staging& st, VYR_ShapeEntity_t* const* records) {
  for (size_t i = 0; i < st.items.size(); ++i) {
    const VYR_ShapeEntity_t& from = st.items[i].record;
    VYR_ShapeEntity_t& to = *records[i];
    to.SHAPE_TYPE = from.SHAPE_TYPE;
    to.ISHAPE = from.ISHAPE;
    std::memcpy(to.BOUNDS, from.BOUNDS, sizeof to.BOUNDS);
    to.N_VERTICES = from.N_VERTICES;
    to.N_PARTS = from.N_PARTS;
  }
}

}  // namespace

void ffShapeHelpers::entityToVYR(SHPObject* object, VYR_ShapeEntity_t* entity) {
  // A record that cannot be filled keeps zeros; GETENTITY itself uses the
  // batched form below and reports the failure.
  Staging st;
  if (!stageEntity(object, st)) return;
  VYR_ShapeEntity_t* records[1] = {entity};
  if (materialize(st, AttributeSource{}, records)) writeScalars(st, records);
}

namespace {

// Reads items [begin, end) of `indexes` into `entities` through the handles
// of `handles` (held for one batch at a time): see ffShapeEntity::readItems.
template <class Handles>
bool readItemsThrough(VYR_FFShape_t* shape, Handles& handles, bool wantAttributes,
                      const int* indexes, VYR_ShapeEntity_t* entities, unsigned long begin,
                      unsigned long end) {
  AttributeSource source;
  bool sourceResolved = !wantAttributes;
  Staging st;
  std::vector<VYR_ShapeEntity_t*> records;
  for (unsigned long k = begin; k < end;) {
    const unsigned long batchEnd = std::min(end, k + ffShapeAttributes::kBatch);
    st.clear();
    records.clear();
    const bool read = handles.with([&](SHPHandle shp, DBFHandle dbf) {
      if (shp == nullptr) return false;
      if (k == begin) ffShapeRead::useFastReads(shp);
      for (; k < batchEnd; ++k) {
        ffShapeGuards::ShapeObjectPtr object(ffShapeFileChecks::readEntity(shp, indexes[k]));
        if (!object) return false;
        if (!sourceResolved) {
          // Once per run: the template is made on first need (exactly once,
          // even when every worker gets here together) and then shared.
          sourceResolved = true;
          const int fieldCount = dbf != nullptr ? DBFGetFieldCount(dbf) : 0;
          if (fieldCount > 0) {
            vyr_heap_variable* tmpl = ffShapeAttributes::attributeTemplate(
                shape, dbf, ffShapeAttributes::TemplateUse::Structure);
            if (tmpl != nullptr) {
              source.dbf = dbf;
              source.sdef = tmpl->var.value.s.sdef;
              source.eltSize = tmpl->var.value.s.arr->eltSize;
              source.fieldCount = fieldCount;
            }
          }
        }
        if (!stageEntity(object.get(), st)) return false;
        if (source.dbf != nullptr && !stageAttributes(source, indexes[k], st)) return false;
        records.push_back(&entities[k]);
      }
      return true;
    });
    if (!read) return false;
    if (!materialize(st, source, records.data())) return false;
    writeScalars(st, records.data());
  }
  return true;
}

}  // namespace

bool ffShapeEntity::readItems(VYR_FFShape_t* shape, bool wantAttributes, const int* indexes,
                              VYR_ShapeEntity_t* entities, unsigned long begin, unsigned long end) {
  ObjectHandles handles(shape);
  return readItemsThrough(shape, handles, wantAttributes, indexes, entities, begin, end);
}

void ffShapeEntity::releaseHeapVariables(VYR_ShapeEntity_t* entities, long long count) noexcept {
  ffShapeLock hold(ffShapeHelpers::globalMutex());
  for (long long k = 0; k < count; ++k) {
    VYR_ShapeEntity_t& e = entities[k];
    for (VYR_HVID* id : {&e.VERTICES, &e.MEASURE, &e.PARTS, &e.PART_TYPES, &e.ATTRIBUTES}) {
      if (*id != 0) ffShapeHost::heapVarDelete(*id);
      *id = 0;
    }
  }
}

namespace {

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
    ffShapeLock hold(ffShapeHelpers::globalMutex());
    entities_ = reinterpret_cast<VYR_ShapeEntity_t*>(
        ffShapeHost::makeTempStructVector(s_pEntityStructDef, count, var_.out()));
    count_ = entities_ != nullptr ? count : 0;
    return entities_;
  }
  VYR_VARIABLE* release() {
    entities_ = nullptr;
    return var_.release();
  }

 private:
  ffShapeGuards::TempVar var_;  // declared first: freed after the heap variables
  VYR_ShapeEntity_t* entities_ = nullptr;
  VYR_MEMINT count_ = 0;
};

}  // namespace

VYR_VARIABLE* ffShapeEntity::readEntities(VYR_FFShape_t* shape, int* indexes, VYR_MEMINT count,
                                          bool wantAttributes) {
  EntityResult result;
  VYR_ShapeEntity_t* entities = result.make(count);
  if (entities == nullptr) ffShapeBoundary::fail(VYR_M_SHAPE_ENTREADERR);
  bool ok;
  if (auto pairs = ffShapePerThreadFileCache::instance()->parallelPairs(shape)) {
    ffShapeThreadGetEntity task(shape, entities, indexes, wantAttributes);
    ok = task.execute(pairs->size(), static_cast<unsigned long>(count));
  } else {
    ok = readItems(shape, wantAttributes, indexes, entities, 0, static_cast<unsigned long>(count));
  }
  if (!ok) ffShapeBoundary::fail(VYR_M_SHAPE_ENTREADERR);
  return result.release();
}

ffShapeThreadGetEntity::ffShapeThreadGetEntity(VYR_FFShape_t* shape, VYR_ShapeEntity_t* entities,
                                               int* indexes, bool wantAttributes)
    : shape(shape), entities(entities), indexes(indexes), wantAttributes(wantAttributes) {}

ffShapeThreadGetEntity::ffShapeThreadGetEntity(unsigned long threadIndex, unsigned long beginItem,
                                               unsigned long endItem, VYR_FFShape_t* shape,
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
      ffShapePerThreadFileCache::instance()->workerPairs(shape);
  if (!pairs || threadIndex >= pairs->size()) return false;
  PairHandles handles((*pairs)[threadIndex]);
  return readItemsThrough(shape, handles, wantAttributes, indexes, entities, beginItem, endItem);
}

void ffShapeThreadGetEntity::run() {
  try {
    ok = readRange();
  } catch (...) {
    ok = false;
  }
}
