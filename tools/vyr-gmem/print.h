// print.h -- what vyr-gmem prints: a variable as `read` prints it (one
// element a line, or one JSON object {"status", "type", "type_name", "dims",
// "value"}), and the listing as `list` prints it (a table, or a JSON array).
// The only units that know the JSON library.
#pragma once

#include <string>
#include <vector>

#include "NamedSegment.h"
#include "vyr_gmem.h"

namespace vyrgmem {

// The whole output for the record, ending in a newline. JSON has no
// infinities or NaN: they are written as "inf", "-inf", "nan".
std::string FormatVariable(const VYR_VARIABLE& v, const VYR_GMEM_ERROR_STATE& state, bool json);

// The whole listing: columns NAME TYPE DIMS BYTES STATUS (with detail also
// USED MAPPED HIDDEN LOCK MARK) padded to their widest cell, "-" where a
// field does not apply; or a JSON array of objects, null there.
std::string FormatListing(const std::vector<vyr::named::Row>& rows, bool detail, bool json);

}  // namespace vyrgmem
