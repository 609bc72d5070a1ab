// shape_file.cpp -- the tool's read-only view of a shapefile object.
#include "shape_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <shapefil.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vyrshape {

using vyrhost::Keyword;
using vyrhost::Runtime;
using vyrhost::Var;

// Tries the places in order: the environment variable, where an empty value counts as unset, then
// an installed module if the build names one and it exists, then the build tree. The last path is
// returned without a check, so a missing module shows when it is loaded.
std::string defaultModulePath() {
  if (const char* env = std::getenv("VYR_SHAPE_MODULE"); env != nullptr && *env != '\0') {
    return env;
  }
  char exe[PATH_MAX];
  // readlink does not terminate the text, so one byte is kept free for the NUL set below.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "vyr_shape.so";  // let the dynamic loader search
  exe[n] = '\0';
  std::string dir(exe);
  // Leaves the directory without its slash: /opt/bin/vyr-shape becomes /opt/bin, and the build
  // tree's path is then /opt/bin/../lib/vyr_shape.so.
  dir.erase(dir.find_last_of('/'));
#ifdef VYR_SHAPE_INSTALLED_MODULE
  // An installed tool: bin/ beside lib/<multiarch>/vyr/.
  if (std::string installed = dir + "/" VYR_SHAPE_INSTALLED_MODULE;
      ::access(installed.c_str(), F_OK) == 0) {
    return installed;
  }
#endif
  return dir + "/../lib/vyr_shape.so";  // the build tree
}

namespace {

// Empty until ensureModuleLoaded has succeeded, which is how the message functions below tell
// whether there is a module to ask.
std::string& loadedModulePath() {
  static std::string path;
  return path;
}

// The module's exported functions for its Shapelib message, looked up once
// the module is loaded; null before, or when the module lacks them.
struct MessageFunctions {
  const char* (*last)() = nullptr;
  void (*clear)() = nullptr;
};

// The lookup runs on the first call and its result is kept for the rest of the run, so callers
// must first check that the module is loaded; an earlier call would fix a useless result. Either
// pointer can be null and has to be tested before use.
const MessageFunctions& messageFunctions() {
  static const MessageFunctions functions = [] {
    MessageFunctions f;
    // The runtime loaded the module privately; RTLD_NOLOAD hands out that
    // same copy without loading another.
    void* handle = dlopen(loadedModulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return f;
    f.last = reinterpret_cast<const char* (*)()>(dlsym(handle, "VYR_ffShapeLastShapelibMessage"));
    f.clear = reinterpret_cast<void (*)()>(dlsym(handle, "VYR_ffShapeClearShapelibMessage"));
    dlclose(handle);  // the runtime keeps the module loaded
    return f;
  }();
  return functions;
}

// Shapelib's error hook for the tool's own look at a .dbf: keeps the text.
thread_local std::string toolShapelibText;
// Copies the text, because the message belongs to Shapelib and need not outlive the call. The
// variable is per thread, so the text must be read on the thread that opened the table.
void keepToolShapelibText(const char* message) {
  toolShapelibText = message != nullptr ? message : "";
}

}  // namespace

// The first successful call decides the module; later calls return at once, whatever path they
// give. If loading throws, the once flag stays unset and the next call tries again. The path is
// recorded after the load, so it never names a module that failed to load.
void ensureModuleLoaded(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [&] {
    Runtime::instance().loadModule(path);
    loadedModulePath() = path;
  });
}

// Returns a copy of the module's last message, or an empty string when no module is loaded, it
// lacks the function, or it has no message.
std::string shapelibMessage() {
  if (loadedModulePath().empty()) return {};
  const MessageFunctions& f = messageFunctions();
  const char* text = f.last != nullptr ? f.last() : nullptr;
  return text != nullptr ? text : "";
}

// Called ahead of a module request so that a message left by an earlier one is not reported as the
// cause of a later failure.
void clearShapelibMessage() {
  if (loadedModulePath().empty()) return;
  const MessageFunctions& f = messageFunctions();
  if (f.clear != nullptr) f.clear();
}

// Gives the name under which Shapelib would look for a companion file, so that the tool's checks
// and messages concern the same file. With ext "shp", roads.dbf becomes roads.shp, while
// data.v2/roads becomes data.v2/roads.shp because the search stops at the slash.
std::string shapelibFileName(const std::string& name, const std::string& ext) {
  // Shapelib drops everything from the last '.' after the last slash or
  // backslash as the extension, unless that '.' starts the name.
  std::string base = name;
  // i runs from the last character down to 1, so a '.' at index 0 is not taken for an extension;
  // names of zero or one character skip the loop.
  for (size_t i = name.size(); i-- > 1;) {
    if (name[i] == '/' || name[i] == '\\') break;
    if (name[i] == '.') {
      base = name.substr(0, i);
      break;
    }
  }
  std::string upper = ext;
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string lower = base + "." + ext;
  struct stat st;
  // The upper-case name is used only when it exists and the lower-case one does not. When neither
  // exists the lower-case name is returned, so messages still have a file to name.
  if (stat(lower.c_str(), &st) != 0 && stat((base + "." + upper).c_str(), &st) == 0) {
    return base + "." + upper;
  }
  return lower;
}

// Tells why a file cannot be read, or returns nothing when it can. The file is really opened,
// since stat succeeds on files that the user has no permission to read. Checking the type first
// keeps directories and devices from being opened.
std::optional<std::string> fileProblem(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  // O_NONBLOCK: should the name have become a FIFO since, this does not wait.
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  close(fd);
  return std::nullopt;
}

// Decides whether the name means an attribute table without geometry: the .shp must be missing and
// the .dbf present.
bool isLoneTable(const std::string& name) {
  // A name given with the extension of a geometry file means the shapefile.
  const size_t dot = name.find_last_of("./");
  // The search stops at the last '.' or '/', so a dot in a directory name is not taken for an
  // extension. roads.SHP gives "shp" and is treated as a shapefile even if only roads.dbf exists,
  // which leads to an error about the missing .shp.
  if (dot != std::string::npos && name[dot] == '.') {
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "shp" || ext == "shx") return false;
  }
  struct stat st;
  // Only ENOENT counts as missing. A .shp that cannot be looked at for another reason, such as a
  // directory without access, must not turn the request into one for the table alone. errno is
  // read right after the stat that set it.
  return stat(shapelibFileName(name, "shp").c_str(), &st) != 0 && errno == ENOENT &&
         stat(shapelibFileName(name, "dbf").c_str(), &st) == 0;
}

// Looks for the cause in the files first, .shp before .shx, because the system's reason for a
// named file says more than a general failure. Shapelib's message is added when both files can be
// read. The text keeps the file's own encoding; the caller converts it.
std::string openFailure(const std::string& name) {
  std::string text = "cannot open the shapefile " + name;
  for (const char* ext : {"shp", "shx"}) {
    const std::string file = shapelibFileName(name, ext);
    if (const auto why = fileProblem(file)) return text + ": " + file + ": " + *why;
  }
  const std::string shapelib = shapelibMessage();
  if (!shapelib.empty()) text += " (Shapelib: " + shapelib + ")";
  return text;
}

namespace {

// Follows a heap pointer from an entity structure. The null pointer 0 and an id that no longer
// exists both give nullptr, which fillFrom turns into an absent field. The variable still belongs
// to the runtime's heap.
const VYR_VARIABLE* heapValue(VYR_HVID id) {
  if (id == 0) return nullptr;
  vyr_heap_variable* hv = VYR_HeapVarHashFind(id);
  return hv == nullptr ? nullptr : &hv->var;
}

// Element count and data of an array (or scalar) variable.
std::pair<int64_t, const char*> arrayData(const VYR_VARIABLE* v) {
  // The pointer leads into the variable itself, so it is valid only while the variable lives and
  // is not reassigned. A scalar is presented as an array of one element, which spares callers a
  // separate case.
  if (v->flags & VYR_VFLAG_ARRAY) {
    return {v->value.arr->count, v->value.arr->data};
  }
  return {1, reinterpret_cast<const char*>(&v->value)};
}

// Reads one numeric element of any numeric type code as a double.
double numberAt(int type, const char* p) {
  // The caller must pass an address that holds an element of this type, suitably aligned. A type
  // code that is not listed, such as a string, reads as 0.
  switch (type) {
    case VYR_TYP_BYTE:
      return *reinterpret_cast<const uint8_t*>(p);
    case VYR_TYP_INT:
      return *reinterpret_cast<const int16_t*>(p);
    case VYR_TYP_LONG:
      return *reinterpret_cast<const int32_t*>(p);
    case VYR_TYP_FLOAT:
      return *reinterpret_cast<const float*>(p);
    case VYR_TYP_DOUBLE:
      return *reinterpret_cast<const double*>(p);
    case VYR_TYP_UINT:
      return *reinterpret_cast<const uint16_t*>(p);
    case VYR_TYP_ULONG:
      return *reinterpret_cast<const uint32_t*>(p);
    case VYR_TYP_LONG64:
      return static_cast<double>(*reinterpret_cast<const int64_t*>(p));
    case VYR_TYP_ULONG64:
      return static_cast<double>(*reinterpret_cast<const uint64_t*>(p));
    default:
      return 0.0;
  }
}

// Lets fillAttributes choose between an integer and a floating-point value in the record it
// builds.
bool isIntegerType(int type) {
  switch (type) {
    case VYR_TYP_BYTE:
    case VYR_TYP_INT:
    case VYR_TYP_LONG:
    case VYR_TYP_UINT:
    case VYR_TYP_ULONG:
    case VYR_TYP_LONG64:
    case VYR_TYP_ULONG64:
      return true;
    default:
      return false;
  }
}

// Bytes per element of an array (a scalar has one element).
int64_t elementSize(const VYR_VARIABLE* v) {
  // 0 is enough for a scalar: its one element is at index 0, so the step is never used.
  return (v->flags & VYR_VFLAG_ARRAY) != 0 ? v->value.arr->eltSize : 0;
}

// The elements of a numeric variable as doubles into `out` (whose memory is
// reused).
void fillDoubles(const VYR_VARIABLE* v, std::vector<double>& out) {
  // Resizing keeps the capacity from earlier calls, so a vector passed in again and again soon
  // needs no new memory.
  auto [count, data] = arrayData(v);
  out.resize(static_cast<size_t>(count));
  // Doubles are copied as one block, with no conversion per element.
  if (v->type == VYR_TYP_DOUBLE) {
    std::memcpy(out.data(), data, out.size() * sizeof(double));
    return;
  }
  // The array's own element size: VYR_TypeSizeFunc is not for the
  // formatting threads (the interpreter does not lock it).
  const int64_t size = elementSize(v);
  // A 32-bit array has size 4, so its elements are read at offsets 0, 4, 8 and so on.
  for (int64_t i = 0; i < count; ++i) out[i] = numberAt(v->type, data + i * size);
}

// The counterpart of fillDoubles for counts and part lists; each element is converted through
// numberAt, whatever its stored width.
void fillIntegers(const VYR_VARIABLE* v, std::vector<int64_t>& out) {
  auto [count, data] = arrayData(v);
  out.resize(static_cast<size_t>(count));
  const int64_t size = elementSize(v);
  for (int64_t i = 0; i < count; ++i) {
    out[i] = static_cast<int64_t>(numberAt(v->type, data + i * size));
  }
}

std::vector<double> doublesOf(const VYR_VARIABLE* v) {
  std::vector<double> out;
  fillDoubles(v, out);
  return out;
}

std::vector<int64_t> integersOf(const VYR_VARIABLE* v) {
  std::vector<int64_t> out;
  fillIntegers(v, out);
  return out;
}

// Fills `field` from the variable `v`, reusing its memory; empties it when
// there is no variable.
template <typename T, typename Fill>
void fillFrom(const VYR_VARIABLE* v, std::optional<std::vector<T>>& field, Fill fill) {
  // An absent variable leaves the field without a value, which callers can tell from one holding
  // an empty vector.
  if (v == nullptr) {
    field.reset();
    return;
  }
  // A vector left from the previous entity is kept and refilled rather than replaced, which is
  // what makes the reuse work.
  if (!field) field.emplace();
  fill(v, *field);
}

std::string stringOf(const VYR_STRING_DESC& s) {
  // The descriptor counts its characters, so the length is used and no terminating NUL is needed.
  // The empty string may come with a null text pointer, which must not reach the std::string
  // constructor.
  if (s.length <= 0 || s.text == nullptr) return {};
  return std::string(s.text, static_cast<size_t>(s.length));
}

// The values of element `k` of a vector of attribute records (element 0 of
// an entity's one-element record), tag by tag.
void fillAttributes(const VYR_VARIABLE* v, const TextDecoder& dec, AttrRecord& out, int64_t k = 0) {
  // Cleared first, so a variable that is no structure, or has no element k, leaves an empty record
  // and not the values of the entity before.
  out.clear();
  if (!(v->flags & VYR_VFLAG_STRUCT) || v->value.s.sdef == nullptr || v->value.s.arr == nullptr ||
      v->value.s.arr->count <= k) {
    return;
  }
  // Tag names come from the runtime: the interpreter's record gives only
  // offsets and types.
  const vyrhost::StructInfo info = vyrhost::describeStruct(v->value.s.sdef);
  // Records lie one after another, eltSize bytes apart; tag offsets count from the start of each.
  const char* elt = v->value.s.arr->data + k * v->value.s.arr->eltSize;
  for (const vyrhost::TagInfo& tag : info.tags) {
    const std::string& name = tag.name;
    const char* p = elt + tag.offset;
    const int type = tag.type;
    // Text is converted to UTF-8 like the names, integers of any width become int64_t, and the
    // remaining types become double.
    if (type == VYR_TYP_STRING) {
      out.emplace_back(dec.toUtf8(name),
                       dec.toUtf8(stringOf(*reinterpret_cast<const VYR_STRING_DESC*>(p))));
    } else if (isIntegerType(type)) {
      out.emplace_back(dec.toUtf8(name), static_cast<int64_t>(numberAt(type, p)));
    } else {
      out.emplace_back(dec.toUtf8(name), numberAt(type, p));
    }
  }
}

// Offsets of the entity structure's tags inside one element.
struct EntityLayout {
  // Looks the tags up by name once per result, so that reading an entity needs only additions to
  // the element's address. The variable must be a structure array, as EntityBatch checks
  // beforehand. A missing tag throws here, before any element is read at a wrong offset.
  explicit EntityLayout(const VYR_VARIABLE* result) {
    const vyrhost::StructInfo info = vyrhost::describeStruct(result->value.s.sdef);
    // The distance in bytes from one entity to the next, which can exceed the sum of the tag sizes
    // because of padding.
    stride = result->value.s.arr->eltSize;
    auto find = [&](const char* name) -> int64_t {
      for (const vyrhost::TagInfo& tag : info.tags) {
        if (tag.name == name) return tag.offset;
      }
      throw std::runtime_error(std::string("entity structure lacks the tag ") + name);
    };
    shapeType = find("SHAPE_TYPE");
    ishape = find("ISHAPE");
    bounds = find("BOUNDS");
    nVertices = find("N_VERTICES");
    vertices = find("VERTICES");
    measure = find("MEASURE");
    nParts = find("N_PARTS");
    parts = find("PARTS");
    partTypes = find("PART_TYPES");
    attributes = find("ATTRIBUTES");
  }
  int64_t stride, shapeType, ishape, bounds, nVertices, vertices, measure, nParts, parts, partTypes,
      attributes;
};

// Copies the bytes rather than casting the address, so the field needs no particular alignment. T
// must have exactly the size the tag has in the structure.
template <typename T>
T fieldAt(const char* elt, int64_t offset) {
  T v;
  std::memcpy(&v, elt + offset, sizeof v);
  return v;
}

}  // namespace

// An encoding given by the caller replaces the one the files state. decoder_ is built from
// codePage_, so codePage_ must stay declared before it in the class. Throws OpenError when there
// is nothing to read; its message is already UTF-8.
ShapeFile::ShapeFile(const std::string& path, const std::optional<CodePage>& encoding)
    : path_(path),
      codePage_(encoding ? *encoding : fileCodePage(path)),
      decoder_(codePage_),
      tableOnly_(isLoneTable(path)) {
  ensureModuleLoaded();
  Var name = Var::str(path);
  Var one = Var::int32(1);
  vyrhost::Keywords kw;
  if (tableOnly_) kw.push_back({"DBF_ONLY", one.get()});
  // From here on, a message found by openFailure stems from this attempt to open.
  clearShapelibMessage();
  auto [object, result] = Runtime::instance().createObject("VYRFFSHAPE", {name.get()}, kw);
  object_ = std::move(object);
  if (result.get() == nullptr || result.asInt() != 1) {
    // A constructor that throws does not get its destructor run, so the object has to be destroyed
    // by hand before each throw.
    Runtime::instance().destroyObject(object_);
    throw OpenError(decoder_.toUtf8(openFailure(path)));
  }
  if (tableOnly_) {
    // The module opens a lone table that it cannot read without a handle;
    // there is nothing to show then.
    Var dbfOnly;
    Runtime::instance().callProcedure(object_, "GETPROPERTY", {}, {{"DBF_ONLY", dbfOnly.get()}});
    if (dbfOnly.asInt() != 1) {
      // The object is asked for the reason, so this must happen before it is destroyed.
      const auto why = vyrshape::attributeTableProblem(object_, path);
      Runtime::instance().destroyObject(object_);
      throw OpenError(decoder_.toUtf8("cannot open the attribute table " +
                                      (why ? *why : shapelibFileName(path, "dbf"))));
    }
  }
}

// Opens the table read-only with an error hook that stores Shapelib's message instead of printing
// it on standard error. Returns null when the file cannot be read or Shapelib rejects it;
// otherwise the caller must close the handle with DBFClose.
DBFHandle openQuietAttributeTable(const std::string& dbf) {
  if (fileProblem(dbf)) return nullptr;
  SAHooks hooks;  // copied into the handle by Shapelib
  SASetupDefaultHooks(&hooks);
  hooks.Error = keepToolShapelibText;
  return DBFOpenLL(dbf.c_str(), "rb", &hooks);
}

// Prefers what Shapelib reports through the .dbf, which covers both a .cpg and the table's own
// header, and reads the .cpg directly when no table opens. It does not need the module: the
// ShapeFile constructor calls it before loading one.
CodePage fileCodePage(const std::string& name) {
  const std::string cpg = shapelibFileName(name, "cpg");
  const bool cpgFile = !fileProblem(cpg);
  const std::string dbf = shapelibFileName(name, "dbf");
  if (DBFHandle table = openQuietAttributeTable(dbf); table != nullptr) {
    // The returned text belongs to the handle, so it has to be evaluated before the close. The
    // source named with it is the .cpg when there is a readable one, and the .dbf otherwise.
    CodePage page = codePageFromStatement(DBFGetCodePage(table), cpgFile, cpgFile ? cpg : dbf);
    DBFClose(table);
    return page;
  }
  // No usable .dbf: a .cpg still tells how the file's names are written.
  if (!cpgFile) return CodePage{};
  const std::string text = readCodePageFile(name);
  return codePageFromStatement(text.c_str(), true, cpg);
}

// No value means that no table could be opened, which differs from a table whose id is 0.
std::optional<int> languageDriverId(const std::string& name) {
  DBFHandle table = openQuietAttributeTable(shapelibFileName(name, "dbf"));
  if (table == nullptr) return std::nullopt;
  const int id = table->iLanguageDriver;
  DBFClose(table);
  return id;
}

// Explains why the module shows no attributes. Nothing is returned when there is no .dbf, when the
// module reports fields, or when the table opens but has none; otherwise the text names the file
// and the reason, still in the file's encoding.
std::optional<std::string> attributeTableProblem(const vyrhost::Object& object,
                                                 const std::string& name) {
  const std::string dbf = shapelibFileName(name, "dbf");
  struct stat st;
  if (stat(dbf.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;  // no table
  Var n;
  Runtime::instance().callProcedure(object, "GETPROPERTY", {}, {{"N_ATTRIBUTES", n.get()}});
  if (n.asInt() > 0) return std::nullopt;  // the module reads it
  // No fields: a table without any, or one the module could not open.
  if (const auto why = fileProblem(dbf)) return dbf + ": " + *why;
  // A regular file the tool may read: ask Shapelib, as the module did.
  toolShapelibText.clear();
  DBFHandle table = openQuietAttributeTable(dbf);
  if (table != nullptr) {
    DBFClose(table);
    return std::nullopt;  // a readable table without fields
  }
  return dbf + ": " +
         (toolShapelibText.empty() ? std::string("not a readable attribute table")
                                   : "Shapelib: " + toolShapelibText);
}

// Adds the conversion to UTF-8 that the free function of the same name leaves to its caller.
std::optional<std::string> ShapeFile::attributeTableProblem() {
  const auto problem = vyrshape::attributeTableProblem(object_, path_);
  if (!problem) return std::nullopt;
  return decoder_.toUtf8(*problem);
}

ShapeFile::~ShapeFile() {
  try {
    Runtime::instance().destroyObject(object_);
  } catch (...) {
    // CLEANUP raises nothing; a destructor must not throw in any case.
  }
}

int64_t ShapeFile::entityCount() {
  Var n;
  Runtime::instance().callProcedure(object_, "GETPROPERTY", {}, {{"N_ENTITIES", n.get()}});
  return n.asInt();
}

// Asks in up to three steps: the summary in every case, the attribute lists when there are fields,
// and the per-entity values when they are wanted. What is not asked for keeps its default in the
// result.
Properties ShapeFile::properties(const PropertyRequest& want) {
  Runtime& rt = Runtime::instance();
  clearShapelibMessage();
  Properties p;
  {
    // Each variable receives one keyword's value, so they all have to live until the call has
    // returned and the values are copied out.
    Var entityType, fileName, isOpen, update, dbfOnly, nEntities, nAttributes, nRecords;
    rt.callProcedure(object_, "GETPROPERTY", {},
                     {{"ENTITY_TYPE", entityType.get()},
                      {"FILENAME", fileName.get()},
                      {"IS_OPEN", isOpen.get()},
                      {"UPDATE", update.get()},
                      {"DBF_ONLY", dbfOnly.get()},
                      {"N_ENTITIES", nEntities.get()},
                      {"N_ATTRIBUTES", nAttributes.get()},
                      {"N_RECORDS", nRecords.get()}});
    p.entityType = static_cast<int>(entityType.asInt());
    p.fileName = decoder_.toUtf8(fileName.asString());
    p.isOpen = static_cast<int>(isOpen.asInt());
    p.update = static_cast<int>(update.asInt());
    p.dbfOnly = static_cast<int>(dbfOnly.asInt());
    p.nEntities = nEntities.asInt();
    p.nAttributes = nAttributes.asInt();
    p.nRecords = nRecords.asInt();
  }
  // The attribute lists are asked for only when there are fields: without
  // them the module raises "No attributes exist", which for a summary just
  // means empty lists.
  if (p.nAttributes > 0) {
    Var names, types, info;
    rt.callProcedure(object_, "GETPROPERTY", {},
                     {{"ATTRIBUTE_NAMES", names.get()},
                      {"ATTRIBUTE_TYPES", types.get()},
                      {"ATTRIBUTE_INFO", info.get()}});
    for (int64_t i = 0; i < names.count(); ++i) {
      p.attributeNames.push_back(decoder_.toUtf8(names.asString(i)));
    }
    for (int64_t i = 0; i < types.count(); ++i) p.attributeTypes.push_back(types.asInt(i));
    vyrhost::StructView view(info.get());
    for (int64_t i = 0; i < view.count(); ++i) {
      FieldInfo f;
      f.name = decoder_.toUtf8(
          stringOf(*reinterpret_cast<const VYR_STRING_DESC*>(view.tagAddress(i, "NAME"))));
      // tagAddress already points at the tag itself, hence the offset 0.
      f.type = fieldAt<int32_t>(view.tagAddress(i, "TYPE"), 0);
      f.width = fieldAt<int32_t>(view.tagAddress(i, "WIDTH"), 0);
      f.precision = fieldAt<int32_t>(view.tagAddress(i, "PRECISION"), 0);
      p.attributeInfo.push_back(std::move(f));
    }
  }
  // Without entities, as in a lone table, there are no bounds or counts to ask for, so the request
  // is skipped altogether.
  if (p.nEntities > 0 && (want.bbox || want.corners || want.counts)) {
    Var bbox, corners, nVertices, nParts;
    // Only wanted keywords are passed, which spares the module the work for the others; the
    // variables left out are not read afterwards either.
    vyrhost::Keywords kw;
    if (want.bbox) kw.push_back({"BBOX", bbox.get()});
    if (want.corners) kw.push_back({"CORNERS_2D", corners.get()});
    if (want.counts) {
      kw.push_back({"N_VERTICES", nVertices.get()});
      kw.push_back({"N_PARTS", nParts.get()});
    }
    rt.callProcedure(object_, "GETPROPERTY", {}, kw);
    if (want.bbox) p.bbox = doublesOf(bbox.get());
    // A result of any other length leaves the corners unset rather than filled in part.
    if (want.corners && corners.count() == 4) {
      p.corners = std::array<double, 4>{corners.asDouble(0), corners.asDouble(1),
                                        corners.asDouble(2), corners.asDouble(3)};
    }
    if (want.counts) {
      p.nVertices = integersOf(nVertices.get());
      p.nParts = integersOf(nParts.get());
    }
  }
  return p;
}

// Gives the file-local EntityLayout a name inside the class, so the class can hold a pointer to it
// while the details stay here.
struct EntityBatch::Layout : EntityLayout {
  using EntityLayout::EntityLayout;
};

// Takes over the result of GETENTITY and keeps it for as long as the batch lives, since count_ and
// data_ are taken from its array and data_ points into it. The check for a structure has to
// precede the layout, which reads the structure's definition.
EntityBatch::EntityBatch(Var result, const TextDecoder& decoder)
    : result_(std::move(result)), decoder_(decoder) {
  const VYR_VARIABLE* r = result_.get();
  if (r == nullptr || !(r->flags & VYR_VFLAG_STRUCT)) {
    throw std::runtime_error("GETENTITY did not return entity structures");
  }
  layout_ = std::make_unique<const Layout>(r);
  count_ = r->value.s.arr->count;
  data_ = r->value.s.arr->data;
}

// Heap variables are not released along with the structures that point to them, so the five of
// each entity are deleted here. This works because the destructor body runs before result_ is
// released, while the ids can still be read from the elements.
EntityBatch::~EntityBatch() {
  if (layout_ == nullptr) return;
  for (int64_t k = 0; k < count_; ++k) {
    const char* elt = data_ + k * layout_->stride;
    for (int64_t off : {layout_->vertices, layout_->measure, layout_->parts, layout_->partTypes,
                        layout_->attributes}) {
      const auto id = fieldAt<VYR_HVID>(elt, off);
      // An id of 0 marks a field the entity does not have, so there is nothing to delete.
      if (id != 0) VYR_HeapVarDelete(id, 0, VYR_MSG_RET);
    }
  }
}

// Convenient for a single entity; a loop does better with the overload below, which reuses the
// memory of one Entity.
Entity EntityBatch::entity(int64_t k) const {
  Entity e;
  entity(k, e);
  return e;
}

// Copies entity k out of the batch, so e stays valid after the batch is gone. k must lie between 0
// and size() - 1 and is not checked. Everything in e is overwritten or reset, so values of a
// previously read entity do not linger.
void EntityBatch::entity(int64_t k, Entity& e) const {
  const Layout& layout = *layout_;
  const char* elt = data_ + k * layout.stride;
  e.shapeType = fieldAt<int32_t>(elt, layout.shapeType);
  e.ishape = fieldAt<int32_t>(elt, layout.ishape);
  std::memcpy(e.bounds.data(), elt + layout.bounds, sizeof(double) * 8);
  e.nVertices = fieldAt<int32_t>(elt, layout.nVertices);
  e.nParts = fieldAt<int32_t>(elt, layout.nParts);
  auto heap = [&](int64_t offset) { return heapValue(fieldAt<VYR_HVID>(elt, offset)); };
  const VYR_VARIABLE* vertices = heap(layout.vertices);
  fillFrom(vertices, e.vertices, fillDoubles);
  // The first dimension is the number of coordinates per vertex: an array of 3 by 10 gives 3 here
  // and 30 values in e.vertices. No vertices gives 0, a scalar 1.
  e.vertexDim = vertices == nullptr ? 0
                : (vertices->flags & VYR_VFLAG_ARRAY)
                    ? static_cast<int>(vertices->value.arr->dims[0])
                    : 1;
  fillFrom(heap(layout.measure), e.measure, fillDoubles);
  fillFrom(heap(layout.parts), e.parts, fillIntegers);
  fillFrom(heap(layout.partTypes), e.partTypes, fillIntegers);
  // The attributes are a structure rather than numbers, so they need a fill of their own; its
  // default k = 0 picks the single record of the entity.
  fillFrom(heap(layout.attributes), e.attributes,
           [this](const VYR_VARIABLE* v, auto& out) { fillAttributes(v, decoder_, out); });
}

// Fetches the entities in one GETENTITY call without copying them out yet. With all set, the
// indexes are ignored and the ALL keyword takes their place. The batch returned owns the
// structures and their heap variables.
std::unique_ptr<EntityBatch> ShapeFile::entityBatch(const std::vector<int32_t>& indexes,
                                                    bool withAttributes, bool all) {
  Runtime& rt = Runtime::instance();
  clearShapelibMessage();
  vyrhost::Args args;
  // Declared outside the condition because args keeps a pointer to it that must hold until the
  // call below.
  Var indexVar;
  if (!all) {
    indexVar = Var::int32s(indexes);
    args.push_back(indexVar.get());
  }
  Var one = Var::int32(1);
  vyrhost::Keywords kw;
  if (all) kw.push_back({"ALL", one.get()});
  if (withAttributes) kw.push_back({"ATTRIBUTES", one.get()});
  return std::make_unique<EntityBatch>(rt.callFunction(object_, "GETENTITY", args, kw), decoder_);
}

// Reads attribute records without their geometry. The result is one vector of structures with no
// heap pointers to clean up, so the records are simply copied out in the order the module returns
// them.
std::vector<AttrRecord> ShapeFile::records(const std::vector<int32_t>& indexes) {
  clearShapelibMessage();
  Var indexVar = Var::int32s(indexes);
  Var result = Runtime::instance().callFunction(object_, "GETATTRIBUTES", {indexVar.get()});
  std::vector<AttrRecord> out(static_cast<size_t>(result.count()));
  for (size_t k = 0; k < out.size(); ++k) {
    fillAttributes(result.get(), decoder_, out[k], static_cast<int64_t>(k));
  }
  return out;
}

// Copies the whole batch into independent entities. The batch lives until the return, so both
// forms are in memory for a while; for many entities, reading from entityBatch one at a time needs
// less.
std::vector<Entity> ShapeFile::entities(const std::vector<int32_t>& indexes, bool withAttributes,
                                        bool all) {
  const auto batch = entityBatch(indexes, withAttributes, all);
  std::vector<Entity> out;
  out.reserve(static_cast<size_t>(batch->size()));
  for (int64_t k = 0; k < batch->size(); ++k) out.push_back(batch->entity(k));
  return out;
}

}  // namespace vyrshape
