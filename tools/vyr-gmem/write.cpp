// write.cpp -- `vyr-gmem write NAME VALUE...`: stores a variable, creating
// the segment when it is not there.
#include <iostream>

#include "tool.h"
#include "values.h"

namespace vyrgmem {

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

}  // namespace vyrgmem
