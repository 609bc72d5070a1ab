// The buffered read hooks of the handle pairs: every read, wherever it
// starts and however long, returns the file's bytes; seeks in every
// direction; short reads at the end; nothing but read access is served.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "ffShapeReadHooks.h"
#include "shape_fixture.h"

namespace {

namespace hooks = ffShapeReadHooks;

class ReadingHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three buffers and a bit, so reads cross buffer boundaries.
    bytes.resize(3 * hooks::BufferedFile::kBuffer + 777);
    std::mt19937 rng(7);
    for (char& c : bytes) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  shapetest::TempDir dir;
  std::string path = dir.file("data.bin");
  std::string bytes;
};

TEST_F(ReadingHooks, ReadsAnywhereReturnTheFilesBytes) {
  SAHooks* h = hooks::readHooks();
  SAFile f = h->FOpen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  const size_t B = hooks::BufferedFile::kBuffer;
  struct Read {
    size_t at, size, nmemb;
  };
  // In order, backwards, across a boundary, larger than a buffer, and one
  // that runs past the end (only whole items count).
  const std::vector<Read> reads = {
      {0, 100, 1},       {100, 8, 4},        {B - 10, 4, 5},           {50, 1, 30},
      {B + 5, 1, 2 * B}, {2 * B - 3, 16, 1}, {bytes.size() - 10, 4, 4}};
  for (const Read& r : reads) {
    SCOPED_TRACE(r.at);
    ASSERT_EQ(h->FSeek(f, r.at, SEEK_SET), 0u);
    std::string got(r.size * r.nmemb, '\0');
    const SAOffset items = h->FRead(got.data(), r.size, r.nmemb, f);
    const size_t avail = std::min(got.size(), bytes.size() - r.at);
    EXPECT_EQ(items, avail / r.size);
    EXPECT_EQ(got.substr(0, avail), bytes.substr(r.at, avail));
    EXPECT_EQ(h->FTell(f), r.at + avail);
  }
  // Relative and end-relative seeks, a backwards one included.
  ASSERT_EQ(h->FSeek(f, 0, SEEK_END), 0u);
  EXPECT_EQ(h->FTell(f), bytes.size());
  ASSERT_EQ(h->FSeek(f, static_cast<SAOffset>(-20), SEEK_CUR), 0u);
  char tail[20];
  EXPECT_EQ(h->FRead(tail, 1, 20, f), 20u);
  EXPECT_EQ(std::string(tail, 20), bytes.substr(bytes.size() - 20));
  EXPECT_EQ(h->FRead(tail, 1, 1, f), 0u);
  EXPECT_EQ(h->FClose(f), 0);
}

TEST_F(ReadingHooks, OnlyReadAccessIsServed) {
  SAHooks* h = hooks::readHooks();
  for (const char* access : {"rb+", "wb", "r+b", "ab"}) {
    SCOPED_TRACE(access);
    EXPECT_EQ(h->FOpen(path.c_str(), access), nullptr);
  }
  EXPECT_EQ(h->FOpen(dir.file("missing").c_str(), "rb"), nullptr);
  SAFile f = h->FOpen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char c = 'x';
  EXPECT_EQ(h->FWrite(&c, 1, 1, f), 0u);
  h->FClose(f);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
}

TEST_F(ReadingHooks, ShapefilesReadThroughTheHooksAsThroughShapelibsOwn) {
  const std::string base = dir.file("poly");
  std::vector<shapetest::Shape> shapes;
  for (int i = 0; i < 3000; ++i) {
    shapetest::Shape s;
    s.parts.push_back({{double(i), 0}, {double(i), 1.5}, {i + 2.0, 1}, {double(i), 0}});
    shapes.push_back(s);
  }
  shapetest::Table table{{{"NAME", FTString, 12, 0}, {"V", FTDouble, 12, 3}}, {}};
  for (int i = 0; i < 3000; ++i) table.records.push_back({std::to_string(i * 7), i / 8.0});
  shapetest::writeShapes(base, SHPT_POLYGON, shapes, table);

  SHPHandle own = SHPOpen(base.c_str(), "rb");
  SHPHandle via = hooks::openGeometry(base.c_str());
  DBFHandle ownDbf = DBFOpen(base.c_str(), "rb");
  DBFHandle viaDbf = hooks::openAttributes(base.c_str());
  ASSERT_TRUE(own && via && ownDbf && viaDbf);
  // Out of order on purpose: seeks backwards and forwards.
  for (int i : {0, 2999, 1, 1500, 1499, 2998, 7}) {
    SCOPED_TRACE(i);
    SHPObject* a = SHPReadObject(own, i);
    SHPObject* b = SHPReadObject(via, i);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->nVertices, b->nVertices);
    for (int v = 0; v < a->nVertices; ++v) {
      EXPECT_EQ(a->padfX[v], b->padfX[v]);
      EXPECT_EQ(a->padfY[v], b->padfY[v]);
    }
    SHPDestroyObject(a);
    SHPDestroyObject(b);
    EXPECT_STREQ(DBFReadStringAttribute(ownDbf, i, 0), DBFReadStringAttribute(viaDbf, i, 0));
    EXPECT_EQ(DBFReadDoubleAttribute(ownDbf, i, 1), DBFReadDoubleAttribute(viaDbf, i, 1));
  }
  SHPClose(own);
  SHPClose(via);
  DBFClose(ownDbf);
  DBFClose(viaDbf);
}

}  // namespace
