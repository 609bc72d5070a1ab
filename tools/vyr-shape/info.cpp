// info.cpp -- `vyr-shape info FILE [--json]`: every property of a shapefile.
#include <cstdio>
#include <iostream>
#include <memory>

#include "coordinate_system.h"
#include "damage.h"
#include "shape_file.h"
#include "tool.h"

namespace vyrshape {
namespace {

// Filled by CLI11 while the command line is parsed and read only later by runInfo, so the object
// has to outlive registerInfo.
struct InfoOptions {
  std::string file;
  bool json = false;
  std::string encoding;
  int threads = 0;
};

// What the tool reads beside the module's properties: the code page of the
// text and the coordinate system, as UTF-8 texts.
struct FileContext {
  CodePage codePage;
  CoordinateSystem crs;
  std::string crsFile;  // the .prj's name, decoded
};

// Turns an empty text into JSON null, so that a reader can tell an absent value from a text
// without testing for "".
nlohmann::ordered_json nullable(const std::string& s) {
  if (s.empty()) return nullptr;
  return s;
}

// Builds the two keys that runInfo merges into the object from toJson. CRS stays null as a whole
// when no coordinate system is stated; otherwise it is an object in which NAME, ID and ERROR can
// each be null.
nlohmann::ordered_json contextJson(const FileContext& c, const TextDecoder& dec) {
  nlohmann::ordered_json page = {{"NAME", nullable(c.codePage.named)},
                                 {"SOURCE", nullable(c.codePage.sourceName())},
                                 {"STATED", nullable(dec.toUtf8(c.codePage.stated))}};
  nlohmann::ordered_json crs = nullptr;
  if (c.crs.stated()) {
    crs = {{"NAME", nullable(c.crs.name())},
           {"ID", nullable(c.crs.identifier())},
           {"FILE", c.crsFile},
           {"ERROR", nullable(c.crs.error())}};
  }
  return {{"CODE_PAGE", page}, {"CRS", crs}};
}

// Tests stated() before understood(), so a missing .prj and an unreadable one give different
// texts; only the latter carries the error.
std::string crsText(const FileContext& c) {
  if (!c.crs.stated()) return "not stated (no .prj)";
  if (!c.crs.understood()) return "not readable (" + c.crsFile + ": " + c.crs.error() + ")";
  return c.crs.name() + " (" +
         (c.crs.identifier().empty() ? std::string("no identifier") : c.crs.identifier()) + ", " +
         c.crsFile + ")";
}

// Takes Shapelib's field type numbers. Any other number, including the -1 printPlain passes for a
// field without a type, gives "invalid".
const char* fieldTypeName(int64_t shapelibType) {
  switch (shapelibType) {
    case 0:
      return "string";
    case 1:
      return "integer";
    case 2:
      return "double";
    case 3:
      return "logical";
    case 4:
      return "date";
    default:
      return "invalid";
  }
}

// A different numbering from fieldTypeName: 3 is "long" here but "logical" there, so the two kinds
// of code must not be mixed.
const char* hostTypeName(int type) {
  switch (type) {
    case 3:
      return "long";
    case 5:
      return "double";
    case 7:
      return "string";
    default:
      return "other";
  }
}

template <typename T>
nlohmann::ordered_json jsonList(const std::vector<T>& v) {
  // Made an array explicitly, because a default-constructed value is null and an empty list would
  // then print as null instead of [].
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const T& x : v) {
    // Decided at compile time, so jsonNumber is not instantiated for the integer and string lists.
    if constexpr (std::is_floating_point_v<T>) {
      a.push_back(jsonNumber(x));
    } else {
      a.push_back(x);
    }
  }
  return a;
}

// An ordered_json keeps its keys in the order of insertion, so the order of these assignments is
// the order of the output.
nlohmann::ordered_json toJson(const Properties& p) {
  nlohmann::ordered_json j;
  // The fifteen property names, in the order the module's keyword table
  // lists them.
  nlohmann::ordered_json info = nlohmann::ordered_json::array();
  for (const FieldInfo& f : p.attributeInfo) {
    info.push_back(
        {{"NAME", f.name}, {"TYPE", f.type}, {"WIDTH", f.width}, {"PRECISION", f.precision}});
  }
  j["ATTRIBUTE_INFO"] = info;
  j["ATTRIBUTE_NAMES"] = jsonList(p.attributeNames);
  j["ATTRIBUTE_TYPES"] = jsonList(p.attributeTypes);
  j["BBOX"] = jsonList(p.bbox);
  if (p.corners) {
    j["CORNERS_2D"] = jsonList(std::vector<double>(p.corners->begin(), p.corners->end()));
  } else {
    j["CORNERS_2D"] = nullptr;
  }
  j["DBF_ONLY"] = p.dbfOnly;
  j["ENTITY_TYPE"] = p.entityType;
  j["FILENAME"] = p.fileName;
  j["IS_OPEN"] = p.isOpen;
  j["N_ATTRIBUTES"] = p.nAttributes;
  j["N_ENTITIES"] = p.nEntities;
  j["N_PARTS"] = jsonList(p.nParts);
  j["N_RECORDS"] = p.nRecords;
  j["N_VERTICES"] = jsonList(p.nVertices);
  j["UPDATE"] = p.update;
  return j;
}

void printPlain(const Properties& p, const FileContext& c, const TextDecoder& dec,
                std::ostream& out) {
  out << "File:        " << p.fileName << "\n";
  if (p.dbfOnly) {
    out << "Shape type:  none (attribute table only)\n";
  } else {
    out << "Shape type:  " << shapeTypeName(p.entityType) << " (" << p.entityType << ")\n";
  }
  out << "Coordinates: " << crsText(c) << "\n";
  out << "Code page:   " << dec.toUtf8(c.codePage.describe()) << "\n";
  out << "Entities:    " << p.nEntities << "\n";
  out << "Records:     " << p.nRecords << "\n";
  out << "Open mode:   " << (p.update ? "update" : "read-only")
      << (p.dbfOnly ? ", attribute table only" : "") << "\n";
  if (p.corners) {
    // Hides the FileContext parameter `c` within this block. The corners are ordered as both x
    // values, then both y values.
    const auto& c = *p.corners;
    out << "Extent:      x " << formatNumber(c[0]) << " .. " << formatNumber(c[1]) << ", y "
        << formatNumber(c[2]) << " .. " << formatNumber(c[3]) << "\n";
  } else {
    out << "Extent:      none (no entities)\n";
  }
  out << "Fields:      " << p.nAttributes << "\n";
  // The column is as wide as the longest name, and at least 4, so the subtraction in the padding
  // below cannot wrap. With the names "ID" and "POPULATION" the width is 10: "ID" gets 10 - 2 + 2
  // = 10 spaces and "POPULATION" gets 2.
  size_t nameWidth = 4;
  for (const FieldInfo& f : p.attributeInfo) nameWidth = std::max(nameWidth, f.name.size());
  for (size_t i = 0; i < p.attributeInfo.size(); ++i) {
    const FieldInfo& f = p.attributeInfo[i];
    const int64_t dbfType = i < p.attributeTypes.size() ? p.attributeTypes[i] : -1;
    out << "  " << f.name << std::string(nameWidth - f.name.size() + 2, ' ')
        << fieldTypeName(dbfType) << " width " << f.width << " precision " << f.precision
        << " (read as " << hostTypeName(f.type) << ")\n";
  }
}

int runInfo(const InfoOptions& opt) {
  applyThreads(opt.threads);
  std::optional<CodePage> encoding;
  // A status other than kExitOk ends the command here, before the file is opened.
  if (const int status = parseEncoding(opt.encoding, encoding); status != kExitOk) return status;
  ShapeFile file(opt.file, encoding);
  // The properties are still right (the file has no attributes for the
  // module), but the user should know why.
  if (const auto problem = file.attributeTableProblem()) {
    std::cerr << "vyr-shape: warning: cannot read " << *problem << "\n";
  }
  // Files that say more, or less, than their headers: the properties are
  // what the headers say, and the status says that they are not all.
  const bool damaged = warnOfDamage(file);
  PropertyRequest want;
  if (!opt.json) {  // the summary shows the extent only
    // printPlain uses neither the bounding boxes nor the per-entity counts; a summary line that
    // needs them must also request them here.
    want.bbox = false;
    want.counts = false;
  }
  const Properties p = file.properties(want);
  FileContext context{file.codePage(), CoordinateSystem::forShapefile(opt.file), ""};
  // Set in a second step because the name comes from the coordinate system just built. It is
  // decoded because dump() throws on text that is not valid UTF-8.
  context.crsFile = file.decoder().toUtf8(context.crs.file());
  if (opt.json) {
    nlohmann::ordered_json j = toJson(p);
    // Adds CODE_PAGE and CRS after the fifteen properties; update() would overwrite a key of the
    // same name.
    j.update(contextJson(context, file.decoder()));
    std::cout << j.dump() << "\n";
  } else {
    printPlain(p, context, file.decoder(), std::cout);
  }
  // Buffered text has to reach the output first, or a failed write might not show yet when
  // outputFailed is called.
  std::cout.flush();
  outputFailed();  // keeps the reason of a failed write for the report
  // A damaged file still gets its full output; only the exit status differs.
  return damaged ? kExitFailure : kExitOk;
}

}  // namespace

void registerInfo(CLI::App& app, ToolContext& ctx) {
  // Shared, because CLI11 keeps references to these fields and writes to them after this function
  // has returned. The lambdas below hold copies of the pointer.
  auto opt = std::make_shared<InfoOptions>();
  CLI::App* sub = app.add_subcommand("info", "Print every property of a shapefile");
  sub->add_option("FILE", opt->file, "The shapefile (.shp, or its name without extension)")
      ->required();
  sub->add_flag("--json", opt->json,
                "One JSON object keyed by the fifteen property names, and CODE_PAGE and CRS");
  addEncodingOption(sub, opt->encoding);
  addThreadsOption(sub, opt->threads);
  // Parsing only stores the work in ctx.run; runInfo starts when that is called. `ctx` is captured
  // by reference and must outlive the parse.
  sub->final_callback([opt, &ctx] { ctx.run = [opt] { return runInfo(*opt); }; });
}

}  // namespace vyrshape
