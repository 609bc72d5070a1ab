// dump.cpp -- `vyr-shape dump FILE [--index LIST] [--attributes] [--json]`:
// entities (and their attribute records) as GETENTITY returns them.
//
// Entities are read in batches so that a dump of a large file holds one batch
// of host arrays at a time; a batch of an index list is still one GETENTITY
// call, which the module spreads over its worker threads.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

#include "shape_file.h"
#include "tool.h"

namespace vyrshape {
namespace {

constexpr size_t kBatch = 16384;
// Dumps of fewer entities finish before a progress bar would tell anything.
constexpr int64_t kProgressThreshold = 2 * static_cast<int64_t>(kBatch);

struct DumpOptions {
  std::string file;
  std::string index;
  bool attributes = false;
  bool json = false;
  int threads = 0;
};

// A one-line progress bar on standard error, shown only on a terminal.
class Progress {
 public:
  Progress(int64_t total, bool enabled) : total_(total), enabled_(enabled) {}
  ~Progress() {
    if (enabled_ && shown_) std::fprintf(stderr, "\r%60s\r", "");
  }
  void update(int64_t done) {
    if (!enabled_ || total_ <= 0) return;
    const int width = 40;
    const int filled = static_cast<int>(width * done / total_);
    std::fprintf(stderr, "\r[%.*s%*s] %3d%% %lld/%lld", filled,
                 "########################################", width - filled, "",
                 static_cast<int>(100 * done / total_), static_cast<long long>(done),
                 static_cast<long long>(total_));
    std::fflush(stderr);
    shown_ = true;
  }

 private:
  int64_t total_;
  bool enabled_;
  bool shown_ = false;
};

nlohmann::ordered_json numbers(const std::optional<std::vector<double>>& v) {
  if (!v) return nullptr;
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (double x : *v) a.push_back(jsonNumber(x));
  return a;
}

nlohmann::ordered_json integers(const std::optional<std::vector<int64_t>>& v) {
  if (!v) return nullptr;
  return nlohmann::ordered_json(*v);
}

nlohmann::ordered_json attrJson(const AttrValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return jsonNumber(*d);
  return std::get<std::string>(v);
}

nlohmann::ordered_json entityJson(const Entity& e) {
  nlohmann::ordered_json j;
  j["SHAPE_TYPE"] = e.shapeType;
  j["ISHAPE"] = e.ishape;
  nlohmann::ordered_json b = nlohmann::ordered_json::array();
  for (double x : e.bounds) b.push_back(jsonNumber(x));
  j["BOUNDS"] = b;
  j["N_VERTICES"] = e.nVertices;
  j["VERTICES"] = numbers(e.vertices);
  j["MEASURE"] = numbers(e.measure);
  j["N_PARTS"] = e.nParts;
  j["PARTS"] = integers(e.parts);
  j["PART_TYPES"] = integers(e.partTypes);
  if (e.attributes) {
    nlohmann::ordered_json a = nlohmann::ordered_json::object();
    for (const auto& [name, value] : *e.attributes) a[name] = attrJson(value);
    j["ATTRIBUTES"] = a;
  } else {
    j["ATTRIBUTES"] = nullptr;
  }
  return j;
}

std::string attrText(const AttrValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return formatNumber(*d);
  return nlohmann::json(std::get<std::string>(v)).dump();  // quoted, escaped
}

bool isPointType(int t) { return t == 1 || t == 11 || t == 21; }

void printPlain(const Entity& e, const std::vector<std::string>& fieldNames, std::string& out) {
  const auto& b = e.bounds;
  out += "Entity " + std::to_string(e.ishape) + ": " + shapeTypeName(e.shapeType) + ", " +
         std::to_string(e.nVertices) + " vertices, " + std::to_string(e.nParts) + " parts\n";
  if (isPointType(e.shapeType)) {
    out += "  point  x " + formatNumber(b[0]) + "  y " + formatNumber(b[1]) + "  z " +
           formatNumber(b[2]) + "  m " + formatNumber(b[3]) + "\n";
  } else {
    out += "  bounds x " + formatNumber(b[0]) + " .. " + formatNumber(b[4]) + "  y " +
           formatNumber(b[1]) + " .. " + formatNumber(b[5]) + "  z " + formatNumber(b[2]) +
           " .. " + formatNumber(b[6]) + "  m " + formatNumber(b[3]) + " .. " +
           formatNumber(b[7]) + "\n";
  }
  if (e.parts) {
    out += "  parts";
    for (size_t i = 0; i < e.parts->size(); ++i) {
      out += " " + std::to_string((*e.parts)[i]);
      if (e.partTypes && i < e.partTypes->size()) {
        out += "(type " + std::to_string((*e.partTypes)[i]) + ")";
      }
    }
    out += "\n";
  }
  // Measures are shown for the measured types, and for any other whose
  // measures are not all zero (the module reads them for every type).
  const bool measured = e.measure && (e.shapeType == 23 || e.shapeType == 25 ||
                                      e.shapeType == 28 || e.shapeType == 31 ||
                                      std::any_of(e.measure->begin(), e.measure->end(),
                                                  [](double m) { return m != 0.0; }));
  if (e.vertices && e.vertexDim > 0) {
    const size_t d = static_cast<size_t>(e.vertexDim);
    const size_t n = e.vertices->size() / d;
    for (size_t i = 0; i < n; ++i) {
      out += "  " + std::to_string(i) + ":";
      for (size_t k = 0; k < d; ++k) out += " " + formatNumber((*e.vertices)[i * d + k]);
      if (measured && i < e.measure->size()) out += "  m " + formatNumber((*e.measure)[i]);
      out += "\n";
    }
  }
  if (e.attributes) {
    for (size_t j = 0; j < e.attributes->size(); ++j) {
      const auto& [tag, value] = (*e.attributes)[j];
      const std::string& name = j < fieldNames.size() ? fieldNames[j] : tag;
      out += "  " + name + " = " + attrText(value) + "\n";
    }
  }
}

int runDump(const DumpOptions& opt) {
  applyThreads(opt.threads);
  std::optional<IndexList> wanted;
  if (!opt.index.empty()) wanted = IndexList::parse(opt.index);  // before opening anything

  ShapeFile file(opt.file);
  const int64_t n = file.entityCount();
  if (wanted) {
    if (const auto bad = wanted->firstOutside(n)) {
      std::cerr << "vyr-shape: --index " << *bad << " is out of range (the file has " << n
                << " entities)\n";
      return kExitFailure;
    }
  }
  std::vector<std::string> fieldNames;
  if (opt.attributes && !opt.json) {
    PropertyRequest none{false, false, false};
    fieldNames = file.properties(none).attributeNames;
  }

  const int64_t total = wanted ? wanted->size() : n;
  Progress progress(total, total >= kProgressThreshold && isatty(STDERR_FILENO));

  std::string buf;
  if (opt.json) {
    buf = "{\"file\": " + nlohmann::json(file.decoder().toUtf8(opt.file)).dump() +
          ", \"entities\": [";
  }
  bool first = true;
  for (int64_t start = 0; start < total; start += kBatch) {
    const int64_t end = std::min<int64_t>(total, start + kBatch);
    std::vector<int32_t> batch;
    if (wanted) {
      batch = wanted->slice(start, end - start);
    } else {
      for (int64_t k = start; k < end; ++k) batch.push_back(static_cast<int32_t>(k));
    }
    const std::vector<Entity> entities = file.entities(batch, opt.attributes);
    for (const Entity& e : entities) {
      if (opt.json) {
        buf += first ? "\n" : ",\n";
        buf += entityJson(e).dump();
      } else {
        printPlain(e, fieldNames, buf);
      }
      first = false;
    }
    std::fwrite(buf.data(), 1, buf.size(), stdout);
    buf.clear();
    progress.update(end);
  }
  if (opt.json) {
    buf += first ? "]}\n" : "\n]}\n";
    std::fwrite(buf.data(), 1, buf.size(), stdout);
  }
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace

void registerDump(CLI::App& app, ToolContext& ctx) {
  auto opt = std::make_shared<DumpOptions>();
  CLI::App* sub = app.add_subcommand("dump", "Print entities with their vertices and parts");
  sub->add_option("FILE", opt->file, "The shapefile (.shp, or its name without extension)")
      ->required();
  sub->add_option("--index", opt->index,
                  "Entities to print, e.g. 3 or 0,4,7 or 10-20 (default: all); an index "
                  "outside the file ends the tool with status 1 before anything is printed");
  sub->add_flag("--attributes", opt->attributes, "Also print each entity's attribute record");
  sub->add_flag("--json", opt->json,
                "JSON: {\"file\": ..., \"entities\": [...]} with the entity structure's tags");
  addThreadsOption(sub, opt->threads);
  sub->final_callback([opt, &ctx] { ctx.run = [opt] { return runDump(*opt); }; });
}

}  // namespace vyrshape
