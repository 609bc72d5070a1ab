// ffShapeThreadGetAttributes: attribute records read into vectors of the
// file's attribute structure; the object's attribute template.
#include "ffShapeThreadGetAttributes.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "ffShapeDbfFields.h"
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
  layouts.clear();
  records.clear();
  numbers.clear();
  texts.clear();
  text.clear();
}

namespace {

using ffShapeAttributes::StagedRecords;

// The layout for reading `dbf` into elements of `sdef`: the tags that get a
// value, each with its field's place in the record. A tag that does not lie
// inside one element, or has no reader, is left out (it stays zero). A
// field whose place the handle does not show inside its record is read
// through Shapelib's own reader.
StagedRecords::Layout makeLayout(const DBFInfo* dbf, const VYR_STRUCTURE* sdef,
                                 long long fieldCount, VYR_MEMINT eltSize) {
  StagedRecords::Layout layout;
  layout.dbf = dbf;
  layout.sdef = sdef;
  layout.fieldCount = fieldCount;
  layout.eltSize = eltSize;
  layout.dotRadix = ffShapeDbfFields::localeUsesDotRadix();
  const long long count = std::min<long long>(fieldCount, sdef->ntags);
  const VYR_TAGDEF* tags = sdef->tags;  // ntags records follow the definition
  for (int j = 0; j < count; ++j) {
    StagedRecords::Field f;
    f.type = tags[j].type;
    f.index = j;
    f.offset = tags[j].offset;
    VYR_MEMINT size = 0;
    switch (f.type) {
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
    if (f.offset < 0 || f.offset + size > eltSize) continue;
    if (j < dbf->nFields && dbf->panFieldOffset != nullptr && dbf->panFieldSize != nullptr) {
      const int at = dbf->panFieldOffset[j];
      const int width = dbf->panFieldSize[j];
      if (at >= 0 && width >= 0 && width <= ffShapeDbfFields::kMaxWidth &&
          at + width <= dbf->nRecordLength) {
        f.recordOffset = at;
        f.width = width;
      }
    }
    layout.fields.push_back(f);
  }
  return layout;
}

void appendText(StagedRecords& staged, VYR_MEMINT offset, std::string_view text) {
  staged.texts.push_back({offset, staged.text.size()});
  staged.text.append(text);
  staged.text.push_back('\0');
}

}  // namespace

bool ffShapeAttributes::stageRecord(DBFInfo* dbf, int record, const VYR_STRUCTURE* sdef,
                                    long long fieldCount, VYR_MEMINT eltSize,
                                    StagedRecords& staged) {
  // Loads the record into the handle's buffer and hands back its bytes (the
  // deletion flag first, then the fields at their offsets); null when they
  // cannot be read.
  const char* bytes = DBFReadTuple(dbf, record);
  if (bytes == nullptr) return false;
  if (staged.layouts.empty() || staged.layouts.back().dbf != dbf ||
      staged.layouts.back().sdef != sdef || staged.layouts.back().fieldCount != fieldCount ||
      staged.layouts.back().eltSize != eltSize) {
    staged.layouts.push_back(makeLayout(dbf, sdef, fieldCount, eltSize));
  }
  const StagedRecords::Layout& layout = staged.layouts.back();
  staged.records.push_back({staged.layouts.size() - 1, staged.numbers.size(), staged.texts.size()});
  for (const StagedRecords::Field& f : layout.fields) {
    uint64_t slot = 0;
    if (f.recordOffset >= 0) {
      const std::string_view field(bytes + f.recordOffset, static_cast<size_t>(f.width));
      if (f.type == VYR_TYP_DOUBLE) {
        const double d = ffShapeDbfFields::toDouble(field, layout.dotRadix);
        std::memcpy(&slot, &d, sizeof d);
      } else if (f.type == VYR_TYP_LONG) {
        const int32_t l = ffShapeDbfFields::toInteger(field);
        std::memcpy(&slot, &l, sizeof l);
      } else {
        appendText(staged, f.offset, ffShapeDbfFields::toText(field));
        continue;
      }
    } else if (f.type == VYR_TYP_DOUBLE) {
      const double d = DBFReadDoubleAttribute(dbf, record, f.index);
      std::memcpy(&slot, &d, sizeof d);
    } else if (f.type == VYR_TYP_LONG) {
      const int32_t l = DBFReadIntegerAttribute(dbf, record, f.index);
      std::memcpy(&slot, &l, sizeof l);
    } else {
      const char* text = DBFReadStringAttribute(dbf, record, f.index);
      if (text == nullptr) return false;
      appendText(staged, f.offset, text);
      continue;
    }
    staged.numbers.push_back(slot);
  }
  return true;
}

void ffShapeAttributes::storeRecord(const StagedRecords& staged, size_t i, char* element) {
  const StagedRecords::Record& r = staged.records[i];
  const uint64_t* number = staged.numbers.data() + r.firstNumber;
  for (const StagedRecords::Field& f : staged.layouts[r.layout].fields) {
    if (f.type == VYR_TYP_DOUBLE) {
      std::memcpy(element + f.offset, number++, sizeof(double));
    } else if (f.type == VYR_TYP_LONG) {
      std::memcpy(element + f.offset, number++, sizeof(int32_t));
    }
  }
  const size_t end =
      i + 1 < staged.records.size() ? staged.records[i + 1].firstText : staged.texts.size();
  for (size_t k = r.firstText; k < end; ++k) {
    const StagedRecords::Text& t = staged.texts[k];
    ffShapeHost::strStore(reinterpret_cast<VYR_STRING_DESC*>(element + t.offset),
                          staged.text.c_str() + t.at);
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
