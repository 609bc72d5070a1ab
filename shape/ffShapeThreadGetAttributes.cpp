// ffShapeThreadGetAttributes: attribute records read into vectors of the
// file's attribute structure; the object's attribute template.
#include "ffShapeThreadGetAttributes.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "ffShapeGuards.h"
#include "ffShapeHelpers.h"
#include "ffShapePerThreadFileCache.h"

namespace {

// Whether a heap variable still holds what a template must be: a structure
// with its data and definition. Anything else (interpreter code may have
// assigned another value to it) cannot describe a record.
bool holdsStructure(const VYR_VARIABLE& v) {
  return v.type == VYR_TYP_STRUCT && (v.flags & VYR_VFLAG_STRUCT) != 0 &&
         v.value.s.sdef != nullptr && v.value.s.arr != nullptr;
}

// An attribute handle the calling thread alone uses: the caller's own, or
// the object's.
struct OwnDbf {
  DBFInfo* dbf;
  template <class F>
  auto with(F&& f) {
    return f(nullptr, dbf);
  }
};

// Reads items [begin, end) of `indexes` through the attribute handle of
// `handles` into the elements of `data` (element k of the result for item
// k, `eltSize` bytes each), a batch at a time: staged while the handles are
// held (a pair's under its mutex), stored after they are let go. False as
// soon as a record cannot be loaded (the read fails as a whole).
template <class Handles>
bool readRecords(Handles& handles, const int* indexes, unsigned long begin, unsigned long end,
                 const VYR_STRUCTURE* sdef, long long fieldCount, char* data, VYR_MEMINT eltSize) {
  ffShapeAttributes::StagedRecords staged;
  for (unsigned long k = begin; k < end;) {
    const unsigned long first = k;
    const unsigned long batchEnd = std::min(end, k + ffShapeAttributes::kBatch);
    staged.clear();
    const bool ok = handles.with([&](SHPHandle, DBFHandle dbf) {
      for (; k < batchEnd; ++k) {
        if (!ffShapeAttributes::stageRecord(dbf, indexes[k], sdef, fieldCount, eltSize, staged)) {
          return false;
        }
      }
      return true;
    });
    if (!ok) return false;
    for (size_t i = 0; i < staged.size(); ++i) {
      ffShapeAttributes::storeRecord(staged, i,
                                     data + static_cast<VYR_MEMINT>(first + i) * eltSize);
    }
  }
  return true;
}

}  // namespace

ffShapeMutex& ffShapeAttributes::templateMutex() { return ffShapeLocks::templateMutex; }

vyr_heap_variable* ffShapeAttributes::attributeTemplate(VYR_FFShape_t* shape, DBFInfo* dbf,
                                                        TemplateUse use) {
  ffShapeLock hold(templateMutex());
  if (shape->PATTRIBUTE != 0) {
    vyr_heap_variable* found = ffShapeHost::heapVarHashFind(shape->PATTRIBUTE);
    if (found != nullptr && holdsStructure(found->var)) return found;
    if (found != nullptr) {
      {
        ffShapeLock host(ffShapeHelpers::globalMutex());
        ffShapeHost::heapVarDelete(shape->PATTRIBUTE);
      }
      shape->PATTRIBUTE = 0;
      if (use == TemplateUse::Read) return nullptr;
    }
    // A template that interpreter code freed is simply made again.
    shape->PATTRIBUTE = 0;
  }
  const unsigned int id = ffShapeHelpers::makeAttrStruct(dbf);
  if (id == 0) return nullptr;
  shape->PATTRIBUTE = id;
  vyr_heap_variable* made = ffShapeHost::heapVarHashFind(id);
  return made != nullptr && holdsStructure(made->var) ? made : nullptr;
}

void ffShapeAttributes::StagedRecords::clear() {
  values.clear();
  starts.clear();
  text.clear();
}

bool ffShapeAttributes::stageRecord(DBFInfo* dbf, int record, const VYR_STRUCTURE* sdef,
                                    long long fieldCount, VYR_MEMINT eltSize,
                                    StagedRecords& staged) {
  // Loads the record into the handle's buffer, where the typed readers then
  // find it; null when its bytes cannot be read.
  if (DBFReadTuple(dbf, record) == nullptr) return false;
  staged.starts.push_back(staged.values.size());
  const long long count = std::min<long long>(fieldCount, sdef->ntags);
  const VYR_TAGDEF* tags = sdef->tags;  // ntags records follow the definition
  for (int j = 0; j < count; ++j) {
    StagedRecords::Value v;
    v.type = tags[j].type;
    v.offset = tags[j].offset;
    VYR_MEMINT size = 0;
    switch (v.type) {
      case VYR_TYP_DOUBLE:
        size = sizeof(double);
        break;
      case VYR_TYP_LONG:
        size = sizeof(int32_t);
        break;
      case VYR_TYP_STRING:
        size = sizeof(VYR_STRING_DESC);
        break;
      default:
        continue;  // no reader: the tag stays zero
    }
    if (v.offset < 0 || v.offset + size > eltSize) continue;
    switch (v.type) {
      case VYR_TYP_DOUBLE:
        v.d = DBFReadDoubleAttribute(dbf, record, j);
        break;
      case VYR_TYP_LONG:
        v.l = DBFReadIntegerAttribute(dbf, record, j);
        break;
      default: {
        const char* text = DBFReadStringAttribute(dbf, record, j);
        if (text == nullptr) return false;
        v.text = staged.text.size();
        staged.text.append(text);
        staged.text.push_back('\0');
        break;
      }
    }
    staged.values.push_back(v);
  }
  return true;
}

void ffShapeAttributes::storeRecord(const StagedRecords& staged, size_t i, char* element) {
  const size_t end = i + 1 < staged.starts.size() ? staged.starts[i + 1] : staged.values.size();
  for (size_t k = staged.starts[i]; k < end; ++k) {
    const StagedRecords::Value& v = staged.values[k];
    char* at = element + v.offset;
    if (v.type == VYR_TYP_DOUBLE) {
      std::memcpy(at, &v.d, sizeof v.d);
    } else if (v.type == VYR_TYP_LONG) {
      std::memcpy(at, &v.l, sizeof v.l);
    } else {
      ffShapeHost::strStore(reinterpret_cast<VYR_STRING_DESC*>(at), staged.text.c_str() + v.text);
    }
  }
}

VYR_VARIABLE* ffShapeHelpers::getAttributes(VYR_FFShape_t* shape, int* indexes, int count,
                                            DBFInfo* dbf) {
  const bool callerHandle = dbf != nullptr;
  if (dbf == nullptr) dbf = shape->DBFHANDLE;
  if (dbf == nullptr || count <= 0) return nullptr;
  const int fieldCount = DBFGetFieldCount(dbf);
  if (fieldCount <= 0) return nullptr;

  vyr_heap_variable* tmpl =
      ffShapeAttributes::attributeTemplate(shape, dbf, ffShapeAttributes::TemplateUse::Read);
  if (tmpl == nullptr) return nullptr;
  VYR_StructDefPtr sdef = tmpl->var.value.s.sdef;

  ffShapeGuards::TempVar result;
  char* data = nullptr;
  {
    ffShapeLock hold(ffShapeHelpers::globalMutex());
    data = ffShapeHost::makeTempStructVector(sdef, count, result.out());
  }
  if (data == nullptr || result.get() == nullptr) return nullptr;
  const VYR_MEMINT eltSize = result.get()->value.s.arr->eltSize;

  if (!callerHandle) {
    if (auto pairs = ffShapePerThreadFileCache::instance()->parallelPairs(shape)) {
      ffShapeThreadGetAttributes task(shape, indexes, result.get(), data, fieldCount);
      if (!task.execute(pairs->size(), static_cast<unsigned long>(count))) return nullptr;
      return result.release();
    }
  }
  OwnDbf own{dbf};
  if (!readRecords(own, indexes, 0, static_cast<unsigned long>(count), sdef, fieldCount, data,
                   eltSize)) {
    return nullptr;
  }
  return result.release();
}

ffShapeThreadGetAttributes::ffShapeThreadGetAttributes(VYR_FFShape_t* shape, int* indexes,
                                                       VYR_VARIABLE* result, char* data,
                                                       long long fieldCount)
    : shape(shape), indexes(indexes), result(result), data(data), fieldCount(fieldCount) {}

ffShapeThreadGetAttributes::ffShapeThreadGetAttributes(unsigned long threadIndex,
                                                       unsigned long beginItem,
                                                       unsigned long endItem, VYR_FFShape_t* shape,
                                                       int* indexes, VYR_VARIABLE* result,
                                                       char* data, long long fieldCount)
    : ffShapeThread(threadIndex, beginItem, endItem),
      shape(shape),
      indexes(indexes),
      result(result),
      data(data),
      fieldCount(fieldCount) {}

ffShapeThread::Spawned ffShapeThreadGetAttributes::spawn(unsigned long threadIndex,
                                                         unsigned long beginItem,
                                                         unsigned long endItem) const {
  return startWorker(std::make_shared<ffShapeThreadGetAttributes>(
      threadIndex, beginItem, endItem, shape, indexes, result, data, fieldCount));
}

void ffShapeThreadGetAttributes::readRange() {
  ffShapePerThreadFileCache::PairListRef pairs =
      ffShapePerThreadFileCache::instance()->workerPairs(shape);
  if (!pairs || threadIndex >= pairs->size()) {
    ok = false;
    return;
  }
  PairHandles handles((*pairs)[threadIndex]);
  // A pair whose .dbf could not be opened reads nothing: its elements stay
  // blank (zeros, empty strings).
  if (handles.with([](SHPHandle, DBFHandle dbf) { return dbf == nullptr; })) return;
  // A record that cannot be loaded fails the whole read (after the join).
  if (!readRecords(handles, indexes, beginItem, endItem, result->value.s.sdef, fieldCount, data,
                   result->value.s.arr->eltSize)) {
    ok = false;
  }
}

void ffShapeThreadGetAttributes::run() {
  try {
    readRange();
  } catch (...) {
    ok = false;
  }
}
