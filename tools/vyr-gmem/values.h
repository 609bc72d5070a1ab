// values.h -- what `vyr-gmem write` makes of its command line: a type, the
// values in exactly that type's range, dimensions, and the variable itself.
// Every refusal is a ToolError naming the value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MemVar.h"

namespace vyrgmem {

// A type name without VYR_TYP_ in any case ("long", "DOUBLE") or its code.
int ParseType(const std::string& text);
// Without --type: integers become long (long64 when one needs 64 bits),
// other numbers double, anything else string.
int InferType(const std::vector<std::string>& values);
// "D1,D2,...", each positive; empty text: no dimensions.
std::vector<std::int64_t> ParseDims(const std::string& text);

// The variable a write stores, with everything it points to.
struct BuiltVariable {
  VYR_VARIABLE var{};
  GMemArrayDesc desc{};
  std::vector<unsigned char> data;
  std::vector<std::string> texts;
  std::vector<VYR_STRING_DESC> strings;
};
// Several values (or dims) make an array, one value a scalar.
void Build(BuiltVariable& b, int type, const std::vector<std::string>& values,
           const std::vector<std::int64_t>& dims);

}  // namespace vyrgmem
