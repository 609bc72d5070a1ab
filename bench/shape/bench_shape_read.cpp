// bench_shape_read: how fast the module reads a large polygon file, as ratios
// against a plain sequential Shapelib loop timed in the same run.
//
// Files: polygons of 1-2 parts and 5-40 vertices with six attribute fields
// (text, integer, wide integer, double, logical, date), 1,000,000 and 100,000
// entities, written once with Shapelib into $VYR_BENCH_SHAPE_DIR (default
// /tmp/vyr-bench-shape) and reused by later runs.
//
// Each module benchmark opens the file with VYR_SHAPE_NUM_THREADS set to its
// thread count (the open decides the per-thread handle pairs), then times the
// call alone; freeing the returned heap variables is not timed, just as the
// baseline's caller-owned arrays are made before its loop.
#include <benchmark/benchmark.h>
#include <shapefil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vyr_runtime.hpp"

#ifdef VYR_BENCH_WITH_GDAL
#include <ogrsf_frmts.h>
#endif

namespace fs = std::filesystem;
using vyrhost::Runtime;
using vyrhost::Var;

namespace {

std::string cacheDir() {
  const char* d = std::getenv("VYR_BENCH_SHAPE_DIR");
  return d && *d ? d : "/tmp/vyr-bench-shape";
}

// Writes the synthetic file once; a finished file is marked by a .done file.
std::string polygonFile(int entities) {
  const std::string base = cacheDir() + "/polygons_" + std::to_string(entities);
  if (fs::exists(base + ".done")) return base;
  fs::create_directories(cacheDir());
  SHPHandle shp = SHPCreate(base.c_str(), SHPT_POLYGON);
  DBFHandle dbf = DBFCreate(base.c_str());
  if (!shp || !dbf) {
    std::fprintf(stderr, "cannot create %s\n", base.c_str());
    std::exit(1);
  }
  DBFAddField(dbf, "NAME", FTString, 20, 0);
  DBFAddField(dbf, "COUNT", FTInteger, 8, 0);
  DBFAddField(dbf, "POP", FTInteger, 12, 0);
  DBFAddField(dbf, "AREA", FTDouble, 16, 6);
  DBFAddField(dbf, "FLAG", FTLogical, 1, 0);
  DBFAddField(dbf, "SEEN", FTDate, 8, 0);
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> coord(-1000.0, 1000.0), unit(0.0, 1.0);
  std::uniform_int_distribution<int> parts(1, 2), verts(5, 40);
  std::vector<double> x, y;
  std::vector<int> starts;
  for (int i = 0; i < entities; ++i) {
    x.clear(), y.clear(), starts.clear();
    const int np = parts(rng);
    for (int p = 0; p < np; ++p) {
      starts.push_back(static_cast<int>(x.size()));
      const int nv = verts(rng);
      const double cx = coord(rng), cy = coord(rng), r = 1 + 10 * unit(rng);
      for (int v = 0; v < nv - 1; ++v) {
        const double a = 6.283185307179586 * v / (nv - 1);
        x.push_back(cx + r * std::cos(-a));
        y.push_back(cy + r * std::sin(-a));
      }
      x.push_back(x[starts.back()]);
      y.push_back(y[starts.back()]);
    }
    SHPObject* o = SHPCreateObject(SHPT_POLYGON, -1, np, starts.data(), nullptr,
                                   static_cast<int>(x.size()), x.data(), y.data(), nullptr,
                                   nullptr);
    SHPWriteObject(shp, -1, o);
    SHPDestroyObject(o);
    char name[24], date[9];
    std::snprintf(name, sizeof name, "parcel %d", i);
    std::snprintf(date, sizeof date, "%04d%02d%02d", 1990 + i % 30, 1 + i % 12, 1 + i % 28);
    DBFWriteStringAttribute(dbf, i, 0, name);
    DBFWriteIntegerAttribute(dbf, i, 1, i % 100000);
    DBFWriteDoubleAttribute(dbf, i, 2, 2500000000.0 + i);
    DBFWriteDoubleAttribute(dbf, i, 3, 1000.0 * unit(rng));
    DBFWriteLogicalAttribute(dbf, i, 4, (i % 3) ? 'T' : 'F');
    DBFWriteAttributeDirectly(dbf, i, 5, date);
  }
  SHPClose(shp);
  DBFClose(dbf);
  std::ofstream(base + ".done") << entities << "\n";
  return base;
}

void loadModule() {
  static bool loaded = false;
  if (!loaded) {
    const char* env = std::getenv("VYR_SHAPE_MODULE");
    Runtime::instance().loadModule(env && *env ? env : VYR_SHAPE_MODULE_PATH);
    loaded = true;
  }
}

long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// One object opened on `base` with `threads` workers, destroyed at scope end.
class OpenFile {
 public:
  OpenFile(const std::string& base, int threads) {
    loadModule();
    setenv("VYR_SHAPE_NUM_THREADS", std::to_string(threads).c_str(), 1);
    unsetenv("VYR_SHAPE_ENTITY_THRESHOLD");
    Var name = Var::str(base);
    rssBeforeKb = rssKb();
    auto created = Runtime::instance().createObject("VYRFFSHAPE", {name.get()});
    rssAfterKb = rssKb();
    object = std::move(created.first);
    if (created.second.asInt() != 1) {
      std::fprintf(stderr, "cannot open %s\n", base.c_str());
      std::exit(1);
    }
  }
  ~OpenFile() { Runtime::instance().destroyObject(object); }
  vyrhost::Object object;
  long rssBeforeKb = 0, rssAfterKb = 0;
};

// Frees every heap variable an entity vector names.
void freeEntityArrays(const Var& result) {
  const VYR_VARIABLE* r = result.get();
  const VYR_STRUCTURE* sdef = r->value.s.sdef;
  const VYR_ARRAY_DESC* arr = r->value.s.arr;
  for (int32_t t = 0; t < sdef->ntags; ++t) {
    if (sdef->tags[t].var.type != VYR_TYP_PTR) continue;
    for (int64_t k = 0; k < arr->count; ++k) {
      VYR_HVID id;
      std::memcpy(&id, arr->data + k * arr->eltSize + sdef->tags[t].offset, sizeof id);
      if (id != 0) VYR_HeapVarDelete(id, 0, VYR_MSG_RET);
    }
  }
}

// ------------------------------------------------------------ baselines

// The plain loop a careful C programmer writes: open, every entity with
// SHPReadObject, every field with its DBFRead*Attribute, into arrays the
// caller owns.
void BM_ShapelibLoop(benchmark::State& state) {
  const std::string base = polygonFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    SHPHandle shp = SHPOpen(base.c_str(), "rb");
    DBFHandle dbf = DBFOpen(base.c_str(), "rb");
    int n = 0;
    SHPGetInfo(shp, &n, nullptr, nullptr, nullptr);
    std::vector<double> xy;
    std::vector<int> partStarts, counts(n);
    std::vector<std::string> names(n), flags(n);
    std::vector<int> ints(n), dates(n);
    std::vector<double> wides(n), areas(n);
    for (int i = 0; i < n; ++i) {
      SHPObject* o = SHPReadObject(shp, i);
      for (int v = 0; v < o->nVertices; ++v) {
        xy.push_back(o->padfX[v]);
        xy.push_back(o->padfY[v]);
      }
      for (int p = 0; p < o->nParts; ++p) partStarts.push_back(o->panPartStart[p]);
      counts[i] = o->nVertices;
      SHPDestroyObject(o);
      names[i] = DBFReadStringAttribute(dbf, i, 0);
      ints[i] = DBFReadIntegerAttribute(dbf, i, 1);
      wides[i] = DBFReadDoubleAttribute(dbf, i, 2);
      areas[i] = DBFReadDoubleAttribute(dbf, i, 3);
      flags[i] = DBFReadStringAttribute(dbf, i, 4);
      dates[i] = DBFReadIntegerAttribute(dbf, i, 5);
    }
    benchmark::DoNotOptimize(xy.data());
    SHPClose(shp);
    DBFClose(dbf);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

#ifdef VYR_BENCH_WITH_GDAL
void BM_GdalOgr(benchmark::State& state) {
  const std::string base = polygonFile(static_cast<int>(state.range(0)));
  GDALAllRegister();
  for (auto _ : state) {
    GDALDataset* ds = static_cast<GDALDataset*>(
        GDALOpenEx((base + ".shp").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    OGRLayer* layer = ds->GetLayer(0);
    // Geometry and every field of every feature, as the other readers do.
    double sum = 0;
    for (auto& feature : *layer) {
      for (int f = 0; f < feature->GetFieldCount(); ++f) {
        // Each field by its own type, as the Shapelib loop reads it.
        switch (feature->GetFieldDefnRef(f)->GetType()) {
          case OFTInteger: sum += feature->GetFieldAsInteger(f); break;
          case OFTInteger64: sum += static_cast<double>(feature->GetFieldAsInteger64(f)); break;
          case OFTReal: sum += feature->GetFieldAsDouble(f); break;
          default: benchmark::DoNotOptimize(feature->GetFieldAsString(f));
        }
      }
      if (const OGRGeometry* g = feature->GetGeometryRef()) {
        OGREnvelope env;
        g->getEnvelope(&env);
        sum += env.MinX;
      }
    }
    benchmark::DoNotOptimize(sum);
    GDALClose(ds);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GdalOgr)->Arg(1000000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// ----------------------------------------------------------- the module

// range(0): entities, range(1): VYR_SHAPE_NUM_THREADS.
void BM_GetEntityAllAttributes(benchmark::State& state) {
  OpenFile f(polygonFile(static_cast<int>(state.range(0))), static_cast<int>(state.range(1)));
  Var one = Var::int32(1);
  for (auto _ : state) {
    Var r = Runtime::instance().callFunction(f.object, "GETENTITY", {},
                                             {{"ALL", one.get()}, {"ATTRIBUTES", one.get()}});
    state.PauseTiming();
    freeEntityArrays(r);
    r = Var();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_GetEntityAll(benchmark::State& state) {
  OpenFile f(polygonFile(static_cast<int>(state.range(0))), static_cast<int>(state.range(1)));
  Var one = Var::int32(1);
  for (auto _ : state) {
    Var r = Runtime::instance().callFunction(f.object, "GETENTITY", {}, {{"ALL", one.get()}});
    state.PauseTiming();
    freeEntityArrays(r);
    r = Var();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_GetAttributesAll(benchmark::State& state) {
  OpenFile f(polygonFile(static_cast<int>(state.range(0))), static_cast<int>(state.range(1)));
  Var one = Var::int32(1);
  for (auto _ : state) {
    Var r = Runtime::instance().callFunction(f.object, "GETATTRIBUTES", {}, {{"ALL", one.get()}});
    state.PauseTiming();
    r = Var();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_GetPropertyBounds(benchmark::State& state) {
  OpenFile f(polygonFile(static_cast<int>(state.range(0))), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    Var bbox, nv, np;
    Runtime::instance().callProcedure(
        f.object, "GETPROPERTY", {},
        {{"BBOX", bbox.get()}, {"N_VERTICES", nv.get()}, {"N_PARTS", np.get()}});
    state.PauseTiming();
    bbox = Var(), nv = Var(), np = Var();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// What the per-thread handle pairs cost in memory: resident size before and
// after OPEN of the file with range(1) threads.
void BM_OpenMemory(benchmark::State& state) {
  const std::string base = polygonFile(static_cast<int>(state.range(0)));
  double added = 0;
  for (auto _ : state) {
    OpenFile f(base, static_cast<int>(state.range(1)));
    added = static_cast<double>(f.rssAfterKb - f.rssBeforeKb) / 1024.0;
  }
  state.counters["open_rss_MB"] = added;
}

void moduleArgs(benchmark::internal::Benchmark* b) {
  for (int n : {1000000, 100000}) {
    for (int t : {1, 2, 4, 8}) b->Args({n, t});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_ShapelibLoop)->Arg(1000000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetEntityAllAttributes)->Apply(moduleArgs);
BENCHMARK(BM_GetEntityAll)->Apply(moduleArgs);
BENCHMARK(BM_GetAttributesAll)->Apply(moduleArgs);
BENCHMARK(BM_GetPropertyBounds)->Apply(moduleArgs);
BENCHMARK(BM_OpenMemory)->Args({1000000, 1})->Args({1000000, 8})->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
