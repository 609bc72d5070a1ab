// Attribute templates made on several threads at once, as entity workers
// make them: makeAttrStruct takes the module-wide mutex around every host
// call it makes. The host runtime takes no lock there (the interpreter takes
// none): two threads inside those calls at once end the process, and under
// TSan two calls the mutex does not order are a reported race. So a
// makeAttrStruct that loses its lock fails here, in every build.
#include <atomic>
#include <thread>

#include "shape_fixture.h"

// The unit under test, linked from the module's own objects.
#include "ffShapeGuards.h"
#include "ffShapeHelpers.h"

namespace {

using TemplateThreads = shapetest::ShapeTest;

TEST_F(TemplateThreads, TemplatesMadeOnSeveralThreadsAtOnceAreComplete) {
  using shapetest::Value;
  shapetest::writeDbf(
      file("conc"),
      shapetest::Table{{{"A", FTString, 4}, {"B", FTInteger, 5}, {"C", FTDouble, 12, 3}},
                       {{Value{std::string("x")}, Value{1LL}, Value{2.5}}}});
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<ffShapeGuards::DBFPtr> handles;
  for (int i = 0; i < kThreads; ++i) handles.emplace_back(DBFOpen(file("conc").c_str(), "rb"));

  shapetest::NoLeaks leaks;
  std::vector<std::vector<unsigned int>> ids(kThreads);
  {
    // All threads start together, so that their host calls meet.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int r = 0; r < kRounds; ++r)
          ids[i].push_back(ffShapeHelpers::makeAttrStruct(handles[i].get()));
      });
    for (auto& t : threads) t.join();
  }
  // One heap variable and one anonymous definition per template.
  leaks.check({0, kThreads * kRounds, 0, kThreads * kRounds});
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
