// tool.cpp -- running vyr-gmem: parsing, exit statuses, checked output.
#include "tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

namespace vyrgmem {
namespace {

// The first failure to write standard output (errno), 0 while none.
int outputError = 0;

// Flushes and closes standard output; whether everything arrived decides
// the exit status. A reader that went away (a closed pipe, with SIGPIPE
// ignored; by default the signal ends the tool first) is no news for anyone:
// the tool then ends quietly, with status 1 since the output is incomplete.
int FinishOutput(int status) {
  if (std::fflush(stdout) != 0 && outputError == 0) outputError = errno;
  if (std::fclose(stdout) != 0 && outputError == 0) outputError = errno;
  if (outputError == 0) return status;
  if (outputError != EPIPE)
    std::cerr << "vyr-gmem: cannot write standard output: " << std::strerror(outputError) << "\n";
  return kExitFailure;
}

// The first word on the command line that is neither an option nor an
// option's value: what the user meant as the subcommand.
std::string FirstWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--client-dir") {
      ++i;
      continue;
    }
    if (arg.empty() || arg[0] != '-') return arg;
  }
  return {};
}

}  // namespace

vyr::named::Phrases ToolPhrases() { return {"destroy --force", "--resize"}; }

void WriteOut(std::string_view text) {
  if (text.empty() || outputError != 0) return;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) outputError = errno ? errno : EIO;
}

int RunTool(CLI::App& app, ToolContext& ctx, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version go to standard output and are output like any other.
    std::ostringstream out, err;
    const int code = app.exit(e, out, err);
    WriteOut(out.str());
    if (code == 0) return FinishOutput(kExitOk);
    const std::string word = FirstWord(argc, argv);
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == word;
    if (app.get_subcommands().empty() && !word.empty() && !known) {
      std::cerr << "vyr-gmem: unknown subcommand '" << word
                << "' (the subcommands are write, read, list and destroy)\n"
                << "Run with --help for more information.\n";
    } else {
      std::cerr << "vyr-gmem: " << err.str();
    }
    return FinishOutput(kExitUsage);
  }
  if (!ctx.run) return FinishOutput(kExitUsage);
  int status = kExitFailure;
  try {
    status = ctx.run();
  } catch (const vyr::named::NamedError& e) {
    std::cerr << "vyr-gmem: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "vyr-gmem: " << e.what() << "\n";
  }
  return FinishOutput(status);
}

}  // namespace vyrgmem
