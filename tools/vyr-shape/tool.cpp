// tool.cpp -- shared options and formatting of vyr-shape.
#include "tool.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace vyrshape {

namespace {

// The error of the first failed write of standard output that
// outputFailed() saw, for the report at the end.
int firstOutputError = 0;

}  // namespace

bool outputFailed() {
  // Saved before the stream checks below, which could overwrite errno.
  const int error = errno;  // still the failed write's, right after it
  // std::cout writes through stdout (it is synchronised with stdio).
  const bool failed = std::ferror(stdout) != 0 || std::cout.fail();
  // The stream error state is sticky, so later calls also report failure, perhaps with an
  // unrelated errno; only the first nonzero reason is kept.
  if (failed && firstOutputError == 0) firstOutputError = error;
  return failed;
}

int finishOutput(int status) {
  // std::cout goes first because it feeds stdout, which fflush then pushes to the descriptor.
  std::cout.flush();
  errno = 0;
  // errno was zeroed so that a value read after a failure comes from this flush and not from
  // earlier work.
  int error = std::fflush(stdout) == 0 ? 0 : errno;
  const bool failed = outputFailed() || error != 0;
  // A pipe whose reader has gone reports an error condition on our end.
  pollfd out{STDOUT_FILENO, 0, 0};
  // Zero timeout, so this never blocks, and no events are requested because POLLERR is reported
  // regardless. It has to run before fclose, which closes the descriptor.
  const bool readerGone = failed && ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
  errno = 0;
  // Closing can fail even after a good flush, so its result counts too, but it doesn't replace an
  // earlier reason.
  if (std::fclose(stdout) != 0 && error == 0) error = errno;
  if (!failed && error == 0) return status;
  // An earlier write may have failed while the final flush succeeded; the reason is then the one
  // outputFailed stored.
  if (error == 0) error = firstOutputError;
  if (!readerGone && error != EPIPE) {
    std::cerr << "vyr-shape: cannot write the output"
              << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
  }
  // Reached for a vanished reader as well: only the message is skipped. A status that was already
  // a failure is kept, so kExitRaised stays 2.
  return status == kExitOk ? kExitFailure : status;
}

void addThreadsOption(CLI::App* sub, int& threads) {
  sub->add_option("--threads", threads,
                  "Worker threads for reading large files (sets VYR_SHAPE_NUM_THREADS)")
      ->check(CLI::Range(1, 1024));
}

void applyThreads(int threads) {
  // The final 1 replaces a value already in the environment; without a positive count, that value
  // stands.
  if (threads > 0) setenv("VYR_SHAPE_NUM_THREADS", std::to_string(threads).c_str(), 1);
}

void addEncodingOption(CLI::App* sub, std::string& name, const std::string& description) {
  sub->add_option("--encoding", name,
                  description.empty()
                      ? "Code page of the file's text (CP437, 850, ISO-8859-15, UTF-8, LDID/1, "
                        "...), for a file that states none or the wrong one; overrides its .cpg "
                        "and the language driver id of its .dbf"
                      : description);
}

int parseEncoding(const std::string& name, std::optional<CodePage>& page) {
  // Reset first, so an empty or unknown name leaves no page from before.
  page.reset();
  if (name.empty()) return kExitOk;
  try {
    page = codePageFromOption(name);
  } catch (const std::invalid_argument& e) {
    std::cerr << "vyr-shape: " << e.what() << "\n";
    return kExitUsage;
  }
  return kExitOk;
}

void Progress::update(int64_t done) {
  // Also guards the divisions by total_ below.
  if (!enabled_ || total_ <= 0) return;
  const int width = 40;
  // With 250 of 1000 done, filled is 10: the precision prints 10 hashes and the field width pads
  // 30 blanks.
  const int filled = static_cast<int>(width * done / total_);
  std::fprintf(stderr, "\r[%.*s%*s] %3d%% %lld/%lld", filled,
               "########################################", width - filled, "",
               static_cast<int>(100 * done / total_), static_cast<long long>(done),
               static_cast<long long>(total_));
  std::fflush(stderr);
  shown_ = true;
}

void Progress::clear() {
  // Skipped when nothing is drawn, so the destructor adds no output after an explicit clear().
  if (shown_) std::fprintf(stderr, "\r%60s\r", "");
  shown_ = false;
}

IndexList IndexList::parse(const std::string& text) {
  IndexList list;
  auto number = [&](std::string_view s) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole item must be consumed: "12x" and "10 " fail here, as does a value beyond 64 bits.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
      throw std::invalid_argument("--index: '" + std::string(s) + "' is not a number");
    }
    return v;
  };
  size_t pos = 0;
  // The <= allows one more pass after a trailing comma, so "3," and an empty text are rejected as
  // having an empty item.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    pos = comma + 1;
    // For an all-blank item the search gives npos and everything is erased; the next line then
    // handles an empty string harmlessly.
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item.empty()) throw std::invalid_argument("--index: empty item in '" + text + "'");
    const auto dash = item.find('-', 1);  // a leading '-' is a sign
    int64_t lo, hi;
    if (dash == std::string::npos) {
      lo = hi = number(item);
    } else {
      lo = number(std::string_view(item).substr(0, dash));
      hi = number(std::string_view(item).substr(dash + 1));
      if (hi < lo) throw std::invalid_argument("--index: empty range '" + item + "'");
    }
    if (hi - lo >= INT64_MAX - list.total_) {
      throw std::invalid_argument("--index: range too large '" + item + "'");
    }
    // For "10-20,3" the starts are 0 and 11, and total_ ends at 12. Starts therefore rise
    // strictly, which the binary search in slice() relies on.
    list.ranges_.push_back({lo, hi, list.total_});
    list.total_ += hi - lo + 1;
  }
  return list;
}

// Goes by list order, not by value: with n = 10, "30,20" gives 30. With n = 15, "10-20" gives 15.
std::optional<int64_t> IndexList::firstOutside(int64_t n) const {
  for (const Range& r : ranges_) {
    if (r.lo < 0) return r.lo;
    if (r.lo >= n) return r.lo;
    if (r.hi >= n) return n;  // the first index of the range past the end
  }
  return std::nullopt;
}

std::vector<int32_t> IndexList::slice(int64_t from, int64_t count) const {
  std::vector<int32_t> out;
  // The clamp to 0 matters when `from` is past the end, as a negative size would become a huge
  // size_t.
  out.reserve(static_cast<size_t>(std::max<int64_t>(0, std::min(count, total_ - from))));
  // The range holding position `from`: the last one starting at or before it.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), from,
                             [](int64_t p, const Range& r) { return p < r.start; });
  // Taken for an empty list or a negative `from`.
  if (it == ranges_.begin()) return out;
  --it;
  int64_t p = from;
  for (; it != ranges_.end() && static_cast<int64_t>(out.size()) < count; ++it) {
    // For "10-20,3", slice(9, 3) starts at 10 + 9 = 19, takes 19 and 20, then enters the next
    // range with p equal to its start and takes 3.
    for (int64_t v = it->lo + (p - it->start);
         v <= it->hi && static_cast<int64_t>(out.size()) < count; ++v, ++p) {
      out.push_back(static_cast<int32_t>(v));
    }
  }
  return out;
}

std::string formatNumber(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return std::to_string(v);
  // to_chars writes no terminating null, so `end` bounds the text.
  return std::string(buf, end);
}

nlohmann::ordered_json jsonNumber(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// Codes follow a pattern: the base code plus 10 is the Z form and plus 20 the M form, as in 5, 15
// and 25; 31 stands alone.
std::string shapeTypeName(int code) {
  switch (code) {
    case 0:
      return "Null";
    case 1:
      return "Point";
    case 3:
      return "Arc";
    case 5:
      return "Polygon";
    case 8:
      return "MultiPoint";
    case 11:
      return "Point Z";
    case 13:
      return "Arc Z";
    case 15:
      return "Polygon Z";
    case 18:
      return "MultiPoint Z";
    case 21:
      return "Point M";
    case 23:
      return "Arc M";
    case 25:
      return "Polygon M";
    case 28:
      return "MultiPoint M";
    case 31:
      return "MultiPatch";
    default:
      return "Unknown (" + std::to_string(code) + ")";
  }
}

}  // namespace vyrshape
