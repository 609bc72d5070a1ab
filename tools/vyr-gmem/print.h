// print.h -- a variable as `vyr-gmem read` prints it: one element a line,
// or one JSON object {"status", "type", "type_name", "dims", "value"}.
#pragma once

#include <string>

#include "vyr_gmem.h"

namespace vyrgmem {

// The whole output for the record, ending in a newline. JSON has no
// infinities or NaN: they are written as "inf", "-inf", "nan".
std::string FormatVariable(const VYR_VARIABLE& v, const VYR_GMEM_ERROR_STATE& state, bool json);

}  // namespace vyrgmem
