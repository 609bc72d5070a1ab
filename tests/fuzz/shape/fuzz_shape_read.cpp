// fuzz_shape_read: reads an arbitrary .shp/.shx/.dbf triple through the
// module, the way interpreter code would.
//
// Input layout: byte 0 holds flags (bit 0: read with three worker threads,
// every file counting as large), bytes 1-4 and 5-8 the lengths of the .shx
// and the .dbf (little-endian, cut to what is there); then the .shx bytes,
// the .dbf bytes, and the rest is the .shp. Every method that reads runs:
// OPEN (through INIT), GETPROPERTY with each keyword alone and with all of
// them, GETENTITY with ALL and ATTRIBUTES, GETATTRIBUTES with ALL. Raised
// messages are expected answers; crashes, sanitizer reports and leaks are
// what this looks for. Raises leave the module by a jump, as in the
// interpreter, so a raise that skips a destructor shows as a leak or a hang.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vyr_runtime.hpp"

namespace {

using vyrhost::Raised;
using vyrhost::Runtime;
using vyrhost::Var;

const char* const kPropertyKeywords[] = {
    "ATTRIBUTE_INFO", "ATTRIBUTE_NAMES", "ATTRIBUTE_TYPES", "BBOX",       "CORNERS_2D",
    "DBF_ONLY",       "ENTITY_TYPE",     "FILENAME",        "IS_OPEN",    "N_ATTRIBUTES",
    "N_ENTITIES",     "N_PARTS",         "N_RECORDS",       "N_VERTICES", "UPDATE"};

struct Setup {
  Setup() {
    Runtime::instance().setUnwind(vyrhost::Unwind::Jump);
    const char* env = std::getenv("VYR_SHAPE_MODULE");
    Runtime::instance().loadModule(env && *env ? env : VYR_SHAPE_MODULE_PATH);
    char tmpl[] = "/tmp/fuzz-shape-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    base = dir + "/f";
  }
  ~Setup() {
    for (const char* ext : {".shp", ".shx", ".dbf"}) std::remove((base + ext).c_str());
    rmdir(dir.c_str());
  }
  std::string dir, base;
};

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Frees the heap variables an entity vector names (they belong to the caller).
void freeEntityArrays(const Var& result) {
  const VYR_VARIABLE* r = result.get();
  if (r == nullptr || !(r->flags & VYR_VFLAG_STRUCT)) return;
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

// A .dbf header may claim any record count (Shapelib does not compare it
// with the file size), and every method then works through that many records
// that all fail to read: millions of them are slow, not wrong, and would only
// make the fuzzer report timeouts. The count is cut to what the file holds
// plus a few, so reads past the end of the file are still exercised.
void boundClaimedRecords(std::vector<uint8_t>& dbf) {
  if (dbf.size() < 12) return;
  const uint32_t claimed = le32(dbf.data() + 4);
  const uint32_t header = dbf[8] | dbf[9] << 8;
  const uint32_t length = dbf[10] | dbf[11] << 8;
  const uint32_t fits =
      (length == 0 || dbf.size() <= header) ? 0 : uint32_t((dbf.size() - header) / length);
  const uint32_t bound = fits + 4;
  if (claimed <= bound) return;
  for (int i = 0; i < 4; ++i) dbf[4 + i] = uint8_t(bound >> (8 * i));
}

template <typename F>
void expectRaiseOrNothing(F&& f) {
  try {
    f();
  } catch (const Raised&) {
    // A message the module raises is a valid answer to a damaged file.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 9) return 0;
  const bool threaded = data[0] & 1;
  size_t rest = size - 9;
  const uint8_t* p = data + 9;
  const size_t shxLen = std::min<size_t>(le32(data + 1), rest);
  rest -= shxLen;
  const size_t dbfLen = std::min<size_t>(le32(data + 5), rest);
  rest -= dbfLen;
  writeFile(setup.base + ".shx", p, shxLen);
  std::vector<uint8_t> dbf(p + shxLen, p + shxLen + dbfLen);
  boundClaimedRecords(dbf);
  writeFile(setup.base + ".dbf", dbf.data(), dbf.size());
  writeFile(setup.base + ".shp", p + shxLen + dbfLen, rest);

  setenv("VYR_SHAPE_NUM_THREADS", threaded ? "3" : "1", 1);
  setenv("VYR_SHAPE_ENTITY_THRESHOLD", threaded ? "1" : "10000", 1);

  Runtime& rt = Runtime::instance();
  const vyrhost::Counts before = rt.counts();
  {
    Var name = Var::str(setup.base);
    auto created = rt.createObject("VYRFFSHAPE", {name.get()});
    vyrhost::Object& object = created.first;  // clang 14 lambdas cannot capture bindings
    const Var& opened = created.second;
    if (opened.get() != nullptr && opened.asInt() == 1) {
      for (const char* kw : kPropertyKeywords) {
        Var out;
        expectRaiseOrNothing([&] {
          rt.callProcedure(object, "GETPROPERTY", {}, {{kw, out.get()}});
        });
      }
      {
        std::vector<Var> outs(std::size(kPropertyKeywords));
        vyrhost::Keywords all;
        for (size_t i = 0; i < outs.size(); ++i)
          all.push_back({kPropertyKeywords[i], outs[i].get()});
        expectRaiseOrNothing([&] { rt.callProcedure(object, "GETPROPERTY", {}, all); });
      }
      Var one = Var::int32(1);
      expectRaiseOrNothing([&] {
        Var entities = rt.callFunction(object, "GETENTITY", {},
                                       {{"ALL", one.get()}, {"ATTRIBUTES", one.get()}});
        freeEntityArrays(entities);
      });
      expectRaiseOrNothing([&] {
        Var records = rt.callFunction(object, "GETATTRIBUTES", {}, {{"ALL", one.get()}});
      });
    }
    rt.destroyObject(object);
  }
  // Whatever the file held, the calls leave no temporary, heap variable or
  // string behind once the object is gone.
  const vyrhost::Counts after = rt.counts();
  if (!(after == before)) {
    std::fprintf(stderr,
                 "leak: temporaries %lld -> %lld, heap %lld -> %lld, strings %lld -> %lld\n",
                 (long long)before.temporaries, (long long)after.temporaries,
                 (long long)before.heapVariables, (long long)after.heapVariables,
                 (long long)before.strings, (long long)after.strings);
    std::abort();
  }
  return 0;
}
