// The attribute template made from several threads at once, as entity
// workers do: the module-wide mutex around the host calls keeps the host's
// variables consistent.
#include <thread>

#include "shape_fixture.h"

// The unit under test, linked from the module's own objects.
#include "ffShapeGuards.h"
#include "ffShapeHelpers.h"

namespace {

using TemplateThreads = shapetest::ShapeTest;

TEST_F(TemplateThreads, TemplatesMadeConcurrentlyAreComplete) {
  using shapetest::Value;
  shapetest::writeDbf(file("conc"),
                      shapetest::Table{{{"A", FTString, 4}, {"B", FTInteger, 5}, {"C", FTDouble, 12, 3}},
                                       {{Value{std::string("x")}, Value{1LL}, Value{2.5}}}});
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<ffShapeGuards::DBFPtr> handles;
  for (int i = 0; i < kThreads; ++i) handles.emplace_back(DBFOpen(file("conc").c_str(), "rb"));

  shapetest::NoLeaks leaks;
  std::vector<std::vector<unsigned int>> ids(kThreads);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        for (int r = 0; r < kRounds; ++r) ids[i].push_back(ffShapeHelpers::makeAttrStruct(handles[i].get()));
      });
    for (auto& t : threads) t.join();
  }
  leaks.check({0, kThreads * kRounds, 0});
  const std::vector<std::string> expected = {"ATTRIBUTE_0", "ATTRIBUTE_1", "ATTRIBUTE_2"};
  for (const auto& perThread : ids) {
    for (unsigned int id : perThread) {
      vyr_heap_variable* heap = VYR_HeapVarHashFind(id);
      ASSERT_NE(heap, nullptr);
      EXPECT_EQ(vyrhost::StructView(&heap->var).tagNames(), expected);
      VYR_HeapVarDelete(id, 0, 0);
    }
  }
  leaks.check();
}

}  // namespace
