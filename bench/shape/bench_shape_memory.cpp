// bench_shape_memory: how much resident memory kept results cost, in a
// process of its own, for the host runtime's allocator choice.
//
//   bench_shape_memory CASE N
//
// Prints one line: the case, N, the resident size it grew by (MB) and the
// seconds it took. Cases, on a synthetic file of 2,000 polygons (1-2 parts of
// 5-40 vertices, four fields) written once into $VYR_BENCH_SHAPE_DIR
// (default /tmp/vyr-bench-shape):
//   kept_parallel N   N single-entity GETENTITY /ATTRIBUTES reads, each on a
//                     worker thread (8 handle pairs), every result kept
//   every_10th N      N GETENTITY /ATTRIBUTES reads of 200 entities one after
//                     the other, every 10th result kept, the others freed
//   back_to_back N    N such reads made back to back, every result kept (the
//                     same results as every_10th with 10 N)
//   open_cycles N     N rounds of OPEN, GETATTRIBUTES /ALL, CLOSE on one
//                     object (nothing kept)
// The resident size is read from /proc/self/statm before and after, with the
// file opened and the runtime warmed up by one read before the first.
#include <shapefil.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vyr_runtime.hpp"

namespace fs = std::filesystem;
using vyrhost::Runtime;
using vyrhost::Var;

namespace {

constexpr int kEntities = 2000;
constexpr int kPerRead = 200;

std::string polygonFile() {
  const char* d = std::getenv("VYR_BENCH_SHAPE_DIR");
  const std::string dir = d && *d ? d : "/tmp/vyr-bench-shape";
  const std::string base = dir + "/memory_polygons_" + std::to_string(kEntities);
  if (fs::exists(base + ".done")) return base;
  fs::create_directories(dir);
  SHPHandle shp = SHPCreate(base.c_str(), SHPT_POLYGON);
  DBFHandle dbf = DBFCreate(base.c_str());
  if (!shp || !dbf) {
    std::fprintf(stderr, "cannot create %s\n", base.c_str());
    std::exit(1);
  }
  DBFAddField(dbf, "NAME", FTString, 20, 0);
  DBFAddField(dbf, "ID", FTInteger, 9, 0);
  DBFAddField(dbf, "AREA", FTDouble, 16, 4);
  DBFAddField(dbf, "CODE", FTString, 6, 0);
  std::mt19937 rng(7);
  for (int i = 0; i < kEntities; ++i) {
    const int parts = 1 + static_cast<int>(rng() % 2);
    std::vector<double> x, y;
    std::vector<int> starts;
    for (int p = 0; p < parts; ++p) {
      starts.push_back(static_cast<int>(x.size()));
      const int n = 5 + static_cast<int>(rng() % 36);
      for (int k = 0; k < n; ++k) {
        x.push_back(i + p + 0.001 * k);
        y.push_back(-i - 0.002 * k);
      }
    }
    SHPObject* o =
        SHPCreateObject(SHPT_POLYGON, -1, parts, starts.data(), nullptr, static_cast<int>(x.size()),
                        x.data(), y.data(), nullptr, nullptr);
    SHPWriteObject(shp, -1, o);
    SHPDestroyObject(o);
    DBFWriteStringAttribute(dbf, i, 0, ("parcel " + std::to_string(i)).c_str());
    DBFWriteIntegerAttribute(dbf, i, 1, i);
    DBFWriteDoubleAttribute(dbf, i, 2, i * 1.25);
    DBFWriteStringAttribute(dbf, i, 3, "AB12");
  }
  SHPClose(shp);
  DBFClose(dbf);
  std::ofstream(base + ".done") << "ok\n";
  return base;
}

double residentMb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// The entities' heap variables go with the result.
void freeEntities(Runtime& rt, const vyrhost::Object& obj, Var& result) {
  rt.callProcedure(obj, "DESTROYENTITY", {result.get()});
  result = Var();
}

Var readRange(Runtime& rt, const vyrhost::Object& obj, int first, int count) {
  std::vector<int32_t> index(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) index[static_cast<size_t>(k)] = (first + k) % kEntities;
  Var list = Var::int32s(index);
  Var one = Var::int32(1);
  return rt.callFunction(obj, "GETENTITY", {list.get()}, {{"ATTRIBUTES", one.get()}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s kept_parallel|every_10th|back_to_back|open_cycles N\n",
                 argv[0]);
    return 64;
  }
  const std::string which = argv[1];
  const int n = std::atoi(argv[2]);
  const std::string base = polygonFile();
  setenv("VYR_SHAPE_NUM_THREADS", which == "kept_parallel" ? "8" : "1", 1);
  setenv("VYR_SHAPE_ENTITY_THRESHOLD", "100", 1);
  Runtime& rt = Runtime::instance();
  rt.loadModule(VYR_SHAPE_MODULE_PATH);
  Var name = Var::str(base);
  auto [obj, opened] = rt.createObject("VYRFFSHAPE", {name.get()});
  {
    Var warm = readRange(rt, obj, 0, kPerRead);  // the template and the runtime warmed up
    freeEntities(rt, obj, warm);
  }
  std::vector<Var> kept;
  const double before = residentMb();
  const auto start = std::chrono::steady_clock::now();
  if (which == "kept_parallel") {
    for (int i = 0; i < n; ++i) kept.push_back(readRange(rt, obj, i * 7, 1));
  } else if (which == "every_10th" || which == "back_to_back") {
    const bool all = which == "back_to_back";
    for (int i = 0; i < n; ++i) {
      Var r = readRange(rt, obj, i * kPerRead, kPerRead);
      if (all || i % 10 == 0) {
        kept.push_back(std::move(r));
      } else {
        freeEntities(rt, obj, r);
      }
    }
  } else if (which == "open_cycles") {
    for (int i = 0; i < n; ++i) {
      rt.callProcedure(obj, "CLOSE");
      Var again = Var::str(base);
      rt.callFunction(obj, "OPEN", {again.get()});
      Var allRecords = Var::int32(1);
      Var records = rt.callFunction(obj, "GETATTRIBUTES", {}, {{"ALL", allRecords.get()}});
    }
  } else {
    std::fprintf(stderr, "unknown case %s\n", which.c_str());
    return 64;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %d rss_growth_mb=%.1f seconds=%.2f\n", which.c_str(), n, residentMb() - before,
              seconds);
  for (Var& r : kept) freeEntities(rt, obj, r);
  rt.destroyObject(obj);
  return 0;
}
