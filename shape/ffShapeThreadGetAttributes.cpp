// ffShapeThreadGetAttributes: attribute records read into vectors of the
// file's attribute structure; the object's attribute template.
#include "ffShapeThreadGetAttributes.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "ffShapeHelpers.h"
#include "ffShapePerThreadFileCache.h"
#include "ffShapeReadSupport.h"

namespace {

// Serialises the look-up, dropping and making of attribute templates, so
// that the workers of one GETENTITY call, which may all find PATTRIBUTE 0
// together, make exactly one template between them. Lock order: a pair's
// mutex, then this one, then the module-wide mutex (makeAttrStruct takes
// that one itself); never the reverse.
std::mutex& templateMutex() {
  static std::mutex m;
  return m;
}

// Whether a heap variable still holds what a template must be: a structure
// with its data and definition. Anything else (interpreter code may have
// assigned another value to it) cannot describe a record.
bool holdsStructure(const VYR_VARIABLE& v) {
  return v.type == VYR_TYP_STRUCT && (v.flags & VYR_VFLAG_STRUCT) != 0 &&
         v.value.s.sdef != nullptr && v.value.s.arr != nullptr;
}

// Whether a tag of `size` bytes at `offset` lies inside one element.
bool tagFits(const VYR_STRUCTURE* sdef, VYR_MEMINT offset, VYR_MEMINT size) {
  return offset >= 0 && offset + size <= sdef->length;
}

}  // namespace

vyr_heap_variable* ffShapeAttributes::attributeTemplate(VYR_FFShape_t* shape, DBFInfo* dbf,
                                                        TemplateUse use) {
  std::lock_guard<std::mutex> hold(templateMutex());
  if (shape->PATTRIBUTE != 0) {
    vyr_heap_variable* found = VYR_HeapVarHashFind(shape->PATTRIBUTE);
    if (found != nullptr && holdsStructure(found->var)) return found;
    if (found != nullptr) {
      {
        std::lock_guard<std::mutex> host(ffShapeHelpers::globalMutex());
        VYR_HeapVarDelete(shape->PATTRIBUTE, 0, 0);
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
  vyr_heap_variable* made = VYR_HeapVarHashFind(id);
  return made != nullptr && holdsStructure(made->var) ? made : nullptr;
}

void ffShapeAttributes::PendingStrings::storeAll() {
  for (const auto& [desc, offset] : targets) VYR_StrStore(desc, text.c_str() + offset);
  targets.clear();
  text.clear();
}

void ffShapeAttributes::fillRecord(DBFInfo* dbf, int record, const VYR_STRUCTURE* sdef,
                                   char* element, long long fieldCount,
                                   PendingStrings* pending) {
  const long long count = std::min<long long>(fieldCount, sdef->ntags);
  const VYR_TAGDEF* tags = sdef->tags;  // ntags records follow the definition
  for (int j = 0; j < count; ++j) {
    const VYR_TAGDEF& tag = tags[j];
    char* at = element + tag.offset;
    switch (tag.var.type) {
      case VYR_TYP_DOUBLE: {
        if (!tagFits(sdef, tag.offset, sizeof(double))) break;
        const double value = DBFReadDoubleAttribute(dbf, record, j);
        std::memcpy(at, &value, sizeof value);
        break;
      }
      case VYR_TYP_STRING: {
        if (!tagFits(sdef, tag.offset, sizeof(VYR_STRING_DESC))) break;
        // Shapelib answers null when it cannot read the record (a damaged
        // .dbf that claims more records than it holds): that reads as "".
        const char* text = DBFReadStringAttribute(dbf, record, j);
        if (text == nullptr) text = "";
        auto* desc = reinterpret_cast<VYR_STRING_DESC*>(at);
        if (pending == nullptr) {
          VYR_StrStore(desc, text);
        } else {
          pending->targets.emplace_back(desc, pending->text.size());
          pending->text.append(text);
          pending->text.push_back('\0');
        }
        break;
      }
      case VYR_TYP_LONG: {
        if (!tagFits(sdef, tag.offset, sizeof(int32_t))) break;
        const int32_t value = DBFReadIntegerAttribute(dbf, record, j);
        std::memcpy(at, &value, sizeof value);
        break;
      }
      default:
        break;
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

  ffShapeRead::TempVar result(&globalMutex());
  char* data;
  {
    std::lock_guard<std::mutex> host(globalMutex());
    data = VYR_MakeTempStructVector(sdef, count, result.out(), 1);
  }
  if (data == nullptr || result.get() == nullptr) return nullptr;
  const VYR_MEMINT eltSize = result.get()->value.s.arr->eltSize;

  if (!callerHandle) {
    ffShapePerThreadFileCache::PairListRef pairs =
        ffShapePerThreadFileCache::instance()->at(ffShapeRead::fileNameOf(shape));
    if (ffShapePerThreadFileCache::useCache() && pairs && !pairs->empty()) {
      ffShapeThreadGetAttributes task(shape, indexes, result.get(), data, fieldCount);
      if (!task.execute(pairs->size(), static_cast<unsigned long>(count))) return nullptr;
      return result.release();
    }
  }

  for (int k = 0; k < count; ++k) {
    ffShapeAttributes::fillRecord(dbf, indexes[k], sdef, data + k * eltSize, fieldCount);
  }
  return result.release();
}

ffShapeThreadGetAttributes::ffShapeThreadGetAttributes(VYR_FFShape_t* shape, int* indexes,
                                                       VYR_VARIABLE* result, char* data,
                                                       long long fieldCount)
    : shape(shape), indexes(indexes), result(result), data(data), fieldCount(fieldCount) {}

ffShapeThreadGetAttributes::ffShapeThreadGetAttributes(
    unsigned long threadIndex, unsigned long beginItem, unsigned long endItem,
    VYR_FFShape_t* shape, int* indexes, VYR_VARIABLE* result, char* data, long long fieldCount)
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
      ffShapePerThreadFileCache::instance()->at(ffShapeRead::fileNameOf(shape));
  if (!pairs || threadIndex >= pairs->size()) {
    ok = false;
    return;
  }
  sSHPPair& pair = (*pairs)[threadIndex];
  // A pair whose .dbf could not be opened reads nothing: its elements stay
  // blank (zeros, empty strings).
  if (pair.hDBF == nullptr) return;

  const VYR_STRUCTURE* sdef = result->value.s.sdef;
  const VYR_MEMINT eltSize = result->value.s.arr->eltSize;
  char* element = data + beginItem * eltSize;
  constexpr unsigned long kBatch = 256;  // records per hold of the module mutex
  ffShapeAttributes::PendingStrings pending;
  for (unsigned long k = beginItem; k < endItem;) {
    const unsigned long batchEnd = std::min(endItem, k + kBatch);
    {
      std::lock_guard<std::mutex> hold(pair.mutex);
      for (; k < batchEnd; ++k) {
        ffShapeAttributes::fillRecord(pair.hDBF, indexes[k], sdef, element, fieldCount,
                                      &pending);
        element += eltSize;
      }
    }
    std::lock_guard<std::mutex> host(ffShapeHelpers::globalMutex());
    pending.storeAll();
  }
}

void ffShapeThreadGetAttributes::run() {
  try {
    readRange();
  } catch (...) {
    ok = false;
  }
}
