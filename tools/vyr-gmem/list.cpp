// list.cpp -- `vyr-gmem list`: every segment of this machine, one line (or
// one JSON object) each.
#include "print.h"
#include "tool.h"

namespace vyrgmem {

int List(const ListOptions& o) {
  WriteOut(FormatListing(vyr::named::ListRows(o.detail), o.detail, o.json));
  return kExitOk;
}

}  // namespace vyrgmem
