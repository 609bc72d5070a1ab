// destroy.cpp -- `vyr-gmem destroy NAME`: removes a segment of this user
// (the rules for other files and other users' segments are DestroyNamed's).
#include "tool.h"

namespace vyrgmem {

int Destroy(const DestroyOptions& o) {
  vyr::named::DestroyNamed(o.name, o.force, ToolPhrases());
  return kExitOk;
}

}  // namespace vyrgmem
