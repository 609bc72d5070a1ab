// tool.cpp -- shared options and formatting of vyr-shape.
#include "tool.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vyrshape {

void addThreadsOption(CLI::App* sub, int& threads) {
  sub->add_option("--threads", threads,
                  "Worker threads for reading large files (sets VYR_SHAPE_NUM_THREADS)")
      ->check(CLI::Range(1, 1024));
}

void applyThreads(int threads) {
  if (threads > 0) setenv("VYR_SHAPE_NUM_THREADS", std::to_string(threads).c_str(), 1);
}

std::string formatNumber(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

nlohmann::ordered_json jsonNumber(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

std::string shapeTypeName(int code) {
  switch (code) {
    case 0: return "Null";
    case 1: return "Point";
    case 3: return "Arc";
    case 5: return "Polygon";
    case 8: return "MultiPoint";
    case 11: return "Point Z";
    case 13: return "Arc Z";
    case 15: return "Polygon Z";
    case 18: return "MultiPoint Z";
    case 21: return "Point M";
    case 23: return "Arc M";
    case 25: return "Polygon M";
    case 28: return "MultiPoint M";
    case 31: return "MultiPatch";
    default: return "Unknown (" + std::to_string(code) + ")";
  }
}

}  // namespace vyrshape
