// ffShapeThreadGetEntity: Shapelib objects converted to entity records with
// their geometry arrays and attribute records as heap variables.
#include "ffShapeThreadGetEntity.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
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

// An allocator whose resize() leaves new numbers unset: the staging buffers
// grow by exactly what the next entity writes into them, so zeroing first
// would write every coordinate twice.
template <class T>
struct LeftUnset : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = LeftUnset<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Coordinates = std::vector<double, LeftUnset<double>>;

// A batch of entities read and staged by one thread, whose heap variables
// are made in one hold of the module-wide mutex (possibly by another
// thread, see VariableDesk) and then filled by the thread that staged it.
// The buffers are reused from batch to batch, so a reader allocates only
// while they grow.
struct Staging {
  std::vector<StagedEntity> items;
  std::vector<VYR_ShapeEntity_t*> records;  // per item: where it goes
  Coordinates coords, measures;
  std::vector<int32_t> partStarts, types;
  ffShapeAttributes::StagedRecords attributes;
  VYR_StructDefPtr sdef = nullptr;  // of the attribute records, when items have them
  // Sized by prepare() before the variables are made, so that the thread
  // making them writes only into slots.
  std::vector<vyr_heap_variable*> made;  // per item: the five heap variables
  std::vector<char*> elements;           // per item: its attribute record, or null
  // Between VariableDesk::post and VariableDesk::collect, under the desk's
  // mutex.
  Staging* next = nullptr;
  bool served = false, madeAll = false;
  std::condition_variable_any servedCv;  // wakes only the batch's own thread
  bool inFlight = false;                 // the staging thread's own: posted and not collected

  void clear() {
    items.clear();
    records.clear();
    coords.clear();
    measures.clear();
    partStarts.clear();
    types.clear();
    attributes.clear();
  }
  // Empties the slots for the variables of the staged items.
  void prepare() {
    made.assign(5 * items.size(), nullptr);
    elements.assign(items.size(), nullptr);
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
    const double* x = o->padfX;
    const double* y = o->padfY;
    if (d == 2) {
      for (int k = 0; k < nVertices; ++k) {
        v[2 * k] = x[k];
        v[2 * k + 1] = y[k];
      }
    } else {
      const double* z = o->padfZ;
      for (int k = 0; k < nVertices; ++k) {
        v[3 * k] = x[k];
        v[3 * k + 1] = y[k];
        v[3 * k + 2] = z[k];
      }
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

// Makes every heap variable of a prepared batch in one hold of the
// module-wide mutex, into st.made (VERTICES, MEASURE, PARTS, PART_TYPES,
// ATTRIBUTES per item) and st.elements (element 0 of each attribute
// record). False when the host cannot make one; those made before stay in
// st.made. Allocates nothing of its own, so it may run on any thread.
bool makeVariables(Staging& st) FFSHAPE_EXCLUDES(ffShapeHelpers::globalMutex()) {
  ffShapeLock host(ffShapeHelpers::globalMutex());
  for (size_t i = 0; i < st.items.size(); ++i) {
    const StagedEntity& s = st.items[i];
    vyr_heap_variable** slot = &st.made[5 * i];
    const int nv = s.record.N_VERTICES;
    const int np = s.record.N_PARTS;
    if (s.vertices && (slot[0] = makeHeapArray(VYR_TYP_DOUBLE, 2, s.d, nv)) == nullptr)
      return false;
    if (s.measure && (slot[1] = makeHeapArray(VYR_TYP_DOUBLE, 1, nv, 0)) == nullptr) return false;
    if (s.parts && (slot[2] = makeHeapArray(VYR_TYP_LONG, 1, np, 0)) == nullptr) return false;
    if (s.partTypes && (slot[3] = makeHeapArray(VYR_TYP_LONG, 1, np, 0)) == nullptr) return false;
    if (s.attributes) {
      VYR_VARIABLE* tmp = nullptr;
      char* data = ffShapeHost::makeTempStructVector(st.sdef, 1, &tmp);
      if (data == nullptr || tmp == nullptr) return false;
      vyr_heap_variable* hv = ffShapeHost::heapVarNew(tmp);
      ffShapeHost::deltmp(tmp);
      if (hv == nullptr) return false;
      slot[4] = hv;
      if (hv->var.value.s.arr == nullptr) return false;
      st.elements[i] = hv->var.value.s.arr->data;
    }
  }
  return true;
}

// Writes the identifiers of every variable made for the batch into its
// records: after a failure part-way too, so that the records name all of
// them (GETENTITY frees those before it raises).
void writeIdentifiers(const Staging& st) noexcept {
  for (size_t i = 0; i < st.items.size(); ++i) {
    vyr_heap_variable* const* slot = &st.made[5 * i];
    VYR_ShapeEntity_t* e = st.records[i];
    if (slot[0] != nullptr) e->VERTICES = slot[0]->hash_id;
    if (slot[1] != nullptr) e->MEASURE = slot[1]->hash_id;
    if (slot[2] != nullptr) e->PARTS = slot[2]->hash_id;
    if (slot[3] != nullptr) e->PART_TYPES = slot[3]->hash_id;
    if (slot[4] != nullptr) e->ATTRIBUTES = slot[4]->hash_id;
  }
}

// Copies the staged scalars and bounds into the records.
void writeScalars(const Staging& st) {
  for (size_t i = 0; i < st.items.size(); ++i) {
    const VYR_ShapeEntity_t& from = st.items[i].record;
    VYR_ShapeEntity_t& to = *st.records[i];
    to.SHAPE_TYPE = from.SHAPE_TYPE;
    to.ISHAPE = from.ISHAPE;
    std::memcpy(to.BOUNDS, from.BOUNDS, sizeof to.BOUNDS);
    to.N_VERTICES = from.N_VERTICES;
    to.N_PARTS = from.N_PARTS;
  }
}

// Completes a batch whose variables were made (`madeAll` false: not all of
// them): names them in the records, and when all were made, fills them
// (numbers, arrays, attribute values, whose strings the host stores without
// the module mutex) and writes the scalars. The variables are this call's
// until it returns, so no mutex is needed. False when not all were made.
bool fillBatch(const Staging& st, bool madeAll) {
  writeIdentifiers(st);
  if (!madeAll) return false;
  for (size_t i = 0; i < st.items.size(); ++i) {
    const StagedEntity& s = st.items[i];
    vyr_heap_variable* const* slot = &st.made[5 * i];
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
    if (st.elements[i] != nullptr)
      ffShapeAttributes::storeRecord(st.attributes, s.attributeRecord, st.elements[i]);
  }
  writeScalars(st);
  return true;
}

// Moves a batch into host memory on the calling thread: its variables made
// (under the module-wide mutex), then filled. False when the host cannot
// make a variable.
bool materialize(Staging& st) {
  st.prepare();
  const bool madeAll = makeVariables(st);
  return fillBatch(st, madeAll);
}

}  // namespace

void ffShapeHelpers::entityToVYR(SHPObject* object, VYR_ShapeEntity_t* entity) {
  // A record that cannot be filled keeps zeros; GETENTITY itself uses the
  // batched form below and reports the failure.
  Staging st;
  if (!stageEntity(object, st)) return;
  st.records.push_back(entity);
  materialize(st);
}

// Batches on their way from the workers to the interpreter's thread, which
// makes their heap variables while the workers read on. So every block of a
// result comes from that thread's allocator, where the interpreter frees it
// and where the next call finds it again, as when one thread reads; and the
// module-wide mutex has one user, which never waits for it.
//
// A worker posts a prepared batch, stages its next one meanwhile, and
// collects the first (then fills it) before it posts again; the
// interpreter's thread serves the batches in the order they come. Once a
// batch cannot be made, or a worker leaves failed, every later batch is
// refused (nothing made for it), so the other workers stop at their next
// collect. A worker leaves once, after collecting every batch it posted;
// serve() returns when every started worker has left, so no batch is ever
// served after its worker is gone.
class ffShapeEntity::VariableDesk {
 public:
  VariableDesk() = default;
  VariableDesk(const VariableDesk&) = delete;
  VariableDesk& operator=(const VariableDesk&) = delete;

  // Whether the calling thread is the one that serves (the one that made
  // the desk): a range run there makes its own variables.
  bool servedHere() const { return std::this_thread::get_id() == server_; }

  // Worker: hands a prepared batch over; it is the desk's until collected.
  void post(Staging* st) FFSHAPE_EXCLUDES(mutex_) {
    {
      ffShapeLock hold(mutex_);
      st->next = nullptr;
      st->served = false;
      if (tail_ != nullptr) {
        tail_->next = st;
      } else {
        head_ = st;
      }
      tail_ = st;
    }
    posted_.notify_one();
  }

  // Worker: waits until `st` is served; true when all its variables were
  // made.
  bool collect(Staging* st) FFSHAPE_EXCLUDES(mutex_) {
    ffShapeLock hold(mutex_);
    while (!st->served) st->servedCv.wait(mutex_);
    return st->madeAll;
  }

  // Worker: it posts nothing more; `ok` false when it failed.
  void leave(bool ok) FFSHAPE_EXCLUDES(mutex_) {
    {
      ffShapeLock hold(mutex_);
      ++left_;
      if (!ok) refusing_ = true;
    }
    posted_.notify_one();
  }

  // The serving thread: makes the variables of every batch posted until
  // `workers` workers have left.
  void serve(unsigned long workers) FFSHAPE_EXCLUDES(mutex_, ffShapeHelpers::globalMutex()) {
    for (;;) {
      Staging* st = nullptr;
      bool refuse = false;
      {
        ffShapeLock hold(mutex_);
        while (head_ == nullptr && left_ < workers) posted_.wait(mutex_);
        if (head_ == nullptr) return;
        st = head_;
        head_ = st->next;
        if (head_ == nullptr) tail_ = nullptr;
        refuse = refusing_;
      }
      const bool madeAll = !refuse && makeVariables(*st);
      {
        ffShapeLock hold(mutex_);
        st->madeAll = madeAll;
        st->served = true;
        if (!madeAll) refusing_ = true;
        // Under the mutex: once it is released the worker may see the batch
        // served, go on and destroy it.
        st->servedCv.notify_one();
      }
    }
  }

 private:
  ffShapeMutex mutex_;
  std::condition_variable_any posted_;                  // a batch posted, or a worker left
  Staging* head_ FFSHAPE_GUARDED_BY(mutex_) = nullptr;  // the batches waiting, oldest first
  Staging* tail_ FFSHAPE_GUARDED_BY(mutex_) = nullptr;
  unsigned long left_ FFSHAPE_GUARDED_BY(mutex_) = 0;
  bool refusing_ FFSHAPE_GUARDED_BY(mutex_) = false;
  const std::thread::id server_ = std::this_thread::get_id();
};

namespace {

// A reader's two batches: while one is with the desk, the other is staged.
// Whatever is still with the desk when the reader stops (a failure, an
// exception) is collected before the batches are destroyed, and the
// identifiers of what was made for it written, so that nothing made is
// lost and the desk never writes into a batch that is gone.
class BatchPair {
 public:
  explicit BatchPair(ffShapeEntity::VariableDesk* desk) : desk_(desk) {}
  BatchPair(const BatchPair&) = delete;
  BatchPair& operator=(const BatchPair&) = delete;
  ~BatchPair() {
    for (Staging& st : batches_)
      if (st.inFlight) {
        st.inFlight = false;
        desk_->collect(&st);
        writeIdentifiers(st);
      }
  }

  Staging& operator[](int i) { return batches_[i]; }

  void post(Staging& st) {
    desk_->post(&st);
    st.inFlight = true;
  }
  // Collects a posted batch and fills it; false when not all its variables
  // were made.
  bool finish(Staging& st) {
    st.inFlight = false;
    return fillBatch(st, desk_->collect(&st));
  }

 private:
  ffShapeEntity::VariableDesk* desk_;
  Staging batches_[2];
};

// Reads items [begin, end) of `indexes` into `entities` through the handles
// of `handles` (held for one batch at a time): see ffShapeEntity::readItems.
// With a desk, the batches' variables are made by the desk's thread while
// this one reads the next batch; without one, by this thread.
template <class Handles>
bool readItemsThrough(VYR_FFShape_t* shape, Handles& handles, bool wantAttributes,
                      const int* indexes, VYR_ShapeEntity_t* entities, unsigned long begin,
                      unsigned long end, ffShapeEntity::VariableDesk* desk) {
  AttributeSource source;
  bool sourceResolved = !wantAttributes;
  BatchPair batches(desk);
  Staging* posted = nullptr;  // with the desk, not yet collected
  int next = 0;               // the batch to stage next
  for (unsigned long k = begin; k < end;) {
    const unsigned long batchEnd = std::min(end, k + ffShapeAttributes::kBatch);
    Staging& st = batches[next];
    st.clear();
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
        st.records.push_back(&entities[k]);
      }
      return true;
    });
    if (!read) return false;
    st.sdef = source.sdef;
    if (desk == nullptr) {
      if (!materialize(st)) return false;
      continue;
    }
    st.prepare();
    batches.post(st);
    if (posted != nullptr && !batches.finish(*posted)) return false;
    posted = &st;
    next ^= 1;
  }
  return posted == nullptr || batches.finish(*posted);
}

}  // namespace

bool ffShapeEntity::readItems(VYR_FFShape_t* shape, bool wantAttributes, const int* indexes,
                              VYR_ShapeEntity_t* entities, unsigned long begin, unsigned long end) {
  ObjectHandles handles(shape);
  return readItemsThrough(shape, handles, wantAttributes, indexes, entities, begin, end, nullptr);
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
    : shape(shape),
      entities(entities),
      indexes(indexes),
      wantAttributes(wantAttributes),
      desk(std::make_shared<ffShapeEntity::VariableDesk>()) {}

ffShapeThreadGetEntity::ffShapeThreadGetEntity(unsigned long threadIndex, unsigned long beginItem,
                                               unsigned long endItem, VYR_FFShape_t* shape,
                                               VYR_ShapeEntity_t* entities, int* indexes,
                                               bool wantAttributes,
                                               std::shared_ptr<ffShapeEntity::VariableDesk> desk)
    : ffShapeThread(threadIndex, beginItem, endItem),
      shape(shape),
      entities(entities),
      indexes(indexes),
      wantAttributes(wantAttributes),
      desk(std::move(desk)) {}

ffShapeThread::Spawned ffShapeThreadGetEntity::spawn(unsigned long threadIndex,
                                                     unsigned long beginItem,
                                                     unsigned long endItem) const {
  return startWorker(std::make_shared<ffShapeThreadGetEntity>(
      threadIndex, beginItem, endItem, shape, entities, indexes, wantAttributes, desk));
}

void ffShapeThreadGetEntity::whileWorkersRun(unsigned long started) noexcept {
  try {
    desk->serve(started);
  } catch (...) {
    // Only a broken mutex gets here; a worker then waits for ever, so stop.
    std::terminate();
  }
}

bool ffShapeThreadGetEntity::readRange(ffShapeEntity::VariableDesk* through) {
  ffShapePerThreadFileCache::PairListRef pairs =
      ffShapePerThreadFileCache::instance()->workerPairs(shape);
  if (!pairs || threadIndex >= pairs->size()) return false;
  PairHandles handles((*pairs)[threadIndex]);
  return readItemsThrough(shape, handles, wantAttributes, indexes, entities, beginItem, endItem,
                          through);
}

void ffShapeThreadGetEntity::run() {
  // A range whose thread the platform refused runs on the serving thread,
  // after serve() returned: it makes its own variables.
  const bool viaDesk = !desk->servedHere();
  try {
    ok = readRange(viaDesk ? desk.get() : nullptr);
  } catch (...) {
    ok = false;
  }
  if (viaDesk) desk->leave(ok);
}
