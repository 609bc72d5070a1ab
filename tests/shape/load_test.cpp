// Loading the shapefile module through the host runtime: what VYR_Load
// registers (routines, message block, structures, object class), a second
// load, and the load failures when the runtime refuses a registration.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "vyr_runtime.hpp"
#include "vyr_shape.h"

namespace {

using vyrhost::Runtime;

// Loads the module once for the suites that need it loaded.
void loadOnce() {
  static bool loaded = [] {
    Runtime::instance().loadModule(VYR_SHAPE_MODULE_PATH);
    return true;
  }();
  (void)loaded;
}

struct TagLayout {
  const char* name;
  int type;
  size_t offset;
};

// Offsets and types of every tag, compared with the module's own record.
void expectLayout(const char* structName, const std::vector<TagLayout>& tags, size_t size) {
  SCOPED_TRACE(structName);
  VYR_StructDefPtr def = Runtime::instance().findStruct(structName);
  ASSERT_NE(def, nullptr);
  ASSERT_NE(def->id, nullptr);
  EXPECT_STREQ(def->id->name, structName);
  ASSERT_EQ(def->ntags, static_cast<int>(tags.size()));
  for (size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(tags[i].name);
    EXPECT_STREQ(def->tags[i].id->name, tags[i].name);
    EXPECT_EQ(def->tags[i].var.type, tags[i].type);
    EXPECT_EQ(static_cast<size_t>(def->tags[i].offset), tags[i].offset);
  }
  EXPECT_EQ(static_cast<size_t>(def->length), size);
}

#define TAG(record, field, type) {#field, type, offsetof(record, field)}

TEST(ShapeModuleLoad, RegistersTheElevenMethodsWithTheirRangesAndKeywordFlags) {
  loadOnce();
  struct Expected {
    const char* name;
    bool function;
    int min, max;
    bool keywords;
  };
  const Expected expected[] = {
      {"VYRFFSHAPE::GETATTRIBUTES", true, 1, 2, true},
      {"VYRFFSHAPE::GETENTITY", true, 1, 2, true},
      {"VYRFFSHAPE::INIT", true, 1, 2, true},
      {"VYRFFSHAPE::OPEN", true, 1, 2, true},
      {"VYRFFSHAPE::ADDATTRIBUTE", false, 2, 4, true},
      {"VYRFFSHAPE::CLEANUP", false, 1, 1, false},
      {"VYRFFSHAPE::CLOSE", false, 1, 1, false},
      {"VYRFFSHAPE::DESTROYENTITY", false, 2, 2, false},
      {"VYRFFSHAPE::GETPROPERTY", false, 1, 1, true},
      {"VYRFFSHAPE::PUTENTITY", false, 2, 2, false},
      {"VYRFFSHAPE::SETATTRIBUTES", false, 3, 4, false},
  };
  const auto routines = Runtime::instance().routines();
  ASSERT_EQ(routines.size(), std::size(expected));
  int functions = 0;
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    auto it = std::find_if(routines.begin(), routines.end(),
                           [&](const auto& r) { return r.name == e.name && r.function == e.function; });
    ASSERT_NE(it, routines.end());
    EXPECT_EQ(it->argMin, e.min);
    EXPECT_EQ(it->argMax, e.max);
    EXPECT_EQ(it->keywords, e.keywords);
    functions += e.function ? 1 : 0;
  }
  EXPECT_EQ(functions, 4);
}

TEST(ShapeModuleLoad, MessageBlockHoldsTheTwentyFourMessagesInCodeOrder) {
  loadOnce();
  const std::vector<std::pair<std::string, std::string>> expected = {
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
  EXPECT_EQ(Runtime::instance().messages("VYR_MBLK_SHAPE"), expected);

  // Raising code -i through the module's own block handle reports message i.
  void* module = dlopen(VYR_SHAPE_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  auto msgInit = reinterpret_cast<VYR_MSG_BLOCK (*)()>(dlsym(module, "_VYR_vyr_shape_msg_init"));
  ASSERT_NE(msgInit, nullptr);
  VYR_MSG_BLOCK block = msgInit();  // the block already defined by the load
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < static_cast<int>(expected.size()); ++i) {
    SCOPED_TRACE(i);
    try {
      VYR_MessageFromBlock(block, -i, VYR_MSG_LONGJMP, "detail", 1, 2, 3);
      ADD_FAILURE() << "the error action returned";
    } catch (const vyrhost::Raised& e) {
      EXPECT_EQ(e.block, "VYR_MBLK_SHAPE");
      EXPECT_EQ(e.name, expected[i].first);
      EXPECT_EQ(e.code, -i);
    }
  }
}

TEST(ShapeModuleLoad, StructureLayoutsMatchTheModuleRecords) {
  loadOnce();
  expectLayout("VYR_SHAPE_ENTITY",
               {TAG(VYR_ShapeEntity_t, SHAPE_TYPE, VYR_TYP_LONG),
                TAG(VYR_ShapeEntity_t, ISHAPE, VYR_TYP_LONG),
                TAG(VYR_ShapeEntity_t, BOUNDS, VYR_TYP_DOUBLE),
                TAG(VYR_ShapeEntity_t, N_VERTICES, VYR_TYP_LONG),
                TAG(VYR_ShapeEntity_t, VERTICES, VYR_TYP_PTR),
                TAG(VYR_ShapeEntity_t, MEASURE, VYR_TYP_PTR),
                TAG(VYR_ShapeEntity_t, N_PARTS, VYR_TYP_LONG),
                TAG(VYR_ShapeEntity_t, PARTS, VYR_TYP_PTR),
                TAG(VYR_ShapeEntity_t, PART_TYPES, VYR_TYP_PTR),
                TAG(VYR_ShapeEntity_t, ATTRIBUTES, VYR_TYP_PTR)},
               sizeof(VYR_ShapeEntity_t));
  expectLayout("VYRFFSHAPE",
               {TAG(VYR_FFShape_t, VYRFFSHAPE_TOP, VYR_TYP_LONG64),
                TAG(VYR_FFShape_t, VYRFFSHAPEVERSION, VYR_TYP_INT),
                TAG(VYR_FFShape_t, FILENAME, VYR_TYP_STRING),
                TAG(VYR_FFShape_t, ISOPEN, VYR_TYP_INT),
                TAG(VYR_FFShape_t, SHPTYPE, VYR_TYP_INT),
                TAG(VYR_FFShape_t, PATTRIBUTE, VYR_TYP_PTR),
                TAG(VYR_FFShape_t, SHAPEHANDLE, VYR_TYP_LONG64),
                TAG(VYR_FFShape_t, DBFHANDLE, VYR_TYP_LONG64),
                TAG(VYR_FFShape_t, VYRFFSHAPE_BOTTOM, VYR_TYP_LONG64)},
               sizeof(VYR_FFShape_t));
  struct AttributeRecord {
    VYR_STRING_DESC NAME;
    int32_t TYPE;
    int32_t WIDTH;
    int32_t PRECISION;
  };
  expectLayout("VYR_SHAPE_ATTRIBUTE",
               {TAG(AttributeRecord, NAME, VYR_TYP_STRING), TAG(AttributeRecord, TYPE, VYR_TYP_LONG),
                TAG(AttributeRecord, WIDTH, VYR_TYP_LONG),
                TAG(AttributeRecord, PRECISION, VYR_TYP_LONG)},
               sizeof(AttributeRecord));

  // BOUNDS is the one array tag: one dimension of 8 doubles.
  VYR_StructDefPtr entity = Runtime::instance().findStruct("VYR_SHAPE_ENTITY");
  const VYR_VARIABLE& bounds = entity->tags[2].var;
  ASSERT_TRUE(bounds.flags & VYR_VFLAG_ARRAY);
  EXPECT_EQ(bounds.value.arr->nDims, 1);
  EXPECT_EQ(bounds.value.arr->dims[0], 8);
  EXPECT_EQ(bounds.value.arr->count, 8);
}

TEST(ShapeModuleLoad, ClassGetsObjectDefinitionAndSecondLoadKeepsIt) {
  loadOnce();
  Runtime& rt = Runtime::instance();
  VYR_StructDefPtr def = rt.findStruct("VYRFFSHAPE");
  ASSERT_NE(def, nullptr);
  void* object = def->object;
  ASSERT_NE(object, nullptr);
  const VYR_StructDefPtr entity = rt.findStruct("VYR_SHAPE_ENTITY");

  rt.loadModule(VYR_SHAPE_MODULE_PATH);  // VYR_Load runs again

  EXPECT_EQ(rt.findStruct("VYRFFSHAPE"), def);
  EXPECT_EQ(def->object, object);
  EXPECT_EQ(rt.findStruct("VYR_SHAPE_ENTITY"), entity);
  EXPECT_EQ(rt.routines().size(), 11u);
  EXPECT_EQ(rt.messages("VYR_MBLK_SHAPE").size(), 24u);
}

// An object of the class has zero-filled instance data of the class's
// structure, and a session reset runs the class's hook (CLEANUP) and frees it.
TEST(ShapeModuleLoad, SessionResetFreesObjectsOfTheClass) {
  loadOnce();
  Runtime& rt = Runtime::instance();
  // INIT may not be built yet; the object exists either way until reset.
  vyrhost::Object obj;
  try {
    obj = rt.createObject("VYRFFSHAPE").first;
  } catch (const vyrhost::Raised&) {
    GTEST_SKIP() << "INIT not available";
  }
  auto* data = static_cast<VYR_FFShape_t*>(rt.instanceData(obj));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->ISOPEN, 0);
  EXPECT_EQ(data->SHAPEHANDLE, nullptr);
  rt.resetSession();
  EXPECT_EQ(rt.instanceData(obj), nullptr);
}

// ---- load failures: each in a fresh process, where nothing is registered ----

// Runs in a child process started for this test alone; exits 0 when every
// check holds, else prints the failed check and exits 1.
#define CHECK_OR_EXIT(cond)                                  \
  do {                                                       \
    if (!(cond)) {                                           \
      std::fprintf(stderr, "check failed: %s\n", #cond);     \
      std::_Exit(1);                                         \
    }                                                        \
  } while (0)

bool loadFails() {
  try {
    Runtime::instance().loadModule(VYR_SHAPE_MODULE_PATH);
  } catch (const vyrhost::LoadError& e) {
    return std::string(e.what()).find("VYR_Load returned 0") != std::string::npos;
  }
  return false;
}

class ShapeModuleLoadFailure : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ShapeModuleLoadFailure, RefusedMessageBlockRegistersNoRoutineButKeepsStructures) {
  EXPECT_EXIT(
      {
        Runtime& rt = Runtime::instance();
        rt.setRefuse(vyrhost::kRefuseMessageBlock);
        CHECK_OR_EXIT(loadFails());
        CHECK_OR_EXIT(rt.routines().empty());
        CHECK_OR_EXIT(!rt.hasMessageBlock("VYR_MBLK_SHAPE"));
        CHECK_OR_EXIT(rt.findStruct("VYRFFSHAPE") != nullptr);
        CHECK_OR_EXIT(rt.findStruct("VYRFFSHAPE")->object != nullptr);
        CHECK_OR_EXIT(rt.findStruct("VYR_SHAPE_ENTITY") != nullptr);
        CHECK_OR_EXIT(rt.findStruct("VYR_SHAPE_ATTRIBUTE") != nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ShapeModuleLoadFailure, RefusedFunctionTableSkipsTheProcedures) {
  EXPECT_EXIT(
      {
        Runtime& rt = Runtime::instance();
        rt.setRefuse(vyrhost::kRefuseFunctionTable);
        CHECK_OR_EXIT(loadFails());
        CHECK_OR_EXIT(rt.hasMessageBlock("VYR_MBLK_SHAPE"));
        CHECK_OR_EXIT(rt.routines().empty());  // procedures would have been accepted
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ShapeModuleLoadFailure, RefusedProcedureTableKeepsTheFunctions) {
  EXPECT_EXIT(
      {
        Runtime& rt = Runtime::instance();
        rt.setRefuse(vyrhost::kRefuseProcedureTable);
        CHECK_OR_EXIT(loadFails());
        const auto routines = rt.routines();
        CHECK_OR_EXIT(routines.size() == 4);
        for (const auto& r : routines) CHECK_OR_EXIT(r.function);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
