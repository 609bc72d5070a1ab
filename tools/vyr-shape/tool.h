// tool.h -- what the subcommands of vyr-shape share: registration, the common
// options, number and shape-type formatting.
//
// Each subcommand lives in its own source file and registers itself with
// register<Name>(app, context): it adds its CLI11 subcommand and, when that
// subcommand is chosen, stores the work to do in context.run. main() parses
// the command line, then runs context.run, turning a message the module
// raises into standard error and exit status 2.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "text_encoding.h"

namespace vyrshape {

// Exit statuses of the tool, the same for every subcommand.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,  // unusable input: a file that does not open, an index outside the file
  kExitRaised = 2,   // the module raised a message
  kExitUsage = 64,   // the command line is wrong (EX_USAGE): unknown subcommand or
                     // option, a missing or malformed argument
};

struct ToolContext {
  std::function<int()> run;  // the chosen subcommand's work
};

// Flushes and closes standard output at the end of a run whose status is
// `status`, and returns the status to exit with: a success becomes
// kExitFailure when the output did not all arrive. A reader that went away
// (a broken pipe) is told nothing; any other failure is said on standard
// error ("vyr-shape: cannot write the output: No space left on device").
int finishOutput(int status);

// Whether writing standard output has failed so far (a long dump stops
// early then). Called right after a write, it also keeps the reason for
// finishOutput.
bool outputFailed();

void registerInfo(CLI::App& app, ToolContext& ctx);
void registerDump(CLI::App& app, ToolContext& ctx);
void registerCopy(CLI::App& app, ToolContext& ctx);

// Adds --threads N to a subcommand; applyThreads sets VYR_SHAPE_NUM_THREADS
// for the rest of the run (before the file is opened, which is when the module
// decides whether a file gets per-thread handles). 0 leaves it alone.
void addThreadsOption(CLI::App* sub, int& threads);
void applyThreads(int threads);

// Adds --encoding NAME to a subcommand: the code page of the file's text,
// which overrides what the file states. parseEncoding turns a given name
// into `page` (nothing when `name` is empty); an unknown name is said on
// standard error and gives kExitUsage.
void addEncodingOption(CLI::App* sub, std::string& name, const std::string& description = "");
int parseEncoding(const std::string& name, std::optional<CodePage>& page);

// A one-line progress bar on standard error, shown only when `enabled`
// (callers pass whether standard error is a terminal and the work is long
// enough to need one). The line is cleared by clear() or the destructor.
class Progress {
 public:
  Progress(int64_t total, bool enabled) : total_(total), enabled_(enabled) {}
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void update(int64_t done);
  void clear();

 private:
  int64_t total_;
  bool enabled_;
  bool shown_ = false;
};

// An index list from the command line: single indexes and inclusive ranges
// ("3", "0,4,7", "10-20", mixable), kept in order and as ranges, so that a
// long range costs nothing until a batch of it is read. Indexes may repeat.
class IndexList {
 public:
  // Throws std::invalid_argument with a message naming the bad item.
  static IndexList parse(const std::string& text);
  int64_t size() const { return total_; }
  // The first index outside [0, n), if there is one.
  std::optional<int64_t> firstOutside(int64_t n) const;
  // The indexes at positions [from, from + count) of the list.
  std::vector<int32_t> slice(int64_t from, int64_t count) const;

 private:
  struct Range {
    int64_t lo, hi;  // inclusive
    int64_t start;   // position of lo in the whole list
  };
  std::vector<Range> ranges_;
  int64_t total_ = 0;
};

// Shortest text that reads back to the same double; "nan", "inf", "-inf" for
// the non-finite values (JSON output uses null for those instead).
std::string formatNumber(double v);

// A double as JSON: null when not finite.
nlohmann::ordered_json jsonNumber(double v);

// "Polygon Z" for 15, "Null" for 0, "Unknown (n)" for codes outside the format.
std::string shapeTypeName(int code);

}  // namespace vyrshape
