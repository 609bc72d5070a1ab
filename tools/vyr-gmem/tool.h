// tool.h -- what the subcommands of vyr-gmem share: registration, exit
// statuses, checked standard output, and the phrases its messages use.
//
// Each subcommand lives in its own source file and registers itself with
// register<Name>(app, context): it adds its CLI11 subcommand and, when that
// subcommand is chosen, stores the work to do in context.run. RunTool parses
// the command line, runs the work, turns failures into a message on standard
// error and an exit status, and checks that standard output was written.
//
// Segments are looked at, written, listed and removed through
// NamedSegment.h, which the Python module shares.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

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

struct ToolContext {
  std::function<int()> run;  // the chosen subcommand's work
  std::string clientDir;     // --client-dir
};

void registerWrite(CLI::App& app, ToolContext& ctx);
void registerRead(CLI::App& app, ToolContext& ctx);
void registerList(CLI::App& app, ToolContext& ctx);
void registerDestroy(CLI::App& app, ToolContext& ctx);

// How the tool's messages name its own options.
vyr::named::Phrases ToolPhrases();

// Standard output: everything the tool prints there goes through WriteOut,
// which notes the first failure.
void WriteOut(std::string_view text);

// Parses, runs and finishes: the whole life of the tool after the
// subcommands are registered.
int RunTool(CLI::App& app, ToolContext& ctx, int argc, char** argv);

}  // namespace vyrgmem
