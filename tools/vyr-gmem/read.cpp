// read.cpp -- `vyr-gmem read NAME`: prints the variable a segment holds,
// in this or any other process, without touching the segment.
#include <iostream>

#include "SegmentNames.h"
#include "print.h"
#include "tool.h"

namespace vyrgmem {
namespace {

// Formatting an in-place read takes time in which another process may
// write: the text counts only when the slot still holds what was read.
constexpr int kFormatAttempts = 5;

}  // namespace

int Read(const ReadOptions& o) {
  using namespace vyr::named;
  Look look = InspectSettled(ResolveObject(o.name), std::chrono::milliseconds(500));
  if (look.kind == LookKind::kAbsent)
    throw ToolError("Unknown global memory segment '" + o.name + "'.");
  if (look.kind == LookKind::kNoAccess)
    throw ToolError("Global memory segment '" + o.name + "' belongs to " + OwnerText(look.owner) +
                    " and cannot be read.");
  if (look.kind == LookKind::kBeingWritten)
    throw ToolError("Global memory segment '" + o.name +
                    "' is being written (another process has created it and not yet set it up).");
  if (look.kind != LookKind::kSegment)
    throw ToolError("'" + o.name + "' is not a global memory segment (" + look.why + ").");
  if (look.OtherUsers())
    std::cerr << "vyr-gmem: note: '" << o.name << "' belongs to " << OwnerText(look.owner) << ".\n";
  for (int attempt = 1;; ++attempt) {
    VYR_GMEM_ERROR_STATE state{};
    VYR_VARIABLE* record = ReadSettled(o.name, look, o.noCopy, nullptr, state);
    const std::string text = FormatVariable(*record, state, o.json);
    if (o.noCopy && !look.slot->StillCurrent()) {
      if (attempt < kFormatAttempts) continue;
      throw ToolError("Global memory segment '" + o.name +
                      "' kept changing while it was read (another process writes it all the "
                      "time); nothing was printed.");
    }
    WriteOut(text);
    if (state.status != 0) throw ToolError(look.slot->GetErrorText());
    return kExitOk;
  }
}

}  // namespace vyrgmem
