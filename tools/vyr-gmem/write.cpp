// write.cpp -- `vyr-gmem write NAME VALUE...`: stores a variable, creating
// the segment when it is not there.
#include <iostream>
#include <memory>

#include "tool.h"
#include "values.h"

namespace vyrgmem {
namespace {

struct WriteOptions {
  std::string name;
  std::uint64_t size = 0;
  std::string type;
  std::string dims;
  std::vector<std::string> values;
  bool hidden = false, lockProtect = false, resize = false;
};

int Write(const WriteOptions& o, const std::string& clientDir) {
  const int type = o.type.empty() ? InferType(o.values) : ParseType(o.type);
  BuiltVariable b;
  Build(b, type, o.values, ParseDims(o.dims));
  // A string scalar takes its text and a NUL; other scalars live in the header.
  const std::uint64_t needed = vyr::named::DataBytesNeeded(b.var);
  if (o.size && o.size < needed)
    throw ToolError("--size " + std::to_string(o.size) + " is too small: the value needs " +
                    std::to_string(needed) + " data bytes.");
  vyr::named::WriteRequest request;
  request.name = o.name;
  request.variable = &b.var;
  request.size = o.size;
  request.resize = o.resize;
  request.hidden = o.hidden;
  request.lockProtect = o.lockProtect;
  request.clientDir = clientDir;
  const vyr::named::WriteResult result = vyr::named::WriteNamed(request, ToolPhrases());
  if (result.recreated)
    std::cerr << "vyr-gmem: re-created '" << o.name << "' with " << result.size
              << " data bytes; processes that still map the old segment keep seeing the old one.\n";
  return kExitOk;
}

}  // namespace

void registerWrite(CLI::App& app, ToolContext& ctx) {
  auto o = std::make_shared<WriteOptions>();
  auto* write = app.add_subcommand("write", "Store a variable in a segment (created if needed)");
  write->add_option("NAME", o->name,
                    "Segment name (ASCII letter case is ignored; other bytes compare exactly)")
      ->required();
  write->add_option("--size", o->size,
                    "Data bytes of a new segment (default: what the value needs, at least 4096); "
                    "an existing segment keeps its size");
  write->add_flag("--resize", o->resize,
                  "Re-create an existing segment that is too small for the value, sized as a new "
                  "one (processes that still map the old segment keep seeing it)");
  write->add_option("--type", o->type,
                    "Type name without VYR_TYP_ in any case (long, double, string, ...) or its code; "
                    "default: long or long64 for integers, double for other numbers, else string. "
                    "Each type takes exactly its range; float and double also take inf, -inf and "
                    "nan. struct, ptr and objref cannot be written");
  write->add_option("--dims", o->dims, "Array dimensions D1,D2,... (first varies fastest)");
  write->add_flag("--hidden", o->hidden, "Keep a new segment out of the plain listing");
  write->add_flag("--lock-protect", o->lockProtect, "Record a lock name in a new segment");
  write->add_option("VALUE", o->values,
                    "Values; several make an array. Complex values are written RE,IM; put -- "
                    "before values such as -inf that look like options");
  write->callback([&ctx, o] { ctx.run = [&ctx, o] { return Write(*o, ctx.clientDir); }; });
}

}  // namespace vyrgmem
