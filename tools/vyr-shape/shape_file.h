// shape_file.h -- one shapefile opened read-only through the host runtime and
// the vyr_shape module, as the tool sees it.
//
// ShapeFile creates a VYRFFSHAPE object on a file name (INIT), asks it for
// properties (GETPROPERTY) and entities (GETENTITY), copies what the module
// returns into plain C++ values, and frees every heap variable the module hung
// on the entities before it returns. All text is returned as valid UTF-8 (see
// TextDecoder). Errors the module raises reach the caller as vyrhost::Raised;
// a file that cannot be opened is an OpenError. Not thread-safe: the host
// runtime has one driving thread.
#pragma once

#include <shapefil.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "text_encoding.h"
#include "vyr_runtime.hpp"

namespace vyrshape {

struct OpenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Path of vyr_shape.so: $VYR_SHAPE_MODULE when set, else, relative to the
// running executable, the installed module (../lib/<multiarch>/vyr) when it
// is there, else the build tree's ../lib/vyr_shape.so.
std::string defaultModulePath();

// Loads the module into the runtime once per process (later calls do nothing).
void ensureModuleLoaded(const std::string& path = defaultModulePath());

// The last message Shapelib gave on this thread inside the module ("" when
// none since clearShapelibMessage()), through the module's exported
// VYR_ffShapeLastShapelibMessage. The module prints none of them; the tool
// shows the one that explains a raised message. Clear it before a call whose
// failure it should explain.
std::string shapelibMessage();
void clearShapelibMessage();

// The file Shapelib opens for `name` with extension `ext` ("shp", "shx",
// "dbf"): any extension of the name is replaced, and the lower-case
// extension is tried before the upper-case one. The lower-case name when
// neither exists.
std::string shapelibFileName(const std::string& name, const std::string& ext);

// Why `file` cannot be opened for reading as a shapefile part: its error
// text ("No such file or directory", "Permission denied", ...) or "not a
// regular file"; nothing when it can.
std::optional<std::string> fileProblem(const std::string& file);
// Opens a .dbf for the tool's own look at it, read-only: regular files only,
// and Shapelib's messages kept for the calling thread instead of printed.
// Null when it cannot be opened.
DBFHandle openQuietAttributeTable(const std::string& dbf);

// Whether `name` stands for a lone attribute table: no .shp where Shapelib
// would look for it, but a .dbf, and the name does not end in .shp or .shx
// (which asks for the shapefile). The module opens such a table with
// DBF_ONLY; so do the tool's subcommands.
bool isLoneTable(const std::string& name);

// The code page the text of shapefile `name` is in: the one its .cpg names,
// else the one of its .dbf's language driver id (as Shapelib's
// DBFGetCodePage() reports them), else none.
CodePage fileCodePage(const std::string& name);

// The language driver id in the header of the .dbf of shapefile `name`
// (0: none stated), or nothing when the .dbf cannot be opened.
std::optional<int> languageDriverId(const std::string& name);

// The message for a shapefile the module could not open: "cannot open the
// shapefile NAME", followed by the reason when the tool can tell (a missing
// or unusable .shp or .shx, or Shapelib's message).
std::string openFailure(const std::string& name);

// When a .dbf lies beside shapefile `name` but the module object `object`,
// open on that name, could not open it (the object then has no attributes):
// "roads.dbf: <why>". Nothing when there is no .dbf or the module reads it.
std::optional<std::string> attributeTableProblem(const vyrhost::Object& object,
                                                 const std::string& name);

// One attribute field as ATTRIBUTE_INFO describes it.
struct FieldInfo {
  std::string name;
  int type = 0;  // host type code the module reads the field as
  int width = 0;
  int precision = 0;
};

// Every property GETPROPERTY answers. Properties the module declines for the
// file (attribute lists without fields, geometric lists without entities)
// stay empty; `corners` is then absent.
struct Properties {
  int entityType = -1;
  std::string fileName;
  int isOpen = 0;
  int update = 0;
  int dbfOnly = 0;
  int64_t nEntities = 0;
  int64_t nAttributes = 0;
  std::vector<std::string> attributeNames;
  std::vector<int64_t> attributeTypes;
  std::vector<FieldInfo> attributeInfo;
  std::vector<double> bbox;                      // 4 per entity: XMin, XMax, YMin, YMax
  std::optional<std::array<double, 4>> corners;  // XMin, XMax, YMin, YMax
  std::vector<int64_t> nVertices;
  std::vector<int64_t> nParts;
  int64_t nRecords = 0;
};

// Which geometric properties to compute (they cost a pass over the file).
struct PropertyRequest {
  bool bbox = true;
  bool corners = true;
  bool counts = true;  // N_VERTICES and N_PARTS
};

// One attribute value: an integer, a double or a text (already UTF-8).
using AttrValue = std::variant<int64_t, double, std::string>;
// One attribute record: tag name ("ATTRIBUTE_0", ...) and value, in tag order.
using AttrRecord = std::vector<std::pair<std::string, AttrValue>>;

struct Entity {
  int shapeType = 0;
  int ishape = 0;
  std::array<double, 8> bounds{};  // XMin, YMin, ZMin, MMin, XMax, YMax, ZMax, MMax
  int nVertices = 0;
  int vertexDim = 0;                            // 2 or 3 when vertices are present
  std::optional<std::vector<double>> vertices;  // d x N, memory order
  std::optional<std::vector<double>> measure;
  int nParts = 0;
  std::optional<std::vector<int64_t>> parts;
  std::optional<std::vector<int64_t>> partTypes;
  // Tag name ("ATTRIBUTE_0", ...) and value, in tag order.
  std::optional<AttrRecord> attributes;
};

// The result of one GETENTITY call, kept as the host returned it: the entity
// structures and the heap variables hung on them, all freed when the batch is
// destroyed. Made and destroyed on the thread that drives the runtime; while
// it lives, entity() may be called from any thread (it only reads host memory
// and looks heap variables up, which the runtime allows on any thread).
class EntityBatch {
 public:
  EntityBatch(vyrhost::Var result, const TextDecoder& decoder);
  ~EntityBatch();
  EntityBatch(const EntityBatch&) = delete;
  EntityBatch& operator=(const EntityBatch&) = delete;

  int64_t size() const { return count_; }
  // A copy of entity k in plain C++ values.
  Entity entity(int64_t k) const;
  // The same into `e`, reusing the memory of its arrays.
  void entity(int64_t k, Entity& e) const;

 private:
  struct Layout;
  vyrhost::Var result_;
  TextDecoder decoder_;
  std::unique_ptr<const Layout> layout_;
  int64_t count_ = 0;
  const char* data_ = nullptr;
};

class ShapeFile {
 public:
  // Opens `path` read-only, a lone attribute table with DBF_ONLY (see
  // isLoneTable); its text is read in `encoding` when given, else in
  // fileCodePage(path). Throws OpenError when the module reports a failed
  // open or opens no table of a lone one (saying why, when the tool can
  // tell), vyrhost::Raised for a raised message.
  explicit ShapeFile(const std::string& path,
                     const std::optional<CodePage>& encoding = std::nullopt);
  ~ShapeFile();
  ShapeFile(const ShapeFile&) = delete;
  ShapeFile& operator=(const ShapeFile&) = delete;

  const std::string& path() const { return path_; }
  const TextDecoder& decoder() const { return decoder_; }
  const CodePage& codePage() const { return codePage_; }
  // Whether the object holds the attribute table alone (DBF_ONLY).
  bool tableOnly() const { return tableOnly_; }

  Properties properties(const PropertyRequest& want = {});
  int64_t entityCount();

  // The free function below for this file, as UTF-8.
  std::optional<std::string> attributeTableProblem();

  // GETENTITY for `indexes` (in that order), or for every entity when
  // `indexes` is empty and `all` is set.
  std::vector<Entity> entities(const std::vector<int32_t>& indexes, bool withAttributes,
                               bool all = false);
  // The same read, kept as the host's result (see EntityBatch).
  std::unique_ptr<EntityBatch> entityBatch(const std::vector<int32_t>& indexes, bool withAttributes,
                                           bool all = false);

  // GETATTRIBUTES for `indexes` (in that order): the attribute records.
  std::vector<AttrRecord> records(const std::vector<int32_t>& indexes);

 private:
  std::string path_;
  CodePage codePage_;
  TextDecoder decoder_;
  bool tableOnly_ = false;
  vyrhost::Object object_;
};

}  // namespace vyrshape
