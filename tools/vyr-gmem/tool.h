// tool.h -- what the parts of vyr-gmem share: exit statuses, each
// subcommand's options and work, checked standard output, and the phrases
// its messages use.
//
// The command line (every subcommand's options and help, parsing, usage
// errors) is in cli.cpp; each subcommand's work in its own file (write.cpp,
// read.cpp, list.cpp, destroy.cpp); what they print is made in print.cpp.
// Segments are looked at, written, listed and removed through
// NamedSegment.h, which the Python module shares.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "NamedSegment.h"

namespace vyrgmem {

// Exit statuses, the same for every subcommand (listed in --help).
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,  // unusable input or a failed operation
  kExitUsage = 64,   // the command line itself is wrong
};

// A failure with its message for standard error (exit status 1).
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WriteOptions {
  std::string name;
  std::uint64_t size = 0;
  std::string type;
  std::string dims;
  std::vector<std::string> values;
  bool hidden = false, lockProtect = false, resize = false;
};
struct ReadOptions {
  std::string name;
  bool noCopy = false, json = false;
};
struct ListOptions {
  bool json = false, detail = false;
};
struct DestroyOptions {
  std::string name;
  bool force = false;
};

// The subcommands' work; each returns the exit status or throws.
int Write(const WriteOptions& o, const std::string& clientDir);
int Read(const ReadOptions& o);
int List(const ListOptions& o);
int Destroy(const DestroyOptions& o);

// Parses the command line and runs the chosen subcommand: the whole life of
// the tool, returning its exit status.
int RunCommandLine(int argc, char** argv);

// How the tool's messages name its own options.
vyr::named::Phrases ToolPhrases();

// Standard output: everything the tool prints there goes through WriteOut,
// which notes the first failure; FinishOutput flushes and closes it and
// gives the exit status, kExitFailure when the output did not all arrive.
void WriteOut(std::string_view text);
int FinishOutput(int status);

}  // namespace vyrgmem
