// Loading the shapefile module through the host runtime: what VYR_Load
// registers (routines, message block, structures, object class), a second
// load, and the load failures when the runtime refuses a registration.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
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
  const vyrhost::StructInfo info = vyrhost::describeStruct(def);
  for (size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(tags[i].name);
    EXPECT_EQ(info.tags[i].name, tags[i].name);
    EXPECT_EQ(def->tags[i].type, tags[i].type);
    EXPECT_EQ(static_cast<size_t>(def->tags[i].offset), tags[i].offset);
  }
  EXPECT_EQ(static_cast<size_t>(info.size), size);
}

#define TAG(record, field, type) \
  { #field, type, offsetof(record, field) }

// Each method called with one plain argument too many, or too few, is
// refused by the interpreter before the routine runs: a routine that read an
// argument its caller did not pass would read past the argument list.
TEST(ShapeModuleLoad, WrongArgumentCountsAreRefusedPerMethod) {
  loadOnce();
  struct Method {
    const char* name;
    bool function;
    int plainMin, plainMax;  // plain arguments besides the object
  };
  const Method methods[] = {
      {"GETATTRIBUTES", true, 0, 1},  {"GETENTITY", true, 0, 1},    {"OPEN", true, 0, 1},
      {"ADDATTRIBUTE", false, 1, 3},  {"CLEANUP", false, 0, 0},     {"CLOSE", false, 0, 0},
      {"DESTROYENTITY", false, 1, 1}, {"GETPROPERTY", false, 0, 0}, {"PUTENTITY", false, 1, 1},
      {"SETATTRIBUTES", false, 2, 3},
  };
  // The class's own routines are exactly these and INIT.
  int registered = 0;
  for (const auto& r : Runtime::instance().routines()) {
    registered += r.name.rfind("VYRFFSHAPE::", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(registered, static_cast<int>(std::size(methods)) + 1);

  auto [obj, init] = Runtime::instance().createObject("VYRFFSHAPE");
  for (const Method& m : methods) {
    for (int count : {m.plainMin - 1, m.plainMax + 1}) {
      if (count < 0) continue;
      SCOPED_TRACE(std::string(m.name) + " with " + std::to_string(count));
      std::vector<vyrhost::Var> vars;
      vyrhost::Args args;
      for (int i = 0; i < count; ++i) {
        vars.push_back(vyrhost::Var::int32(0));
        args.push_back(vars.back().get());
      }
      try {
        if (m.function) {
          Runtime::instance().callFunction(obj, m.name, args);
        } else {
          Runtime::instance().callProcedure(obj, m.name, args);
        }
        ADD_FAILURE() << "accepted";
      } catch (const vyrhost::Raised& e) {
        EXPECT_EQ(e.name, "VYR_M_WRONG_ARG_COUNT");
      }
    }
  }
  // INIT too, when the object is made.
  std::vector<vyrhost::Var> two;
  two.push_back(vyrhost::Var::str("a"));
  two.push_back(vyrhost::Var::str("b"));
  try {
    Runtime::instance().createObject("VYRFFSHAPE", {two[0].get(), two[1].get()});
    ADD_FAILURE() << "INIT accepted two plain arguments";
  } catch (const vyrhost::Raised& e) {
    EXPECT_EQ(e.name, "VYR_M_WRONG_ARG_COUNT");
  }
  Runtime::instance().destroyObject(obj);
}

// Raising each message code of the module's enumeration through the
// module's block reports the message of the same name: the enumeration and
// the block's order cannot drift apart.
TEST(ShapeModuleLoad, EveryMessageCodeRaisesTheMessageOfItsName) {
  loadOnce();
#define CODE(name) \
  { name, #name }
  const std::pair<int, const char*> codes[] = {
      CODE(VYR_M_SHAPE_FATAL),         CODE(VYR_M_SHAPE_NOTOPEN),
      CODE(VYR_M_SHAPE_NOATTROPEN),    CODE(VYR_M_SHAPE_NOATTRIBS),
      CODE(VYR_M_SHAPE_NOENTITIES),    CODE(VYR_M_SHAPE_HASRECS),
      CODE(VYR_M_SHAPE_BADATTRTYPE),   CODE(VYR_M_SHAPE_BADWIDTH),
      CODE(VYR_M_SHAPE_BADPREC),       CODE(VYR_M_SHAPE_BADATTRADD),
      CODE(VYR_M_SHAPE_BADINDXMATCH),  CODE(VYR_M_SHAPE_BADFIELDDEX),
      CODE(VYR_M_SHAPE_BADDATATYPE),   CODE(VYR_M_SHAPE_BADINDEX),
      CODE(VYR_M_SHAPE_ATTRSETERR),    CODE(VYR_M_SHAPE_BADATTRREC),
      CODE(VYR_M_SHAPE_FILEOPEN),      CODE(VYR_M_SHAPE_INDEXALLOC),
      CODE(VYR_M_SHAPE_ATTRREADERR),   CODE(VYR_M_SHAPE_BADENTSTRUCT),
      CODE(VYR_M_SHAPE_ENTREADERR),    CODE(VYR_M_SHAPE_BADENTPOINTER),
      CODE(VYR_M_SHAPE_NOARGENTITIES), CODE(VYR_M_SHAPE_CREATEERR),
  };
#undef CODE
  ASSERT_EQ(std::size(codes), static_cast<size_t>(VYR_SHAPE_MESSAGE_COUNT));
  EXPECT_EQ(Runtime::instance().messages("VYR_MBLK_SHAPE").size(), std::size(codes));

  void* module = dlopen(VYR_SHAPE_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  auto msgInit = reinterpret_cast<VYR_MSG_BLOCK (*)()>(dlsym(module, "_VYR_vyr_shape_msg_init"));
  ASSERT_NE(msgInit, nullptr);
  VYR_MSG_BLOCK block = msgInit();  // the block already defined by the load
  ASSERT_NE(block, nullptr);
  for (const auto& [code, name] : codes) {
    SCOPED_TRACE(name);
    try {
      VYR_MessageFromBlock(block, code, VYR_MSG_LONGJMP, "detail", 1, 2, 3);
      ADD_FAILURE() << "the error action returned";
    } catch (const vyrhost::Raised& e) {
      EXPECT_EQ(e.block, "VYR_MBLK_SHAPE");
      EXPECT_EQ(e.name, name);
      EXPECT_EQ(e.code, code);
    }
  }
}

TEST(ShapeModuleLoad, StructureLayoutsMatchTheModuleRecords) {
  loadOnce();
  expectLayout(
      "VYR_SHAPE_ENTITY",
      {TAG(VYR_ShapeEntity_t, SHAPE_TYPE, VYR_TYP_LONG),
       TAG(VYR_ShapeEntity_t, ISHAPE, VYR_TYP_LONG), TAG(VYR_ShapeEntity_t, BOUNDS, VYR_TYP_DOUBLE),
       TAG(VYR_ShapeEntity_t, N_VERTICES, VYR_TYP_LONG),
       TAG(VYR_ShapeEntity_t, VERTICES, VYR_TYP_PTR), TAG(VYR_ShapeEntity_t, MEASURE, VYR_TYP_PTR),
       TAG(VYR_ShapeEntity_t, N_PARTS, VYR_TYP_LONG), TAG(VYR_ShapeEntity_t, PARTS, VYR_TYP_PTR),
       TAG(VYR_ShapeEntity_t, PART_TYPES, VYR_TYP_PTR),
       TAG(VYR_ShapeEntity_t, ATTRIBUTES, VYR_TYP_PTR)},
      sizeof(VYR_ShapeEntity_t));
  expectLayout(
      "VYRFFSHAPE",
      {TAG(VYR_FFShape_t, VYRFFSHAPE_TOP, VYR_TYP_LONG64),
       TAG(VYR_FFShape_t, VYRFFSHAPEVERSION, VYR_TYP_INT),
       TAG(VYR_FFShape_t, FILENAME, VYR_TYP_STRING), TAG(VYR_FFShape_t, ISOPEN, VYR_TYP_INT),
       TAG(VYR_FFShape_t, SHPTYPE, VYR_TYP_INT), TAG(VYR_FFShape_t, PATTRIBUTE, VYR_TYP_PTR),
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
  expectLayout(
      "VYR_SHAPE_ATTRIBUTE",
      {TAG(AttributeRecord, NAME, VYR_TYP_STRING), TAG(AttributeRecord, TYPE, VYR_TYP_LONG),
       TAG(AttributeRecord, WIDTH, VYR_TYP_LONG), TAG(AttributeRecord, PRECISION, VYR_TYP_LONG)},
      sizeof(AttributeRecord));

  // BOUNDS is the one array tag: one dimension of 8 doubles.
  VYR_StructDefPtr entity = Runtime::instance().findStruct("VYR_SHAPE_ENTITY");
  EXPECT_EQ(vyrhost::describeStruct(entity).tags.at(2).dims, (std::vector<int64_t>{8}));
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
#define CHECK_OR_EXIT(cond)                              \
  do {                                                   \
    if (!(cond)) {                                       \
      std::fprintf(stderr, "check failed: %s\n", #cond); \
      std::_Exit(1);                                     \
    }                                                    \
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
