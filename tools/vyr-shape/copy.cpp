// copy.cpp -- `vyr-shape copy SRC DST [--index LIST]`: writes a new shapefile
// DST holding the entities of SRC (all, or those of the list, in its order)
// with their attribute records, through the module alone: SRC is read with
// GETPROPERTY and GETENTITY, DST is made with INIT (ENTITY_TYPE), ADDATTRIBUTE
// and PUTENTITY, and every entity batch is freed with DESTROYENTITY.
//
// Every entity is copied, in order, with its attribute record at its own
// position. PUTENTITY writes no shape for an entity without vertices (a null
// shape), so the tool appends those itself, as null shapes, through the new
// object's own .shp handle, and writes their records with SETATTRIBUTES.
// A lone attribute table (no .shp, see isLoneTable) is copied as a new
// table: GETATTRIBUTES and SETATTRIBUTES, record by record in order.
//
// What the module cannot carry is said on standard error, once:
//  - Shapelib writes multipatch shapes without their measures;
//  - an entity of a kind with vertices that has none is written as a null
//    shape.
// The .cpg and .prj files of SRC (text encoding, coordinate system) are
// copied beside DST and the language driver id of its .dbf header is set in
// DST's, so that readers decode and place the copy as they do the source;
// a .cpg or .prj of an earlier DST is removed first. With --encoding the
// copy is labelled with that code page instead (a .cpg, and no language
// driver id). A SRC whose .dbf is there but cannot be opened is not copied
// (a copy would silently lose the attribute records): a warning says why and
// the status is 1.
#include <fcntl.h>
#include <shapefil.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string_view>

#include "shape_file.h"
#include "tool.h"

namespace vyrshape {

namespace {

using vyrhost::Runtime;
using vyrhost::Var;

constexpr int64_t kCopyBatch = 4096;
// Copies of fewer entities finish before a progress bar would tell anything.
constexpr int64_t kCopyProgressThreshold = 32768;

struct CopyOptions {
  std::string src;
  std::string dst;
  std::string index;
  std::string encoding;
};

// "3", "0,4,7", inclusive ranges "10-20", mixable; order kept, repeats allowed.
std::vector<int64_t> parseCopyIndexList(const std::string& text) {
  std::vector<int64_t> out;
  std::stringstream in(text);
  std::string item;
  auto number = [&](std::string_view s) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
      throw std::invalid_argument("--index: '" + std::string(s) + "' is not a number");
    }
    return v;
  };
  while (std::getline(in, item, ',')) {
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item.empty()) throw std::invalid_argument("--index: empty item in '" + text + "'");
    const auto dash = item.find('-', 1);  // a leading '-' is a sign
    if (dash == std::string::npos) {
      out.push_back(number(item));
      continue;
    }
    const int64_t lo = number(std::string_view(item).substr(0, dash));
    const int64_t hi = number(std::string_view(item).substr(dash + 1));
    if (hi < lo) throw std::invalid_argument("--index: empty range '" + item + "'");
    if (hi - lo > 100000000) throw std::invalid_argument("--index: range too large '" + item + "'");
    for (int64_t v = lo; v <= hi; ++v) out.push_back(v);
  }
  if (out.empty()) throw std::invalid_argument("--index: no index given");
  return out;
}

// The base name Shapelib derives the three file names from.
std::filesystem::path baseName(const std::string& name) {
  std::filesystem::path p(name);
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".shp" || ext == ".shx" || ext == ".dbf") p.replace_extension();
  return p;
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// An object of the module, destroyed (CLEANUP) however the copy ends.
class ModuleObject {
 public:
  ModuleObject(const std::string& name, const vyrhost::Keywords& kw) {
    Var nameVar = Var::str(name);
    auto [object, result] = Runtime::instance().createObject("VYRFFSHAPE", {nameVar.get()}, kw);
    object_ = std::move(object);
    opened_ = result.get() != nullptr && result.asInt() == 1;
  }
  ~ModuleObject() {
    try {
      Runtime::instance().destroyObject(object_);
    } catch (...) {
      // CLEANUP raises nothing; a destructor must not throw in any case.
    }
  }
  ModuleObject(const ModuleObject&) = delete;
  ModuleObject& operator=(const ModuleObject&) = delete;

  bool opened() const { return opened_; }
  const vyrhost::Object& object() const { return object_; }

 private:
  vyrhost::Object object_;
  bool opened_ = false;
};

// One field of SRC as ADDATTRIBUTE must make it again.
struct FieldSpec {
  std::string name;
  int shapelibType = 0;  // ATTRIBUTE_TYPES: 0 string, 1 integer, 2 double, 3 logical, 4 date
  int width = 0;
  int precision = 0;
};

std::vector<FieldSpec> readFields(const ModuleObject& src) {
  Runtime& rt = Runtime::instance();
  Var nAttributes;
  rt.callProcedure(src.object(), "GETPROPERTY", {}, {{"N_ATTRIBUTES", nAttributes.get()}});
  std::vector<FieldSpec> fields;
  if (nAttributes.asInt() <= 0) return fields;
  Var types, info;
  rt.callProcedure(src.object(), "GETPROPERTY", {},
                   {{"ATTRIBUTE_TYPES", types.get()}, {"ATTRIBUTE_INFO", info.get()}});
  vyrhost::StructView view(info.get());
  for (int64_t i = 0; i < view.count(); ++i) {
    FieldSpec f;
    const auto* name = reinterpret_cast<const VYR_STRING_DESC*>(view.tagAddress(i, "NAME"));
    if (name->length > 0 && name->text != nullptr) {
      f.name.assign(name->text, static_cast<size_t>(name->length));
    }
    f.shapelibType = static_cast<int>(types.asInt(i));
    std::memcpy(&f.width, view.tagAddress(i, "WIDTH"), sizeof f.width);
    std::memcpy(&f.precision, view.tagAddress(i, "PRECISION"), sizeof f.precision);
    fields.push_back(std::move(f));
  }
  return fields;
}

// Adds `f` to DST. Shapelib reports a numeric field of width 10 or more as a
// double field even without decimals; such a field is made again as an
// integer field of the same width, which Shapelib writes as the same
// numeric field.
void addField(const ModuleObject& dst, const FieldSpec& f) {
  Runtime& rt = Runtime::instance();
  Var name = Var::str(f.name);
  Var one = Var::int32(1);
  switch (f.shapelibType) {
    case FTDate:
      rt.callProcedure(dst.object(), "ADDATTRIBUTE", {name.get()}, {{"DATE", one.get()}});
      return;
    case FTLogical:
      rt.callProcedure(dst.object(), "ADDATTRIBUTE", {name.get()}, {{"LOGICAL", one.get()}});
      return;
    case FTString:
    case FTInteger:
    case FTDouble: {
      const bool decimals = f.shapelibType == FTDouble && f.precision > 0;
      const int hostType = f.shapelibType == FTString ? VYR_TYP_STRING
                           : decimals                 ? VYR_TYP_DOUBLE
                                                      : VYR_TYP_LONG;
      Var type = Var::int32(hostType);
      Var width = Var::int32(f.width);
      Var precision = Var::int32(f.precision);
      vyrhost::Keywords kw;
      if (decimals) kw.push_back({"PRECISION", precision.get()});
      rt.callProcedure(dst.object(), "ADDATTRIBUTE", {name.get(), type.get(), width.get()}, kw);
      return;
    }
    default:
      throw std::runtime_error("field " + f.name + " has a type the module cannot copy (" +
                               std::to_string(f.shapelibType) + ")");
  }
}

bool isPointType(int type) {
  return type == SHPT_POINT || type == SHPT_POINTZ || type == SHPT_POINTM;
}

bool zTypeWithOptionalMeasures(int type) {
  return type == SHPT_ARCZ || type == SHPT_POLYGONZ || type == SHPT_MULTIPOINTZ;
}

// Whether the heap variable `id` holds `n` measures that are all 0.
bool allZero(VYR_HVID id, int32_t n) {
  vyr_heap_variable* heap = VYR_HeapVarHashFind(id);
  if (heap == nullptr || heap->var.type != VYR_TYP_DOUBLE || !(heap->var.flags & VYR_VFLAG_ARRAY)) {
    return false;
  }
  const VYR_ARRAY_DESC* arr = heap->var.value.arr;
  if (arr->count < n) return false;
  for (int32_t i = 0; i < n; ++i) {
    double v;
    std::memcpy(&v, arr->data + static_cast<int64_t>(i) * arr->eltSize, sizeof v);
    if (v != 0.0) return false;
  }
  return true;
}

// The .shp handle of the module object `object` (its instance data's
// SHAPEHANDLE), or null.
SHPHandle shapeHandleOf(const ModuleObject& object) {
  Runtime& rt = Runtime::instance();
  const VYR_StructDefPtr sdef = rt.findStruct("VYRFFSHAPE");
  const char* data = static_cast<const char*>(rt.instanceData(object.object()));
  if (sdef == nullptr || data == nullptr) return nullptr;
  for (const vyrhost::TagInfo& tag : vyrhost::describeStruct(sdef).tags) {
    if (tag.name == "SHAPEHANDLE") {
      SHPHandle handle = nullptr;
      std::memcpy(&handle, data + tag.offset, sizeof handle);
      return handle;
    }
  }
  return nullptr;
}

// Appends a null shape to the .shp behind `shp`.
void appendNullShape(SHPHandle shp) {
  SHPObject* object = SHPCreateSimpleObject(SHPT_NULL, 0, nullptr, nullptr, nullptr);
  const int written = object != nullptr && shp != nullptr ? SHPWriteObject(shp, -1, object) : -1;
  if (object != nullptr) SHPDestroyObject(object);
  if (written < 0) throw std::runtime_error("cannot write a null shape into the copy");
}

// The side files that say how to read a shapefile and that the module does
// not write: the .cpg (text encoding) and the .prj (coordinate system).
constexpr const char* kSideFiles[] = {".cpg", ".prj"};

std::filesystem::path withExtension(const std::filesystem::path& base, const std::string& ext) {
  std::filesystem::path p = base;
  p += ext;
  return p;
}

std::string upperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Removes the side files of an earlier DST, in either case of extension:
// they describe that shapefile, not the copy.
void removeSideFiles(const std::filesystem::path& dstBase) {
  for (const char* ext : kSideFiles) {
    for (const std::string& e : {std::string(ext), upperCase(ext)}) {
      std::error_code ec;
      std::filesystem::remove(withExtension(dstBase, e), ec);
      if (ec)
        throw std::runtime_error("cannot remove " + withExtension(dstBase, e).string() + ": " +
                                 ec.message());
    }
  }
}

// Copies the side files of SRC beside DST; with `relabel`, DST gets a .cpg
// naming that code page instead of SRC's.
void copySideFiles(const std::filesystem::path& srcBase, const std::filesystem::path& dstBase,
                   const std::optional<CodePage>& relabel) {
  for (const std::string ext : kSideFiles) {
    const std::filesystem::path to = withExtension(dstBase, ext);
    if (relabel && ext == ".cpg") {
      std::ofstream out(to, std::ios::binary | std::ios::trunc);
      out << cpgTextFor(relabel->charset);
      if (!out.flush()) throw std::runtime_error("cannot write " + to.string());
      continue;
    }
    for (const std::string& e : {ext, upperCase(ext)}) {
      const std::filesystem::path from = withExtension(srcBase, e);
      if (!std::filesystem::exists(from)) continue;
      std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
      break;
    }
  }
}

// Sets the language driver id in the header of the .dbf the copy made
// (Shapelib marks every .dbf it creates with 87, "ANSI").
void setLanguageDriver(const std::string& dbf, int id) {
  const int fd = ::open(dbf.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error("cannot open " + dbf + ": " + std::strerror(errno));
  struct stat st;
  const unsigned char byte = static_cast<unsigned char>(id);
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 32 &&
                  ::pwrite(fd, &byte, 1, 29) == 1;
  const int err = errno;
  ::close(fd);
  if (!ok)
    throw std::runtime_error("cannot set the language driver id of " + dbf + ": " +
                             std::strerror(err));
}

// Refuses an --index outside [0, n) of a source that `has` n `units`.
void checkIndexes(const std::vector<int64_t>& wanted, int64_t n, const char* has,
                  const char* units) {
  for (int64_t i : wanted) {
    if (i < 0 || i >= n) {
      throw std::invalid_argument("--index " + std::to_string(i) + " is out of range (" + has +
                                  " " + std::to_string(n) + " " + units + ")");
    }
  }
}

// A lone attribute table: a new table with the same fields and the records
// of the source (all, or those of the list, in its order).
// The indexes of items [begin, end) of a copy: those of `wanted`, or every
// index when `wanted` is empty.
std::vector<int32_t> indexesOf(const std::vector<int64_t>& wanted, int64_t begin, int64_t end) {
  std::vector<int32_t> batch;
  for (int64_t k = begin; k < end; ++k)
    batch.push_back(static_cast<int32_t>(wanted.empty() ? k : wanted[static_cast<size_t>(k)]));
  return batch;
}

int copyTable(const CopyOptions& opt, const ModuleObject& src, const std::vector<int64_t>& wanted,
              const std::filesystem::path& srcBase, const std::filesystem::path& dstBase,
              const std::optional<CodePage>& relabel) {
  Runtime& rt = Runtime::instance();
  Var nRecords;
  rt.callProcedure(src.object(), "GETPROPERTY", {}, {{"N_RECORDS", nRecords.get()}});
  const int64_t n = nRecords.asInt();
  checkIndexes(wanted, n, "the table has", "records");
  const std::vector<FieldSpec> fields = readFields(src);
  const int64_t total = wanted.empty() ? n : static_cast<int64_t>(wanted.size());
  // Shapelib writes no record into a table without fields.
  if (fields.empty() && total > 0) {
    throw std::runtime_error("the table " + opt.src + " has no fields: its " +
                             std::to_string(total) + " records cannot be written");
  }
  Var two = Var::int32(2);
  auto dst = std::make_unique<ModuleObject>(opt.dst, vyrhost::Keywords{{"DBF_ONLY", two.get()}});
  if (!dst->opened()) throw OpenError("cannot create the attribute table " + opt.dst);
  for (const FieldSpec& f : fields) addField(*dst, f);
  removeSideFiles(dstBase);
  copySideFiles(srcBase, dstBase, relabel);
  const std::optional<int> languageDriver = languageDriverId(opt.src);
  for (int64_t begin = 0; begin < total; begin += kCopyBatch) {
    const int64_t end = std::min(total, begin + kCopyBatch);
    Var indexVar = Var::int32s(indexesOf(wanted, begin, end));
    clearShapelibMessage();
    Var records = rt.callFunction(src.object(), "GETATTRIBUTES", {indexVar.get()});
    Var start = Var::int32(static_cast<int32_t>(begin));
    clearShapelibMessage();
    rt.callProcedure(dst->object(), "SETATTRIBUTES", {start.get(), records.get()});
  }
  dst.reset();  // CLEANUP closes and completes the table
  if (relabel || languageDriver) {
    setLanguageDriver(shapelibFileName(opt.dst, "dbf"), relabel ? 0 : *languageDriver);
  }
  std::cout << "copied " << total << " records and " << fields.size() << " fields from " << opt.src
            << " to " << opt.dst << "\n";
  std::cout.flush();
  outputFailed();  // keeps the reason of a failed write for the report
  return kExitOk;
}

int runCopy(const CopyOptions& opt) {
  std::vector<int64_t> wanted;
  if (!opt.index.empty()) wanted = parseCopyIndexList(opt.index);  // before opening anything
  std::optional<CodePage> relabel;
  if (const int status = parseEncoding(opt.encoding, relabel); status != kExitOk) return status;

  const std::filesystem::path srcBase = baseName(opt.src);
  const std::filesystem::path dstBase = baseName(opt.dst);
  for (const char* ext : {".shp", ".shx", ".dbf"}) {
    auto a = srcBase, b = dstBase;
    a += ext;
    b += ext;
    if (sameFile(a, b)) throw OpenError("copy: " + opt.dst + " is the source itself");
  }

  ensureModuleLoaded();
  Runtime& rt = Runtime::instance();
  clearShapelibMessage();
  const bool tableOnly = isLoneTable(opt.src);
  Var one = Var::int32(1);
  vyrhost::Keywords srcKeywords;
  if (tableOnly) srcKeywords.push_back({"DBF_ONLY", one.get()});
  ModuleObject src(opt.src, srcKeywords);
  if (!src.opened()) throw OpenError(openFailure(opt.src));
  // A copy without the source's attribute records would lose them: refused.
  if (const auto problem = attributeTableProblem(src.object(), opt.src)) {
    std::cerr << "vyr-shape: warning: cannot read " << *problem << "\n";
    return kExitFailure;
  }
  if (tableOnly) return copyTable(opt, src, wanted, srcBase, dstBase, relabel);

  Var entityType, nEntities;
  rt.callProcedure(src.object(), "GETPROPERTY", {},
                   {{"ENTITY_TYPE", entityType.get()}, {"N_ENTITIES", nEntities.get()}});
  const int type = static_cast<int>(entityType.asInt());
  const int64_t n = nEntities.asInt();
  checkIndexes(wanted, n, "the file has", "entities");
  const std::vector<FieldSpec> fields = readFields(src);

  const std::optional<int> languageDriver = languageDriverId(opt.src);

  Var typeVar = Var::int32(type);
  auto dst =
      std::make_unique<ModuleObject>(opt.dst, vyrhost::Keywords{{"ENTITY_TYPE", typeVar.get()}});
  if (!dst->opened()) throw OpenError("cannot create the shapefile " + opt.dst);
  for (const FieldSpec& f : fields) addField(*dst, f);
  removeSideFiles(dstBase);
  copySideFiles(srcBase, dstBase, relabel);

  if (type == SHPT_MULTIPATCH) {
    std::cerr << "vyr-shape: note: multipatch measures are not kept; Shapelib writes "
                 "multipatch shapes without them\n";
  }

  const int64_t total = wanted.empty() ? n : static_cast<int64_t>(wanted.size());
  const SHPHandle dstShapes = shapeHandleOf(*dst);
  int64_t written = 0, emptied = 0;
  Progress progress(total, total >= kCopyProgressThreshold && isatty(STDERR_FILENO));
  for (int64_t begin = 0; begin < total; begin += kCopyBatch) {
    const int64_t end = std::min(total, begin + kCopyBatch);
    Var indexVar = Var::int32s(indexesOf(wanted, begin, end));
    vyrhost::Keywords kw;
    if (!fields.empty()) kw.push_back({"ATTRIBUTES", one.get()});
    clearShapelibMessage();
    Var entities = rt.callFunction(src.object(), "GETENTITY", {indexVar.get()}, kw);
    if (!entities.isStruct()) throw std::runtime_error("GETENTITY did not return entities");

    vyrhost::StructView view(entities.get());
    auto field = [&view](int64_t k, const char* tag) {
      int32_t v;
      std::memcpy(&v, view.tagAddress(k, tag), sizeof v);
      return v;
    };
    auto setField = [&view](int64_t k, const char* tag, int32_t v) {
      std::memcpy(view.tagAddress(k, tag), &v, sizeof v);
    };

    // DESTROYENTITY frees the batch's heap variables however this batch
    // ends; measures held back from PUTENTITY are hung on again first.
    std::vector<std::pair<int64_t, int32_t>> heldBack;
    struct Destroy {
      const ModuleObject& dst;
      Var& entities;
      std::vector<std::pair<int64_t, int32_t>>& heldBack;
      std::function<void(int64_t, const char*, int32_t)> setField;
      ~Destroy() {
        try {
          for (const auto& [k, id] : heldBack) setField(k, "MEASURE", id);
          Runtime::instance().callProcedure(dst.object(), "DESTROYENTITY", {entities.get()});
        } catch (...) {
          // Nothing to report from a destructor; DESTROYENTITY of a batch
          // GETENTITY made raises nothing.
        }
      }
    } destroy{*dst, entities, heldBack, setField};

    // Runs of entities with shapes go to PUTENTITY together; an entity
    // without vertices ends the run and is written as a null shape here.
    int64_t runStart = 0;
    auto putRun = [&](int64_t runEnd) {
      if (runEnd <= runStart) return;
      clearShapelibMessage();
      if (runStart == 0 && runEnd == view.count()) {
        rt.callProcedure(dst->object(), "PUTENTITY", {entities.get()});
        return;
      }
      // The run's records, copied: the heap variables stay the batch's.
      const VYR_ARRAY_DESC* arr = entities->value.s.arr;
      Var run = Var::structs(entities->value.s.sdef, runEnd - runStart);
      std::memcpy(run.data(), arr->data + runStart * arr->eltSize,
                  static_cast<size_t>((runEnd - runStart) * arr->eltSize));
      rt.callProcedure(dst->object(), "PUTENTITY", {run.get()});
    };
    for (int64_t k = 0; k < view.count(); ++k) {
      const int32_t position = static_cast<int32_t>(written++);
      setField(k, "ISHAPE", position);
      if (!isPointType(field(k, "SHAPE_TYPE")) && field(k, "N_VERTICES") <= 0) {
        putRun(k);
        runStart = k + 1;
        if (field(k, "SHAPE_TYPE") != SHPT_NULL) ++emptied;
        appendNullShape(dstShapes);
        // Its record at its own position, as PUTENTITY places the others'.
        if (const int32_t attributes = field(k, "ATTRIBUTES"); attributes != 0) {
          vyr_heap_variable* record = VYR_HeapVarHashFind(attributes);
          if (record == nullptr) throw std::runtime_error("an entity lost its attribute record");
          Var at = Var::int32(position);
          clearShapelibMessage();
          rt.callProcedure(dst->object(), "SETATTRIBUTES", {at.get(), &record->var});
        }
        continue;
      }
      // A multipatch file that Shapelib wrote has no measures to read, but
      // PUTENTITY requires them for multipatch shapes (and Shapelib drops
      // them again): such an entity gets measures of 0, which DESTROYENTITY
      // frees with the rest.
      if (field(k, "SHAPE_TYPE") == SHPT_MULTIPATCH && field(k, "MEASURE") == 0) {
        Var zeros =
            Var::doubles(std::vector<double>(static_cast<size_t>(field(k, "N_VERTICES")), 0.0));
        vyr_heap_variable* heap = VYR_HeapVarNew(VYR_TYP_PTR, zeros.get(), 1, VYR_MSG_RET);
        if (heap == nullptr) throw std::runtime_error("no memory for the measures of a multipatch");
        setField(k, "MEASURE", static_cast<int32_t>(heap->hash_id));
      }
      // Shapelib reads a Z shape stored without measures as measures of 0,
      // and would write those zeros back; such a shape is written without.
      const int32_t measure = field(k, "MEASURE");
      if (zTypeWithOptionalMeasures(field(k, "SHAPE_TYPE")) && measure != 0 &&
          allZero(measure, field(k, "N_VERTICES"))) {
        heldBack.emplace_back(k, measure);
        setField(k, "MEASURE", 0);
      }
    }
    putRun(view.count());
    progress.update(end);
  }
  progress.clear();
  dst.reset();  // CLEANUP closes and completes the files
  if (!fields.empty() && (relabel || languageDriver)) {
    setLanguageDriver(shapelibFileName(opt.dst, "dbf"), relabel ? 0 : *languageDriver);
  }
  if (fields.empty()) {
    // Shapelib cannot write a record into a .dbf without fields, and readers
    // show no features of a shapefile whose .dbf has fewer records than it
    // has shapes; without a .dbf they show every shape, with no attributes,
    // as they do for the source.
    std::filesystem::path dbf = dstBase;
    dbf += ".dbf";
    std::filesystem::remove(dbf);
    std::cerr << "vyr-shape: note: the source has no attribute fields; the copy has no .dbf\n";
  }
  if (emptied > 0) {
    std::cerr << "vyr-shape: note: " << emptied
              << " entities without vertices were written as null shapes\n";
  }
  std::cout << "copied " << written << " entities and " << fields.size() << " fields from "
            << opt.src << " to " << opt.dst << "\n";
  std::cout.flush();
  outputFailed();  // keeps the reason of a failed write for the report
  return kExitOk;
}

}  // namespace

void registerCopy(CLI::App& app, ToolContext& ctx) {
  auto opt = std::make_shared<CopyOptions>();
  CLI::App* sub = app.add_subcommand(
      "copy", "Write a new shapefile DST with the entities and attribute records of SRC");
  sub->add_option("SRC", opt->src, "Shapefile to read")->required();
  sub->add_option("DST", opt->dst, "Shapefile to create (replaced when it exists)")->required();
  sub->add_option("--index", opt->index,
                  "Entities to copy, in this order, e.g. 3 or 0,4,7 or 10-20 (default: all)");
  addEncodingOption(sub, opt->encoding,
                    "Label the copy's text with this code page (a .cpg, and no language driver "
                    "id), for a source that states none or the wrong one");
  sub->callback([opt, &ctx] { ctx.run = [opt] { return runCopy(*opt); }; });
}

}  // namespace vyrshape
