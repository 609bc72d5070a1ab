// ffShapeHelpers: the module-wide mutex, the field type map, the integer
// field check and the attribute template.
#include "ffShapeHelpers.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ffShapeGuards.h"

// Constant-initialised (std::mutex's constructor is constexpr), so usable
// from any static initialiser.
ffShapeMutex ffShapeLocks::templateMutex;
ffShapeMutex ffShapeLocks::moduleMutex;

namespace ffShapeHelpers {

ffShapeMutex& globalMutex() { return ffShapeLocks::moduleMutex; }

// The type indexes the table directly, so its order must follow Shapelib's DBFFieldType values: 3
// (logical) gives string, 4 (date) gives long.
int fieldTypeMap(int fieldType) {
  static constexpr int kHostType[] = {VYR_TYP_STRING, VYR_TYP_LONG, VYR_TYP_DOUBLE, VYR_TYP_STRING,
                                      VYR_TYP_LONG};
  if (fieldType < 0 || fieldType > 4) return 0;
  return kHostType[fieldType];
}

int attributeTagType(DBFInfo* dbf, int field) {
  const int fieldType = DBFGetFieldInfo(dbf, field, nullptr, nullptr, nullptr);
  return fieldType == FTInteger ? ConfirmFTIntegerType(dbf, field) : fieldTypeMap(fieldType);
}

// Decides by the values stored, not by the width alone: a wide column stays long until one record
// fails to fit. With width 10, 2147483647 keeps it long and 2147483648 makes it double; a table
// without records gives long.
int ConfirmFTIntegerType(DBFInfo* dbf, int field) {
  const int records = DBFGetRecordCount(dbf);
  int width = 0;
  DBFGetFieldInfo(dbf, field, nullptr, &width, nullptr);
  // Nine digits always fit a signed 32-bit integer.
  if (width <= 9) return VYR_TYP_LONG;
  for (int record = 0; record < records; ++record) {
    const char* text = DBFReadStringAttribute(dbf, record, field);
    if (text == nullptr) continue;
    // strtoll saturates on overflow, so a longer digit string still lands outside the 32-bit
    // range; blank text reads as 0.
    const long long value = std::strtoll(text, nullptr, 10);
    if (value < INT32_MIN || value > INT32_MAX) return VYR_TYP_DOUBLE;
  }
  return VYR_TYP_LONG;
}

unsigned int makeAttrStruct(DBFInfo* dbf) {
  if (dbf == nullptr) return 0;
  const int fields = DBFGetFieldCount(dbf);
  if (fields <= 0) return 0;

  ffShapeGuards::TempVar scratch;
  VYR_STRUCT_TAG_DEF* tags = nullptr;
  {
    // Held for this call only: the returns below destroy scratch, whose destructor takes the mutex
    // itself, and the loop may read whole columns.
    ffShapeLock hold(globalMutex());
    tags = reinterpret_cast<VYR_STRUCT_TAG_DEF*>(
        ffShapeHost::getScratch(scratch.out(), fields + 1, sizeof(VYR_STRUCT_TAG_DEF)));
  }
  if (tags == nullptr) return 0;
  // The extra element stays zero and ends the tag list for makeAnonymousStruct.
  std::memset(tags, 0, sizeof(VYR_STRUCT_TAG_DEF) * (fields + 1));

  for (int i = 0; i < fields; ++i) {
    const int tagType = attributeTagType(dbf, i);
    if (tagType == 0) return 0;  // a field type the module cannot present; scratch freed
    // Exactly enough for the largest int: 10 characters of prefix, 10 digits and the terminator.
    char tagName[21];
    std::snprintf(tagName, sizeof tagName, "ATTRIBUTE_%d", i);
    const VYR_IDENT* ident = ffShapeHost::structTagIdentHash(tagName);
    if (ident == nullptr) return 0;
    // Points at the identifier's own name, since tagName is gone after this pass.
    tags[i].name = ident->name;
    tags[i].dims = nullptr;
    tags[i].type = reinterpret_cast<void*>(static_cast<intptr_t>(tagType));
    tags[i].flags = 0;
  }

  ffShapeGuards::TempVar templ;
  // Declared after the guards: released before they go.
  ffShapeLock hold(globalMutex());
  VYR_StructDefPtr sdef = ffShapeHost::makeAnonymousStruct(tags);
  // The mutex is already held here, so reset() would lock it a second time.
  scratch.resetLocked();
  if (sdef == nullptr) return 0;
  if (ffShapeHost::makeTempStructVector(sdef, 1, templ.out()) == nullptr) return 0;
  vyr_heap_variable* heap = ffShapeHost::heapVarNew(templ.get());
  templ.resetLocked();
  return heap == nullptr ? 0 : heap->hash_id;
}

// The largest finite double is matched exactly, so 1e308 still counts as valid.
bool isInvalid(double x) { return std::isnan(x) || std::isinf(x) || x == DBL_MAX || x == -DBL_MAX; }

}  // namespace ffShapeHelpers
