// dump.cpp -- `vyr-shape dump FILE [--index LIST] [--attributes]
// [--json | --geojson]`: entities (and their attribute records) as GETENTITY
// returns them, or as a GeoJSON FeatureCollection.
//
// Entities are read in batches, each one GETENTITY call that the module
// spreads over its worker threads. The text of a batch is formatted by the
// tool's own worker threads, each into its own buffer, while the main thread
// reads the next batch; the buffers are then written in entity order. So at
// most two batches of host data and one batch of text are held at a time,
// whatever the size of the file, and the output is the same for every thread
// count.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include "coordinate_system.h"
#include "damage.h"
#include "entity_text.h"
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
  bool geojson = false;
  bool keepCrs = false;
  std::string encoding;
  int threads = 0;
};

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
           formatNumber(b[1]) + " .. " + formatNumber(b[5]) + "  z " + formatNumber(b[2]) + " .. " +
           formatNumber(b[6]) + "  m " + formatNumber(b[3]) + " .. " + formatNumber(b[7]) + "\n";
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
  const bool measured =
      e.measure &&
      (e.shapeType == 23 || e.shapeType == 25 || e.shapeType == 28 || e.shapeType == 31 ||
       std::any_of(e.measure->begin(), e.measure->end(), [](double m) { return m != 0.0; }));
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

// The threads that format a batch: --threads, else VYR_SHAPE_NUM_THREADS,
// else the hardware thread count.
int formatThreads(int requested) {
  if (requested > 0) return requested;
  if (const char* env = std::getenv("VYR_SHAPE_NUM_THREADS"); env != nullptr) {
    const long n = std::strtol(env, nullptr, 10);
    if (n > 0) return static_cast<int>(std::min<long>(n, 1024));
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// How one entity becomes text: `first` tells whether it is the first of the
// whole output; `slot` names the formatting thread (its own FeatureWriter).
class EntityFormat {
 public:
  // `from`: the coordinate system GeoJSON coordinates are transformed from,
  // or null; it must outlive the format.
  EntityFormat(const DumpOptions& opt, std::vector<std::string> fieldNames,
               std::vector<GeoField> geoFields, int slots, const CoordinateSystem* from)
      : opt_(opt), fieldNames_(std::move(fieldNames)), geoFields_(std::move(geoFields)) {
    if (!opt.geojson) return;
    for (int i = 0; i < slots; ++i)
      writers_.push_back(std::make_unique<FeatureWriter>(opt.file, from));
    // A transformation PROJ cannot build fails the dump before anything is
    // written; the other slots take copies of it (building one takes PROJ a
    // tenth of a second or more, copying it a few milliseconds).
    writers_.front()->prepare();
    for (size_t i = 1; i < writers_.size(); ++i) writers_[i]->prepareFrom(*writers_.front());
  }

  void append(std::string& out, const Entity& e, bool first, int slot) const {
    if (opt_.geojson) {
      out += first ? "\n" : ",\n";
      appendGeoJsonFeature(out, e, geoFields_, *writers_[static_cast<size_t>(slot)]);
    } else if (opt_.json) {
      out += first ? "\n" : ",\n";
      appendEntityJson(out, e);
    } else {
      printPlain(e, fieldNames_, out);
    }
  }

  // Entities whose geometry was written null because PROJ could not
  // transform a coordinate.
  int64_t untransformed() const {
    int64_t n = 0;
    for (const auto& w : writers_) n += w->untransformed();
    return n;
  }

 private:
  const DumpOptions& opt_;
  std::vector<std::string> fieldNames_;
  std::vector<GeoField> geoFields_;
  std::vector<std::unique_ptr<FeatureWriter>> writers_;  // one per slot, used by that slot only
};

// One batch being formatted: the host data it reads, its text in one buffer
// per slice, and the threads writing them. The threads are joined before the
// batch is freed (members go in reverse order), also when an exception
// leaves the dump early.
struct FormattedBatch {
  std::unique_ptr<EntityBatch> batch;
  std::vector<std::string> text;
  std::vector<std::exception_ptr> errors;
  std::vector<std::jthread> threads;

  // Formats entity k of the batch as entity `position + k` of the output,
  // slice by slice: inline with one slice, else one thread per slice.
  // `buffers` are emptied and reused, so that the text of every batch after
  // the first goes into memory that is already there.
  FormattedBatch(std::unique_ptr<EntityBatch> b, int64_t position, int slices,
                 const EntityFormat& format, std::vector<std::string> buffers)
      : batch(std::move(b)), text(std::move(buffers)) {
    const int64_t n = batch->size();
    slices = static_cast<int>(std::clamp<int64_t>(n, 1, slices));
    for (std::string& t : text) t.clear();
    text.resize(static_cast<size_t>(slices));
    errors.resize(static_cast<size_t>(slices));
    auto work = [this, n, slices, position, &format](int s) {
      // Each slice appends to a string object on its own thread's stack:
      // the slices' string objects lie side by side in `text`, two to a
      // cache line, and every append writes the object's size, so appending
      // to them in place made the threads fight over those lines.
      std::string out = std::move(text[static_cast<size_t>(s)]);
      try {
        const int64_t from = n * s / slices, to = n * (s + 1) / slices;
        Entity e;
        for (int64_t k = from; k < to; ++k) {
          batch->entity(k, e);
          format.append(out, e, position + k == 0, s);
        }
      } catch (...) {
        errors[static_cast<size_t>(s)] = std::current_exception();
      }
      text[static_cast<size_t>(s)] = std::move(out);
    };
    if (slices == 1) {
      work(0);
      return;
    }
    for (int s = 0; s < slices; ++s) threads.emplace_back(work, s);
  }

  // Waits for the threads, then writes the text in order. Returns the
  // buffers for the next batch.
  std::vector<std::string> finish() {
    for (auto& t : threads) t.join();
    for (const auto& e : errors) {
      if (e) std::rethrow_exception(e);
    }
    for (const std::string& t : text) std::fwrite(t.data(), 1, t.size(), stdout);
    return std::move(text);
  }
};

// The fields of the table as plain text and GeoJSON name them.
void describeFields(const Properties& p, std::vector<std::string>& names,
                    std::vector<GeoField>& geoFields) {
  names = p.attributeNames;
  const std::vector<std::string> unique = uniqueFieldNames(p.attributeNames);
  for (size_t j = 0; j < p.attributeInfo.size() && j < p.attributeTypes.size(); ++j) {
    geoFields.push_back(
        {unique[j], static_cast<int>(p.attributeTypes[j]), p.attributeInfo[j].precision});
  }
}

// The indexes at positions [start, end) of what is dumped: of the list
// when one was given, else of the file itself.
std::vector<int32_t> batchAt(const std::optional<IndexList>& wanted, int64_t start, int64_t end) {
  if (wanted) return wanted->slice(start, end - start);
  std::vector<int32_t> batch;
  batch.reserve(static_cast<size_t>(end - start));
  for (int64_t k = start; k < end; ++k) batch.push_back(static_cast<int32_t>(k));
  return batch;
}

// A lone attribute table: its records (all, or those of --index), shown as
// `dump` shows the attribute records of entities: plain "Record k:" and a
// line per field; --json {"file": ..., "records": [...]}, each record an
// object of the attribute structure's tags; --geojson Features without
// geometry.
int dumpTable(ShapeFile& file, const DumpOptions& opt, const std::optional<IndexList>& wanted,
              bool damaged) {
  const Properties p = file.properties(PropertyRequest{false, false, false});
  const int64_t n = p.nRecords;
  if (wanted) {
    if (const auto bad = wanted->firstOutside(n)) {
      std::cerr << "vyr-shape: --index " << *bad << " is out of range (the table has " << n
                << " records)\n";
      return kExitFailure;
    }
  }
  std::vector<std::string> fieldNames;
  std::vector<GeoField> geoFields;
  describeFields(p, fieldNames, geoFields);
  FeatureWriter writer(opt.file, nullptr);  // no coordinates to transform

  const int64_t total = wanted ? wanted->size() : n;
  std::string out;
  if (opt.geojson) {
    out = "{\"type\":\"FeatureCollection\",\"features\":[";
  } else if (opt.json) {
    out = "{\"file\": ";
    appendJsonString(out, file.decoder().toUtf8(opt.file));
    out += ", \"records\": [";
  }
  for (int64_t start = 0; start < total; start += kBatch) {
    const int64_t end = std::min<int64_t>(total, start + kBatch);
    const std::vector<int32_t> batch = batchAt(wanted, start, end);
    // A table without fields has records without values.
    const std::vector<AttrRecord> records =
        p.nAttributes > 0 ? file.records(batch) : std::vector<AttrRecord>(batch.size());
    for (size_t i = 0; i < records.size(); ++i) {
      const bool first = start == 0 && i == 0;
      if (opt.geojson) {
        Entity e;
        e.ishape = batch[i];
        e.attributes = records[i];
        out += first ? "\n" : ",\n";
        appendGeoJsonFeature(out, e, geoFields, writer);
      } else if (opt.json) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        for (const auto& [tag, value] : records[i]) {
          if (const auto* v = std::get_if<int64_t>(&value)) {
            j[tag] = *v;
          } else if (const auto* d = std::get_if<double>(&value)) {
            j[tag] = jsonNumber(*d);
          } else {
            j[tag] = std::get<std::string>(value);
          }
        }
        out += first ? "\n" : ",\n";
        out += j.dump();
      } else {
        out += "Record " + std::to_string(batch[i]) + ":\n";
        for (size_t f = 0; f < records[i].size(); ++f) {
          const auto& [tag, value] = records[i][f];
          out +=
              "  " + (f < fieldNames.size() ? fieldNames[f] : tag) + " = " + attrText(value) + "\n";
        }
      }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
    if (outputFailed()) return kExitFailure;
  }
  if (opt.json || opt.geojson) std::fputs(total == 0 ? "]}\n" : "\n]}\n", stdout);
  std::fflush(stdout);
  outputFailed();  // keeps the reason of a failed write for the report
  return damaged ? kExitFailure : kExitOk;
}

int runDump(const DumpOptions& opt) {
  applyThreads(opt.threads);
  std::optional<IndexList> wanted;
  if (!opt.index.empty()) wanted = IndexList::parse(opt.index);  // before opening anything
  std::optional<CodePage> encoding;
  if (const int status = parseEncoding(opt.encoding, encoding); status != kExitOk) return status;

  ShapeFile file(opt.file, encoding);
  // GeoJSON coordinates are WGS 84 longitude/latitude: those of a file in
  // another coordinate system are transformed, unless --keep-crs keeps them
  // and says which system they are in.
  CoordinateSystem crs;
  const CoordinateSystem* transformFrom = nullptr;
  if (opt.geojson) {
    crs = CoordinateSystem::forShapefile(opt.file);
    if (crs.stated() && !crs.understood()) {
      const std::string where = file.decoder().toUtf8(crs.file());
      if (!opt.keepCrs) {
        std::cerr << "vyr-shape: cannot read the coordinate system in " << where << ": "
                  << crs.error() << " (--keep-crs writes the file's own coordinates)\n";
        return kExitFailure;
      }
      std::cerr << "vyr-shape: warning: cannot read the coordinate system in " << where << ": "
                << crs.error() << "; the coordinates are written as they are\n";
    }
    if (crs.understood() && !crs.isWgs84() && !opt.keepCrs) transformFrom = &crs;
  }
  if (const auto problem = file.attributeTableProblem()) {
    std::cerr << "vyr-shape: warning: cannot read " << *problem << "\n";
    // The attribute records asked for (GeoJSON's properties are the
    // records too) cannot be had: nothing is printed.
    if (opt.attributes || opt.geojson) return kExitFailure;
  }
  // Parts that say more than their headers: the dump shows what the headers
  // say, and the status says that it is not all.
  const bool damaged = warnOfDamage(file);
  if (file.tableOnly()) return dumpTable(file, opt, wanted, damaged);
  const int64_t n = file.entityCount();
  if (wanted) {
    if (const auto bad = wanted->firstOutside(n)) {
      std::cerr << "vyr-shape: --index " << *bad << " is out of range (the file has " << n
                << " entities)\n";
      return kExitFailure;
    }
  }
  const bool attributes = opt.attributes || opt.geojson;
  std::vector<std::string> fieldNames;
  std::vector<GeoField> geoFields;
  if ((opt.attributes && !opt.json) || opt.geojson) {
    PropertyRequest none{false, false, false};
    const Properties p = file.properties(none);
    describeFields(p, fieldNames, geoFields);
    if (opt.geojson && p.entityType == 31) {
      std::cerr << "vyr-shape: multipatch entities are written as MultiPolygons of their "
                   "triangles and rings\n";
    }
  }

  const int64_t total = wanted ? wanted->size() : n;
  Progress progress(total, total >= kProgressThreshold && isatty(STDERR_FILENO));
  const int slices = formatThreads(opt.threads);
  const EntityFormat format(opt, std::move(fieldNames), std::move(geoFields), slices,
                            transformFrom);

  if (opt.geojson) {
    std::string head = "{\"type\":\"FeatureCollection\",";
    if (opt.keepCrs && crs.understood()) head += "\"crs\":" + crs.geoJsonMember() + ",";
    head += "\"features\":[";
    std::fwrite(head.data(), 1, head.size(), stdout);
  } else if (opt.json) {
    std::string head = "{\"file\": ";
    appendJsonString(head, file.decoder().toUtf8(opt.file));
    head += ", \"entities\": [";
    std::fwrite(head.data(), 1, head.size(), stdout);
  }
  // Batch k is formatted while batch k + 1 is read.
  std::unique_ptr<FormattedBatch> pending;
  std::vector<std::string> buffers;
  int64_t pendingEnd = 0;
  for (int64_t start = 0; start < total; start += kBatch) {
    const int64_t end = std::min<int64_t>(total, start + kBatch);
    const std::vector<int32_t> batch = batchAt(wanted, start, end);
    auto entities = file.entityBatch(batch, attributes);
    std::unique_ptr<FormattedBatch> done = std::move(pending);
    if (done) buffers = done->finish();
    // Output that cannot be written ends the dump (main says why).
    if (outputFailed()) return kExitFailure;
    pending = std::make_unique<FormattedBatch>(std::move(entities), start, slices, format,
                                               std::move(buffers));
    // The written batch's heap variables are freed here, on the thread that
    // drives the runtime, while the workers already format the next batch.
    if (done) {
      done.reset();
      progress.update(pendingEnd);
    }
    pendingEnd = end;
  }
  if (pending) {
    pending->finish();
    pending.reset();
    progress.update(pendingEnd);
  }
  if (opt.json || opt.geojson) std::fputs(total == 0 ? "]}\n" : "\n]}\n", stdout);
  std::fflush(stdout);
  outputFailed();  // keeps the reason of a failed write for the report
  if (const int64_t lost = format.untransformed(); lost > 0) {
    std::cerr << "vyr-shape: warning: " << lost << " entities have coordinates that PROJ cannot "
              << "transform from " << crs.name() << " to WGS 84; their geometry is null\n";
  }
  return damaged ? kExitFailure : kExitOk;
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
  auto* json =
      sub->add_flag("--json", opt->json,
                    "JSON: {\"file\": ..., \"entities\": [...]} with the entity structure's tags");
  auto* geojson =
      sub->add_flag("--geojson", opt->geojson,
                    "An RFC 7946 FeatureCollection: properties named by the .dbf fields, "
                    "geometry by shape type (M dropped), coordinates transformed from the "
                    ".prj's coordinate system to WGS 84 longitude/latitude")
          ->excludes(json);
  sub->add_flag("--keep-crs", opt->keepCrs,
                "With --geojson: keep the file's own coordinates and name their coordinate "
                "system in a \"crs\" member, as GeoJSON before RFC 7946 did")
      ->needs(geojson);
  addEncodingOption(sub, opt->encoding);
  addThreadsOption(sub, opt->threads);
  sub->final_callback([opt, &ctx] { ctx.run = [opt] { return runDump(*opt); }; });
}

}  // namespace vyrshape
