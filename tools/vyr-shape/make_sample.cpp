// vyr-shape-sample DIR: writes the demo's sample shapefiles with Shapelib.
//
//   DIR/sample.shp    polygons: a square, a square with a hole, a two-part
//                     polygon and a null shape, with one attribute field of
//                     every kind (text, integer, wide integer, double,
//                     logical, date) and UTF-8 text named by sample.cpg;
//   DIR/kinds/<kind>.shp  one small file per shape type of the format (point,
//                     arc, polygon, multipoint, each plain, Z and M, and
//                     multipatch), each with an integer and a text field.
//
// vyr-shape-sample --polygons N BASE: writes BASE.shp/.shx/.dbf, N polygons of
// one or two rings of 5-40 vertices with six attribute fields (text,
// integer, wide integer, double, logical, date), every 64th record's fields
// empty (NULL): the file the dump benchmark and the tool's size tests read.
//
// Existing files of the same names are replaced. Exit status 0 on success,
// 1 when a file cannot be written.
#include <shapefil.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// RAII owners of Shapelib handles.
struct ShpFile {
  // A null handle is accepted here, so the caller must test h before using it; the destructor then
  // skips the close. Closing also writes what Shapelib still holds back, such as the headers of
  // the .shp and .shx, so the files are complete only once the owner leaves its scope.
  explicit ShpFile(SHPHandle h) : h(h) {}
  ~ShpFile() {
    if (h) SHPClose(h);
  }
  // Two owners of one handle would close it twice, so copying is off.
  ShpFile(const ShpFile&) = delete;
  ShpFile& operator=(const ShpFile&) = delete;
  SHPHandle h;
};
// Works like ShpFile for the attribute table: DBFClose writes out the record still held in memory
// and brings the header up to date.
struct DbfFile {
  explicit DbfFile(DBFHandle h) : h(h) {}
  ~DbfFile() {
    if (h) DBFClose(h);
  }
  DbfFile(const DbfFile&) = delete;
  DbfFile& operator=(const DbfFile&) = delete;
  DBFHandle h;
};
// Frees the object on each way out of a scope. SHPWriteObject does not take ownership, so the
// object has to be destroyed after a successful write as well.
struct ShpObject {
  explicit ShpObject(SHPObject* o) : o(o) {}
  ~ShpObject() {
    if (o) SHPDestroyObject(o);
  }
  ShpObject(const ShpObject&) = delete;
  ShpObject& operator=(const ShpObject&) = delete;
  SHPObject* o;
};

// x and y must be equally long, since writeEntity counts vertices by x alone; z and m may differ
// in length, and values they lack are written as 0. The type reaches the file only for
// multipatches, the one shape type that stores it.
struct Part {
  std::vector<double> x, y, z, m;
  int type = SHPP_RING;
};

// Flattens the parts into the single set of coordinate arrays Shapelib expects and appends the
// shape to the file. A part is found by the index of its first vertex: two rings of five vertices
// give starts {0, 5} and ten vertices in all. Returns false when the object cannot be created or
// written.
bool writeEntity(SHPHandle shp, int type, const std::vector<Part>& parts) {
  std::vector<int> starts, types;
  std::vector<double> x, y, z, m;
  for (const Part& p : parts) {
    // Taken before the insert below, while x still ends where the previous part ended.
    starts.push_back(static_cast<int>(x.size()));
    types.push_back(p.type);
    x.insert(x.end(), p.x.begin(), p.x.end());
    y.insert(y.end(), p.y.begin(), p.y.end());
    // Runs over the length of x, so surplus z and m of a part that was shortened in x and y are
    // left out and the four arrays stay equally long.
    for (size_t i = 0; i < p.x.size(); ++i) {
      z.push_back(i < p.z.size() ? p.z[i] : 0.0);
      m.push_back(i < p.m.size() ? p.m[i] : 0.0);
    }
  }
  // Points and multipoints have no part table in the format; for them the parts only carry
  // coordinates, and Shapelib is given a part count of 0.
  const bool hasParts = type != SHPT_POINT && type != SHPT_POINTZ && type != SHPT_POINTM &&
                        type != SHPT_MULTIPOINT && type != SHPT_MULTIPOINTZ &&
                        type != SHPT_MULTIPOINTM;
  ShpObject obj(SHPCreateObject(type, -1, hasParts ? static_cast<int>(starts.size()) : 0,
                                hasParts ? starts.data() : nullptr,
                                hasParts ? types.data() : nullptr, static_cast<int>(x.size()),
                                x.data(), y.data(), z.data(), m.data()));
  // A shape number of -1 appends the shape, so shapes are numbered in the order of these calls.
  return obj.o != nullptr && SHPWriteObject(shp, -1, obj.o) >= 0;
}

// Makes a closed square of five vertices, the last repeating the first. Up, right, down is
// clockwise, the order the format wants for outer rings; counterclockwise marks a hole. z and m
// follow the final vertex order: z0 = 100 and m0 = 200 give z from 100 to 104 and m from 200 to
// 202 in steps of 0.5.
Part ring(double x0, double y0, double size, bool clockwise, double z0 = 0, double m0 = 0) {
  Part p;
  std::vector<std::pair<double, double>> c = {
      {x0, y0}, {x0, y0 + size}, {x0 + size, y0 + size}, {x0 + size, y0}, {x0, y0}};
  // The list starts and ends at the same corner, so it is still closed when reversed.
  if (!clockwise) std::vector<std::pair<double, double>>(c.rbegin(), c.rend()).swap(c);
  for (size_t i = 0; i < c.size(); ++i) {
    p.x.push_back(c[i].first);
    p.y.push_back(c[i].second);
    p.z.push_back(z0 + static_cast<double>(i));
    p.m.push_back(m0 + static_cast<double>(i) * 0.5);
  }
  return p;
}

// Names the text encoding of the attribute table in a file beside it. The text may sit in the
// stdio buffer until fclose, so the result of fclose decides.
bool writeCpg(const std::string& base) {
  FILE* f = std::fopen((base + ".cpg").c_str(), "w");
  if (!f) return false;
  std::fputs("UTF-8", f);
  return std::fclose(f) == 0;
}

// Writes four shapes and four rows in matching order, because a shapefile links shape i to record
// i by position alone. The .cpg comes last, and only when the rest went well.
bool writeMainSample(const std::string& dir) {
  const std::string base = dir + "/sample";
  ShpFile shp(SHPCreate(base.c_str(), SHPT_POLYGON));
  DbfFile dbf(DBFCreate(base.c_str()));
  if (!shp.h || !dbf.h) return false;
  // DBFAddField returns the index of the new field, or a negative number on failure; one test
  // below covers all six.
  const int fName = DBFAddField(dbf.h, "NAME", FTString, 24, 0);
  const int fCount = DBFAddField(dbf.h, "COUNT", FTInteger, 6, 0);
  const int fWide = DBFAddField(dbf.h, "POPULATION", FTInteger, 12, 0);
  const int fArea = DBFAddField(dbf.h, "AREA", FTDouble, 14, 4);
  const int fFlag = DBFAddField(dbf.h, "VISITED", FTLogical, 1, 0);
  const int fDate = DBFAddField(dbf.h, "SURVEYED", FTDate, 8, 0);
  if (fName < 0 || fCount < 0 || fWide < 0 || fArea < 0 || fFlag < 0 || fDate < 0) return false;

  // population is a double because 3000000000 does not fit a 32-bit int; its field has no
  // decimals, so it is stored as a whole number.
  struct Row {
    const char* name;
    int count;
    double population;
    double area;
    char visited;
    const char* date;
  };
  const Row rows[] = {
      {"Square", 4, 1250, 100.0, 'T', "20240131"},
      {"Courtyard", 8, 3000000000.0, 84.0, 'F', "19991231"},
      {"Twin Isles \xC3\x8Ele", 2, 42, 8.5, 'T', "20000229"},  // UTF-8 text
      {"Nothing here", 0, 0, 0.0, '?', "20100101"},
  };
  // The chain stops at the first failure. The hole of the second shape runs counterclockwise and
  // lies inside its outer ring: x from 23 to 27 within 20 to 30, y from 3 to 7 within 0 to 10.
  bool ok = writeEntity(shp.h, SHPT_POLYGON, {ring(0, 0, 10, true)}) &&
            writeEntity(shp.h, SHPT_POLYGON, {ring(20, 0, 10, true), ring(23, 3, 4, false)}) &&
            writeEntity(shp.h, SHPT_POLYGON, {ring(40, 0, 2, true), ring(44, 4, 2.5, true)});
  {
    // A null shape has no vertices but still takes a place in the file, which keeps row 3 matched
    // to shape 3.
    ShpObject null(SHPCreateSimpleObject(SHPT_NULL, 0, nullptr, nullptr, nullptr));
    ok = ok && null.o && SHPWriteObject(shp.h, -1, null.o) >= 0;
  }
  for (int i = 0; ok && i < 4; ++i) {
    const Row& r = rows[i];
    ok = DBFWriteStringAttribute(dbf.h, i, fName, r.name) &&
         DBFWriteIntegerAttribute(dbf.h, i, fCount, r.count) &&
         DBFWriteDoubleAttribute(dbf.h, i, fWide, r.population) &&
         DBFWriteDoubleAttribute(dbf.h, i, fArea, r.area) &&
         DBFWriteLogicalAttribute(dbf.h, i, fFlag, r.visited) &&
         // The string writer formats date fields as numbers; the raw
         // YYYYMMDD bytes are what the format stores.
         DBFWriteAttributeDirectly(dbf.h, i, fDate, const_cast<char*>(r.date));
  }
  return ok && writeCpg(base);
}

// Writes two records of one shape type, shifted by o = 0 and o = 10 so that they differ. The parts
// carry z and m whatever the type; Shapelib keeps what the type has room for.
bool writeKind(const std::string& dir, const char* name, int type) {
  const std::string base = dir + "/" + name;
  ShpFile shp(SHPCreate(base.c_str(), type));
  DbfFile dbf(DBFCreate(base.c_str()));
  if (!shp.h || !dbf.h) return false;
  const int fId = DBFAddField(dbf.h, "ID", FTInteger, 6, 0);
  const int fKind = DBFAddField(dbf.h, "KIND", FTString, 16, 0);
  if (fId < 0 || fKind < 0) return false;
  const bool point = type == SHPT_POINT || type == SHPT_POINTZ || type == SHPT_POINTM;
  const bool multipoint =
      type == SHPT_MULTIPOINT || type == SHPT_MULTIPOINTZ || type == SHPT_MULTIPOINTM;
  const bool arc = type == SHPT_ARC || type == SHPT_ARCZ || type == SHPT_ARCM;
  bool ok = true;
  for (int i = 0; ok && i < 2; ++i) {
    const double o = 10.0 * i;
    std::vector<Part> parts;
    if (point) {
      Part p;
      p.x = {o + 1.5};
      p.y = {o + 2.5};
      p.z = {o + 3.5};
      p.m = {o + 4.5};
      parts = {p};
    } else if (multipoint) {
      Part p = ring(o, o, 3, true, 100 + o, 200 + o);
      // Without the repeated corner, four distinct points remain.
      p.x.pop_back(), p.y.pop_back(), p.z.pop_back(), p.m.pop_back();
      parts = {p};
    } else if (arc) {
      Part a = ring(o, o, 3, true, o, o);
      Part b = ring(o + 5, o, 2, true, o, o);
      // Cutting the squares open leaves lines of three and two vertices, so the parts start at {0,
      // 3}. z and m keep their five values, of which writeEntity reads as many as there are x.
      a.x.resize(3), a.y.resize(3), b.x.resize(2), b.y.resize(2);
      parts = {a, b};
    } else if (type == SHPT_MULTIPATCH) {
      // Two parts of different types in one shape, so the types have to be stored part by part.
      // Their z values run from 1 to 5 and from 5 to 9.
      Part strip = ring(o, o, 4, true, 1, 0);
      strip.type = SHPP_TRISTRIP;
      Part outer = ring(o, o, 4, true, 5, 0);
      outer.type = SHPP_OUTERRING;
      parts = {strip, outer};
    } else {
      // A hole inside an outer ring: for o = 10 it spans 11 to 13 within 10 to 15.
      parts = {ring(o, o, 5, true, o, o), ring(o + 1, o + 1, 2, false, o, o)};
    }
    ok = writeEntity(shp.h, type, parts) && DBFWriteIntegerAttribute(dbf.h, i, fId, i + 1) &&
         DBFWriteStringAttribute(dbf.h, i, fKind, name);
  }
  return ok;
}

// Builds the coordinates of each polygon in vectors reused from one record to the next, then
// writes the shape and its record under the same number i. The first failed write ends the loop
// through ok.
bool writePolygons(const std::string& base, int entities) {
  ShpFile shp(SHPCreate(base.c_str(), SHPT_POLYGON));
  DbfFile dbf(DBFCreate(base.c_str()));
  if (!shp.h || !dbf.h) return false;
  // The fields get the indexes 0 to 5 in this order, and the writes below use those numbers
  // directly; a change of order has to be made in both places.
  bool ok = DBFAddField(dbf.h, "NAME", FTString, 20, 0) >= 0 &&
            DBFAddField(dbf.h, "COUNT", FTInteger, 8, 0) >= 0 &&
            DBFAddField(dbf.h, "POP", FTInteger, 12, 0) >= 0 &&
            DBFAddField(dbf.h, "AREA", FTDouble, 16, 6) >= 0 &&
            DBFAddField(dbf.h, "FLAG", FTLogical, 1, 0) >= 0 &&
            DBFAddField(dbf.h, "SEEN", FTDate, 8, 0) >= 0;
  // The fixed seed makes repeated runs of one build produce the same data. Adding, dropping or
  // moving a draw changes everything drawn after it.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> coord(-1000.0, 1000.0), unit(0.0, 1.0);
  std::uniform_int_distribution<int> nparts(1, 2), verts(5, 40);
  std::vector<double> x, y;
  std::vector<int> starts;
  for (int i = 0; ok && i < entities; ++i) {
    x.clear(), y.clear(), starts.clear();
    const int np = nparts(rng);
    for (int p = 0; p < np; ++p) {
      starts.push_back(static_cast<int>(x.size()));
      const int nv = verts(rng);
      const double cx = coord(rng), cy = coord(rng), r = 1 + 10 * unit(rng);
      // nv counts the closing vertex, so the circle is divided into nv - 1 steps: nv = 5 gives
      // four corners 90 degrees apart. The negated angle below makes the order clockwise.
      for (int v = 0; v < nv - 1; ++v) {  // clockwise, closed
        const double a = 6.283185307179586 * v / (nv - 1);
        x.push_back(cx + r * std::cos(-a));
        y.push_back(cy + r * std::sin(-a));
      }
      // Copying the first vertex closes the ring exactly; computing the point at the full angle
      // could miss it by a rounding error.
      x.push_back(x[starts.back()]);
      y.push_back(y[starts.back()]);
    }
    SHPObject* o =
        SHPCreateObject(SHPT_POLYGON, -1, np, starts.data(), nullptr, static_cast<int>(x.size()),
                        x.data(), y.data(), nullptr, nullptr);
    ok = o != nullptr && SHPWriteObject(shp.h, -1, o) >= 0;
    if (o) SHPDestroyObject(o);
    // Drawn before the test for empty records, so that those use up the same draw as the others.
    const double area = 1000.0 * unit(rng);
    // Records 0, 64, 128 and so on have a shape but only NULL fields.
    if (i % 64 == 0) {
      for (int f = 0; ok && f < 6; ++f) ok = DBFWriteNULLAttribute(dbf.h, i, f);
      continue;
    }
    char name[24], date[9];
    std::snprintf(name, sizeof name, "parcel %d", i);
    // Eight digits and the terminating NUL fill date exactly. Days end at 28, so the date exists
    // in each month: record 100 gives 1990 + 10, 1 + 4 and 1 + 16, that is 20000517.
    std::snprintf(date, sizeof date, "%04d%02d%02d", 1990 + i % 30, 1 + i % 12, 1 + i % 28);
    ok = ok && DBFWriteStringAttribute(dbf.h, i, 0, name) &&
         DBFWriteIntegerAttribute(dbf.h, i, 1, i % 100000) &&
         DBFWriteDoubleAttribute(dbf.h, i, 2, 2500000000.0 + i) &&
         DBFWriteDoubleAttribute(dbf.h, i, 3, area) &&
         DBFWriteLogicalAttribute(dbf.h, i, 4, (i % 3) ? 'T' : 'F') &&
         DBFWriteAttributeDirectly(dbf.h, i, 5, date);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--polygons") {
    const int n = std::atoi(argv[2]);
    if (n < 0 || !writePolygons(argv[3], n)) {
      std::fprintf(stderr, "vyr-shape-sample: cannot write %s.shp\n", argv[3]);
      return 1;
    }
    std::printf("%s.shp\n", argv[3]);
    return 0;
  }
  // Asking for help is a success and prints on standard output; a wrong argument count prints the
  // same text on standard error and returns 1.
  if (argc != 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::fprintf(argc == 2 ? stdout : stderr,
                 "Usage: vyr-shape-sample DIR\n"
                 "       vyr-shape-sample --polygons N BASE\n"
                 "Writes DIR/sample.shp (polygons with attributes of every kind) and\n"
                 "DIR/kinds/<kind>.shp (one file per shape type), or BASE.shp with N\n"
                 "polygons of 1-2 rings and six fields, every 64th record NULL.\n");
    return argc == 2 ? 0 : 1;
  }
  const std::string dir = argv[1];
  // The results are not looked at, since a directory that already exists is fine; one that could
  // not be made shows when the files in it are created. The parent has to come before kinds.
  mkdir(dir.c_str(), 0777);
  mkdir((dir + "/kinds").c_str(), 0777);
  const struct {
    const char* name;
    int type;
  } kinds[] = {
      {"point", SHPT_POINT},           {"arc", SHPT_ARC},
      {"polygon", SHPT_POLYGON},       {"multipoint", SHPT_MULTIPOINT},
      {"pointz", SHPT_POINTZ},         {"arcz", SHPT_ARCZ},
      {"polygonz", SHPT_POLYGONZ},     {"multipointz", SHPT_MULTIPOINTZ},
      {"pointm", SHPT_POINTM},         {"arcm", SHPT_ARCM},
      {"polygonm", SHPT_POLYGONM},     {"multipointm", SHPT_MULTIPOINTM},
      {"multipatch", SHPT_MULTIPATCH},
  };
  if (!writeMainSample(dir)) {
    std::fprintf(stderr, "vyr-shape-sample: cannot write %s/sample.shp\n", dir.c_str());
    return 1;
  }
  for (const auto& k : kinds) {
    if (!writeKind(dir + "/kinds", k.name, k.type)) {
      std::fprintf(stderr, "vyr-shape-sample: cannot write %s/kinds/%s.shp\n", dir.c_str(), k.name);
      return 1;
    }
  }
  std::printf("%s/sample.shp\n", dir.c_str());
  return 0;
}
