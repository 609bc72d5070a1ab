// The module at the interpreter's edge: it imports the interpreter's 31
// operations and nothing else, every raise it decides leaves nothing it
// made behind (the runtime frees nothing of a raising call here, as the
// interpreter need not), and a raise inside a body traps instead of jumping
// over the body's destructors, in both unwinding modes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "reading_util.h"
#include "shape_fixture.h"
#include "writing_util.h"

// The boundary pieces under test, linked from the module's own objects.
#include "ffShapeBoundary.h"

using namespace shapetest;

namespace {

// Lists the dynamic symbols a library leaves undefined by reading the output of nm. The result is
// empty when nm cannot be run or fails, so callers have to treat an empty set as an error. The
// path stands in single quotes in a shell command and must not contain one itself.
std::set<std::string> importedSymbols(const std::string& library) {
  std::set<std::string> out;
  const std::string command = "nm -D --undefined-only '" + library + "' 2>/dev/null";
  // pclose as the deleter also waits for nm to end. It is not called for a null pointer, so a
  // failed popen needs no extra handling.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::string s(line);
    // nm marks an undefined symbol with a lone U before its name. Lines with another mark, such as
    // w for a weak reference, do not match and are skipped.
    const size_t u = s.find(" U ");
    if (u == std::string::npos) continue;
    std::string name = s.substr(u + 3);
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    // A versioned symbol is printed with its version after an @, as in "name@VERSION". Only the
    // part before it is kept, so names compare equal whatever version they are bound to.
    const size_t at = name.find('@');
    out.insert(at == std::string::npos ? name : name.substr(0, at));
  }
  return out;
}

TEST(ModuleImports, TheInterpretersOperationsAndNothingElse) {
  // Adding or dropping an interpreter call in the module means changing this list and the count
  // below together.
  const std::set<std::string> operations = {"VYR_SysRtnAdd",
                                            "VYR_MessageDefineBlock",
                                            "VYR_MessageFromBlock",
                                            "VYR_MessageVE_STRUC_REQ",
                                            "VYR_MakeStructInternal",
                                            "VYR_MakeStruct",
                                            "VYR_ObjInsertDef",
                                            "VYR_ObjSetSessionResetFunc",
                                            "VYR_ObjGetInstanceData",
                                            "VYR_StructTagIdentHash",
                                            "VYR_GettmpInt",
                                            "VYR_MakeTempVector",
                                            "VYR_MakeTempArray",
                                            "VYR_MakeTempStructVector",
                                            "VYR_GetScratch",
                                            "VYR_StoreScalar",
                                            "VYR_VarCopy",
                                            "VYR_Deltmp",
                                            "VYR_Delvar",
                                            "VYR_VarTypeConvert",
                                            "VYR_VarGetData",
                                            "VYR_LongScalar",
                                            "VYR_TypeSizeFunc",
                                            "VYR_VarGet1EltStringDesc",
                                            "VYR_HeapVarNew",
                                            "VYR_HeapVarHashFind",
                                            "VYR_HeapVarDelete",
                                            "VYR_StrStore",
                                            "VYR_StrDelete",
                                            "VYR_KWProcessByOffset",
                                            "VYR_KWFree"};
  // A set swallows duplicates, so a name entered twice would give 30 here instead of going
  // unnoticed.
  ASSERT_EQ(operations.size(), 31u);
  const std::set<std::string> imported = importedSymbols(VYR_SHAPE_MODULE_PATH);
  // Stops with a clear reason when nm gave nothing, rather than reporting all 31 operations as
  // missing.
  ASSERT_FALSE(imported.empty()) << "nm found nothing in " << VYR_SHAPE_MODULE_PATH;
  std::set<std::string> ofTheHost;
  for (const std::string& name : imported) {
    // rfind with position 0 can only match at the start, which makes it a prefix test. Names
    // without one of these prefixes, such as those of the C and C++ libraries, are left out of the
    // comparison.
    if (name.rfind("VYR", 0) == 0 || name.rfind("vyr", 0) == 0 || name.rfind("_VYR", 0) == 0) {
      ofTheHost.insert(name);
    }
  }
  // Set equality works both ways: an operation beyond the list fails, and so does a listed one the
  // module no longer imports.
  EXPECT_EQ(ofTheHost, operations);
  // Nothing is looked up at run time either.
  EXPECT_EQ(imported.count("dlsym"), 0u);
  // With neither function imported, the module cannot fetch a further operation by name and so
  // slip past the comparison above.
  EXPECT_EQ(imported.count("dlopen"), 0u);
}

// Adds nothing to ShapeTest. It only gives these tests a suite name of their own.
class ModuleRaises : public ShapeTest {};

// Each row: a raise the module decides after it (or the keyword processing)
// made temporaries: keyword values that need converting (a double for a
// LONG keyword), converted index lists, vectors made for the result.
TEST_F(ModuleRaises, EveryRaiseTheModuleDecidesLeavesNothingItMade) {
  // Each file lacks just what its rows need to be missing: this one gets no attribute table, the
  // next has a table with a field but no records.
  const std::string noDbf = file("nodbf");
  writeShapes(noDbf, SHPT_POINT, {Shape{{{Vertex{1, 2}}}, {}}});
  const std::string noRecords = file("norecords");
  writeShapes(noRecords, SHPT_POINT, {}, Table{{{"ID", FTInteger, 5, 0}}, {}});
  const std::string points = file("points");
  writePoints(points, 3);
  const std::string updatable = file("updatable");
  writePoints(updatable, 3);
  // A polygon file whose second entity cannot be read.
  const std::string damaged = file("damaged");
  writeShapes(damaged, SHPT_POLYGON,
              {readingtest::squares(0, 0, 1, 1), readingtest::squares(5, 5, 1, 2)},
              Table{{{"ID", FTInteger, 5, 0}}, {{1LL}, {2LL}}});
  // The file is first written whole and then changed in place, so its header and its first entity
  // stay as they were.
  readingtest::patchRecordInt(damaged, 1, 40, -1);
  const std::string newFile = file("new");

  auto dbl = [](double v) { return vyrhost::Var::dbl(v); };
  auto doubles = [](std::vector<double> v) { return vyrhost::Var::doubles(v); };

  // The objects are made before the table of rows and shared by them, so what they hold is not
  // part of what a single call leaves behind. A row that changed an object would affect the later
  // rows that use it.
  ShapeObject withoutDbf(noDbf);
  ShapeObject withoutRecords(noRecords, Kw().set("UPDATE", 1));
  ShapeObject readOnly(points);
  ShapeObject withRecords(updatable, Kw().set("UPDATE", 1));
  // A separate path, since readOnly has the original open. The object is of polygon type, so the
  // polygon entity with badParts fits it and only the parts are wrong.
  ShapeObject writable(points + "_copy", Kw().set("ENTITY_TYPE", SHPT_POLYGON));
  ShapeObject broken(damaged);
  // Opened for points, which makes any polygon entity one of another type, even with goodParts.
  ShapeObject fresh(newFile, Kw().set("ENTITY_TYPE", SHPT_POINT));

  // An entity with vertices and parts in heap variables, for PUTENTITY.
  const VYR_HVID vertices = writingtest::heapVar(doubles({0, 0, 1, 0, 1, 1, 0, 0}));
  const VYR_HVID goodParts = writingtest::heapVar(vyrhost::Var::int32s({0}));
  // The only part starts at vertex 1, which would leave vertex 0 in no part.
  const VYR_HVID badParts = writingtest::heapVar(vyrhost::Var::int32s({1}));
  // Builds an argument list with one entity that refers to the shared heap variables by id. The
  // variables are not copied here, so they must stay alive until the last row has run.
  auto entity = [&](int type, VYR_HVID parts) {
    vyrhost::Var e = writingtest::entities(1);
    VYR_ShapeEntity_t* r = writingtest::entityAt(e, 0);
    r->SHAPE_TYPE = type;
    // The eight doubles are four x, y pairs, and the last pair repeats the first to close the
    // ring.
    r->N_VERTICES = 4;
    r->VERTICES = vertices;
    r->N_PARTS = 1;
    r->PARTS = parts;
    return Args().add(std::move(e));
  };

  // The call is stored and not run here, so that raisedName can run it and see both the raise and
  // what is left afterwards.
  struct Row {
    const char* what;
    std::function<void()> call;
    const char* raised;
  };
  const Row rows[] = {
      {"GETATTRIBUTES ALL without a .dbf",
       [&] { withoutDbf.function("GETATTRIBUTES", {}, Kw().setVar("ALL", dbl(1))); },
       "VYR_M_SHAPE_NOATTRIBS"},
      {"GETATTRIBUTES ALL without records",
       [&] { withoutRecords.function("GETATTRIBUTES", {}, Kw().setVar("ALL", dbl(1))); },
       "VYR_M_SHAPE_NOENTITIES"},
      {"GETENTITY ALL without entities",
       [&] { withoutRecords.function("GETENTITY", {}, Kw().setVar("ALL", dbl(1))); },
       "VYR_M_SHAPE_NOENTITIES"},
      {"ADDATTRIBUTE with a precision out of range",
       [&] {
         fresh.procedure("ADDATTRIBUTE", Args().str("X").int32(VYR_TYP_DOUBLE).int32(10),
                         Kw().setVar("PRECISION", dbl(0.5)));
       },
       "VYR_M_SHAPE_BADPREC"},
      {"ADDATTRIBUTE to a table with records",
       [&] { withRecords.procedure("ADDATTRIBUTE", Args().str("X"), Kw().setVar("DATE", dbl(1))); },
       "VYR_M_SHAPE_HASRECS"},
      {"GETENTITY with a double index out of range",
       [&] {
         // The file holds three points, so 0 is a valid index and 99 is not. Giving the indices as
         // doubles means an integer list has to be made from them before the range can be checked,
         // and that list must be gone after the raise.
         readOnly.function("GETENTITY", Args().add(doubles({0, 99})));
       },
       "VYR_M_SHAPE_BADINDEX"},
      {"GETATTRIBUTES with a double index out of range",
       [&] {
         readOnly.function("GETATTRIBUTES", Args().add(doubles({0, 99})));
       },
       "VYR_M_SHAPE_BADINDEX"},
      {"SETATTRIBUTES with a double index out of range",
       [&] {
         withoutRecords.procedure("SETATTRIBUTES",
                                  Args().add(doubles({0, 99})).int32(0).add(doubles({1, 2})));
       },
       "VYR_M_SHAPE_BADINDEX"},
      {"SETATTRIBUTES on a read-only object",
       [&] {
         // The index is in range and the value is plain. What fails is that readOnly was opened
         // without UPDATE.
         readOnly.procedure("SETATTRIBUTES", Args().add(doubles({0})).int32(0).add(doubles({7})));
       },
       "VYR_M_SHAPE_ATTRSETERR"},
      {"GETPROPERTY's four vectors over an entity that cannot be read",
       [&] {
         // Asking for all four outputs in one call means a single failed read has to clean up the
         // work for each of them.
         broken.procedure("GETPROPERTY", {},
                          Kw().setVar("BBOX", vyrhost::Var())
                              .setVar("CORNERS_2D", vyrhost::Var())
                              .setVar("N_VERTICES", vyrhost::Var())
                              .setVar("N_PARTS", vyrhost::Var()));
       },
       "VYR_M_SHAPE_ENTREADERR"},
      {"PUTENTITY of an entity of another type",
       [&] { fresh.procedure("PUTENTITY", entity(SHPT_POLYGON, goodParts)); },
       "VYR_M_SHAPE_CREATEERR"},
      {"PUTENTITY with parts that do not start at 0",
       [&] { writable.procedure("PUTENTITY", entity(SHPT_POLYGON, badParts)); },
       "VYR_M_SHAPE_CREATEERR"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // raisedName checks what the call left: temporaries, heap variables,
    // strings, definitions, descriptors.
    EXPECT_EQ(raisedName(row.call, AfterRaise::KeepsStoredOutputs), row.raised);
  }
  // Deleted only after the loop, as the PUTENTITY rows share these variables. They belong to the
  // test, not to the calls it checks.
  for (VYR_HVID id : {vertices, goodParts, badParts}) VYR_HeapVarDelete(id, 0, 0);
}

// A body never raises: a raise, or a host call that may raise, traps there,
// whichever way the runtime unwinds (the suite runs in both).
TEST(ModuleRaisesDeathTest, RaiseInsideABodyTraps) {
  // In this style the child process runs the test program again from its start up to the death
  // statement, instead of going on from a bare fork. Everything before the statement, module()
  // included, therefore runs in the child too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  module();
  // The empty pattern matches any error text, so the check is only that the process dies.
  // Returning from run, or jumping out of it, would fail the test.
  EXPECT_DEATH((void)ffShapeBoundary::run([] { ffShapeRaise(VYR_M_SHAPE_NOTOPEN); }), "");
  // A plain scalar integer converts without trouble, so the death below comes from calling the
  // host inside a body and not from a bad argument.
  vyrhost::Var number = vyrhost::Var::int32(3);
  EXPECT_DEATH((void)ffShapeBoundary::run([&] { (void)ffShapeHost::longScalar(number.get()); }),
               "");
  // Outside a body the same call returns.
  EXPECT_EQ(ffShapeHost::longScalar(number.get()), 3);
}

}  // namespace
