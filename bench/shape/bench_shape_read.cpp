// bench_shape_read: one reader's calls on a large polygon file, timed in a
// process of their own.
//
//   bench_shape_read CASE ENTITIES THREADS CALLS
//
// Makes CALLS calls of the reader CASE on the synthetic file of ENTITIES
// polygons and prints one line: the time of each call in milliseconds (the
// first call is the cold one: nothing freed before it in this process; the
// later ones reuse what the previous call freed), the resident size the
// first call's results hold, and what opening the file took. run.sh starts
// it many times with the cases shuffled and turns the times into ratios
// against the keeping loop with the I/O shortcuts ("keep_fast") of the same
// round. `bench_shape_read raw ENTITIES 0 0` prints the raw size of the data
// a full read returns (vertices, part starts and attribute records as the
// files hold them).
//
// Readers: every one returns (or, for "reuse", visits) the geometry and
// every attribute of every entity.
//   reuse       plain Shapelib loop into arrays reused from entity to entity
//   keep        plain loop that keeps every entity's vertices, part starts
//               and attribute record (texts included) in malloc'd memory
//   keep_fast   the same with the two I/O shortcuts the module uses:
//               Shapelib's fast read mode and read hooks that keep the file
//               offset (the module's own hooks)
//   keep_parse  keep_fast that also converts the attribute fields from the
//               loaded record's bytes with the module's own conversions
//               (ffShapeDbfFields.h) instead of Shapelib's typed readers
//   gdal        GDAL's OGR, each field by its type and the geometry's
//               envelope (when built with GDAL)
//   entity_attr GETENTITY /ALL /ATTRIBUTES     entity   GETENTITY /ALL
//   attributes  GETATTRIBUTES /ALL             bounds   GETPROPERTY BBOX
//               N_VERTICES N_PARTS
// What a call returns is freed after its time is taken, as a caller would
// free it; the module's file is opened (with THREADS handle pairs) before
// the first call and not timed.
//
// The files (1-2 parts of 5-40 vertices; text, integer, wide integer,
// double, logical and date fields) are written once with Shapelib into
// $VYR_BENCH_SHAPE_DIR (default /tmp/vyr-bench-shape) and reused.
#include <shapefil.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ffShapeDbfFields.h"
#include "ffShapeReadHooks.h"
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
    SHPObject* o =
        SHPCreateObject(SHPT_POLYGON, -1, np, starts.data(), nullptr, static_cast<int>(x.size()),
                        x.data(), y.data(), nullptr, nullptr);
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

long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// ------------------------------------------------------------ baselines

// What one entity's attributes become in the keeping loops: numbers in the
// record, texts in memory of their own (as an interpreter's string values).
struct KeptRecord {
  char* name;
  int32_t count;
  double pop, area;
  char* flag;
  int32_t seen;
};

struct KeptEntity {
  int32_t type = 0, nVertices = 0, nParts = 0;
  double bounds[4]{};
  double* xy = nullptr;      // 2 x nVertices
  int32_t* parts = nullptr;  // nParts
  KeptRecord* record = nullptr;
};

char* copyText(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// The keeping loop over open handles; `out` receives every entity.
void keepAll(SHPHandle shp, DBFHandle dbf, bool parseInPlace, std::vector<KeptEntity>& out) {
  int n = 0;
  SHPGetInfo(shp, &n, nullptr, nullptr, nullptr);
  out.assign(static_cast<size_t>(n), KeptEntity{});
  for (int i = 0; i < n; ++i) {
    SHPObject* o = SHPReadObject(shp, i);
    KeptEntity& e = out[static_cast<size_t>(i)];
    e.type = o->nSHPType;
    e.nVertices = o->nVertices;
    e.nParts = o->nParts;
    e.bounds[0] = o->dfXMin, e.bounds[1] = o->dfYMin, e.bounds[2] = o->dfXMax,
    e.bounds[3] = o->dfYMax;
    e.xy = static_cast<double*>(std::malloc(sizeof(double) * 2 * std::max(1, o->nVertices)));
    for (int v = 0; v < o->nVertices; ++v) {
      e.xy[2 * v] = o->padfX[v];
      e.xy[2 * v + 1] = o->padfY[v];
    }
    e.parts = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * std::max(1, o->nParts)));
    std::memcpy(e.parts, o->panPartStart, sizeof(int32_t) * o->nParts);
    SHPDestroyObject(o);
    auto* r = static_cast<KeptRecord*>(std::malloc(sizeof(KeptRecord)));
    if (parseInPlace) {
      const char* bytes = DBFReadTuple(dbf, i);
      auto field = [&](int j) {
        return std::string_view(bytes + dbf->panFieldOffset[j],
                                static_cast<size_t>(dbf->panFieldSize[j]));
      };
      r->name = copyText(ffShapeDbfFields::toText(field(0)));
      r->count = ffShapeDbfFields::toInteger(field(1));
      r->pop = ffShapeDbfFields::toDouble(field(2), true);
      r->area = ffShapeDbfFields::toDouble(field(3), true);
      r->flag = copyText(ffShapeDbfFields::toText(field(4)));
      r->seen = ffShapeDbfFields::toInteger(field(5));
    } else {
      r->name = copyText(DBFReadStringAttribute(dbf, i, 0));
      r->count = DBFReadIntegerAttribute(dbf, i, 1);
      r->pop = DBFReadDoubleAttribute(dbf, i, 2);
      r->area = DBFReadDoubleAttribute(dbf, i, 3);
      r->flag = copyText(DBFReadStringAttribute(dbf, i, 4));
      r->seen = DBFReadIntegerAttribute(dbf, i, 5);
    }
    e.record = r;
  }
}

void freeKept(std::vector<KeptEntity>& kept) {
  for (KeptEntity& e : kept) {
    std::free(e.xy);
    std::free(e.parts);
    std::free(e.record->name);
    std::free(e.record->flag);
    std::free(e.record);
  }
  kept.clear();
  kept.shrink_to_fit();
}

// A reader's one call: returns what must be freed after the time is taken.
using Call = std::function<std::function<void()>()>;

Call reuseLoop(const std::string& base) {
  return [base] {
    SHPHandle shp = SHPOpen(base.c_str(), "rb");
    DBFHandle dbf = DBFOpen(base.c_str(), "rb");
    int n = 0;
    SHPGetInfo(shp, &n, nullptr, nullptr, nullptr);
    std::vector<double> xy;
    std::vector<int32_t> parts;
    std::string name, flag;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      SHPObject* o = SHPReadObject(shp, i);
      xy.resize(2 * static_cast<size_t>(o->nVertices));
      for (int v = 0; v < o->nVertices; ++v) {
        xy[2 * v] = o->padfX[v];
        xy[2 * v + 1] = o->padfY[v];
      }
      parts.assign(o->panPartStart, o->panPartStart + o->nParts);
      SHPDestroyObject(o);
      name = DBFReadStringAttribute(dbf, i, 0);
      sum += DBFReadIntegerAttribute(dbf, i, 1) + DBFReadDoubleAttribute(dbf, i, 2) +
             DBFReadDoubleAttribute(dbf, i, 3);
      flag = DBFReadStringAttribute(dbf, i, 4);
      sum += DBFReadIntegerAttribute(dbf, i, 5) + xy[0] + parts[0] + name.size() + flag.size();
    }
    SHPClose(shp);
    DBFClose(dbf);
    if (sum == 0.5) std::puts("");  // keeps the loop's work
    return std::function<void()>([] {});
  };
}

Call keepLoop(const std::string& base, bool fast, bool parseInPlace) {
  return [base, fast, parseInPlace] {
    SHPHandle shp =
        fast ? ffShapeReadHooks::openGeometry(base.c_str()) : SHPOpen(base.c_str(), "rb");
    DBFHandle dbf =
        fast ? ffShapeReadHooks::openAttributes(base.c_str()) : DBFOpen(base.c_str(), "rb");
    if (fast) SHPSetFastModeReadObject(shp, 1);
    auto kept = std::make_shared<std::vector<KeptEntity>>();
    keepAll(shp, dbf, parseInPlace, *kept);
    SHPClose(shp);
    DBFClose(dbf);
    return std::function<void()>([kept] { freeKept(*kept); });
  };
}

#ifdef VYR_BENCH_WITH_GDAL
Call gdalLoop(const std::string& base) {
  GDALAllRegister();
  return [base] {
    GDALDataset* ds = static_cast<GDALDataset*>(
        GDALOpenEx((base + ".shp").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    OGRLayer* layer = ds->GetLayer(0);
    double sum = 0;
    size_t texts = 0;
    for (auto& feature : *layer) {
      for (int f = 0; f < feature->GetFieldCount(); ++f) {
        switch (feature->GetFieldDefnRef(f)->GetType()) {
          case OFTInteger:
            sum += feature->GetFieldAsInteger(f);
            break;
          case OFTInteger64:
            sum += static_cast<double>(feature->GetFieldAsInteger64(f));
            break;
          case OFTReal:
            sum += feature->GetFieldAsDouble(f);
            break;
          default:
            texts += std::strlen(feature->GetFieldAsString(f));
        }
      }
      if (const OGRGeometry* g = feature->GetGeometryRef()) {
        OGREnvelope env;
        g->getEnvelope(&env);
        sum += env.MinX;
      }
    }
    GDALClose(ds);
    if (sum == 0.5 && texts == 1) std::puts("");
    return std::function<void()>([] {});
  };
}
#endif

// ----------------------------------------------------------- the module

// Frees every heap variable an entity vector names.
void freeEntityArrays(const Var& result) {
  const VYR_VARIABLE* r = result.get();
  const VYR_STRUCTURE* sdef = r->value.s.sdef;
  const VYR_ARRAY_DESC* arr = r->value.s.arr;
  for (int32_t t = 0; t < sdef->ntags; ++t) {
    if (sdef->tags[t].type != VYR_TYP_PTR) continue;
    for (int64_t k = 0; k < arr->count; ++k) {
      VYR_HVID id;
      std::memcpy(&id, arr->data + k * arr->eltSize + sdef->tags[t].offset, sizeof id);
      if (id != 0) VYR_HeapVarDelete(id, 0, VYR_MSG_RET);
    }
  }
}

Call moduleCall(const std::string& what, const vyrhost::Object& object) {
  static Var one = Var::int32(1);
  auto result = [](Var r, bool heap) {
    auto held = std::make_shared<Var>(std::move(r));
    return std::function<void()>([held, heap] {
      if (heap) freeEntityArrays(*held);
      *held = Var();
    });
  };
  if (what == "entity_attr") {
    return [&object, result] {
      return result(Runtime::instance().callFunction(
                        object, "GETENTITY", {}, {{"ALL", one.get()}, {"ATTRIBUTES", one.get()}}),
                    true);
    };
  }
  if (what == "entity") {
    return [&object, result] {
      return result(Runtime::instance().callFunction(object, "GETENTITY", {}, {{"ALL", one.get()}}),
                    true);
    };
  }
  if (what == "attributes") {
    return [&object, result] {
      return result(
          Runtime::instance().callFunction(object, "GETATTRIBUTES", {}, {{"ALL", one.get()}}),
          false);
    };
  }
  if (what == "bounds") {
    return [&object] {
      auto vars = std::make_shared<std::vector<Var>>(3);
      Runtime::instance().callProcedure(object, "GETPROPERTY", {},
                                        {{"BBOX", (*vars)[0].get()},
                                         {"N_VERTICES", (*vars)[1].get()},
                                         {"N_PARTS", (*vars)[2].get()}});
      return std::function<void()>([vars] { vars->clear(); });
    };
  }
  return nullptr;
}

// Vertices, part starts and attribute records as the files hold them.
void printRawSize(const std::string& base) {
  SHPHandle shp = SHPOpen(base.c_str(), "rb");
  DBFHandle dbf = DBFOpen(base.c_str(), "rb");
  int n = 0;
  SHPGetInfo(shp, &n, nullptr, nullptr, nullptr);
  double bytes = 0;
  for (int i = 0; i < n; ++i) {
    SHPObject* o = SHPReadObject(shp, i);
    bytes += 16.0 * o->nVertices + 4.0 * o->nParts;
    SHPDestroyObject(o);
  }
  int record = 1;  // the deletion flag
  for (int f = 0; f < DBFGetFieldCount(dbf); ++f) {
    int width = 0;
    DBFGetFieldInfo(dbf, f, nullptr, &width, nullptr);
    record += width;
  }
  bytes += static_cast<double>(n) * record;
  std::printf("raw entities=%d bytes=%.0f per_entity=%.1f\n", n, bytes, bytes / n);
  SHPClose(shp);
  DBFClose(dbf);
}

// With VYR_BENCH_PERF_CTL naming the control FIFO of `perf record
// --control=fifo:FIFO -D -1`, the warm calls alone are profiled.
void perfControl(const char* command) {
  static FILE* ctl = [] {
    const char* path = std::getenv("VYR_BENCH_PERF_CTL");
    return path && *path ? std::fopen(path, "w") : nullptr;
  }();
  if (ctl == nullptr) return;
  std::fprintf(ctl, "%s\n", command);
  std::fflush(ctl);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CASE ENTITIES THREADS CALLS\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  const int entities = std::atoi(argv[2]);
  const int threads = std::atoi(argv[3]);
  const int calls = std::atoi(argv[4]);
  const std::string base = polygonFile(entities);
  if (what == "raw") {
    printRawSize(base);
    return 0;
  }

  Call call;
  vyrhost::Object object;
  long openKb = 0;
  if (what == "reuse") {
    call = reuseLoop(base);
  } else if (what == "keep" || what == "keep_fast" || what == "keep_parse") {
    call = keepLoop(base, what != "keep", what == "keep_parse");
#ifdef VYR_BENCH_WITH_GDAL
  } else if (what == "gdal") {
    call = gdalLoop(base);
#endif
  } else {
    const char* env = std::getenv("VYR_SHAPE_MODULE");
    Runtime::instance().loadModule(env && *env ? env : VYR_SHAPE_MODULE_PATH);
    setenv("VYR_SHAPE_NUM_THREADS", std::to_string(threads).c_str(), 1);
    unsetenv("VYR_SHAPE_ENTITY_THRESHOLD");
    Var name = Var::str(base);
    const long before = rssKb();
    auto created = Runtime::instance().createObject("VYRFFSHAPE", {name.get()});
    openKb = rssKb() - before;
    object = std::move(created.first);
    if (created.second.asInt() != 1) {
      std::fprintf(stderr, "cannot open %s\n", base.c_str());
      return 1;
    }
    call = moduleCall(what, object);
  }
  if (!call) {
    std::fprintf(stderr, "unknown case %s\n", what.c_str());
    return 2;
  }

  std::printf("case=%s entities=%d threads=%d ms=", what.c_str(), entities, threads);
  long heldKb = 0;
  std::string faults;
  for (int c = 0; c < calls; ++c) {
    const long before = rssKb();
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    if (c > 0) perfControl("enable");
    const auto t0 = std::chrono::steady_clock::now();
    std::function<void()> release = call();
    const auto t1 = std::chrono::steady_clock::now();
    if (c > 0) perfControl("disable");
    getrusage(RUSAGE_SELF, &r1);
    if (c == 0) heldKb = rssKb() - before;
    release();
    faults += (c ? "," : "") + std::to_string(r1.ru_minflt - r0.ru_minflt);
    std::printf("%s%.1f", c ? "," : "", std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::printf(" faults=%s held_kb=%ld open_kb=%ld\n", faults.c_str(), heldKb, openKb);
  if (object.id != 0) Runtime::instance().destroyObject(object);
  return 0;
}
