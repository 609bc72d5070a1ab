// output.cpp -- vyr-gmem's standard output, checked (see tool.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "tool.h"

namespace vyrgmem {
namespace {

// The first failure to write standard output (errno), 0 while none.
int outputError = 0;

}  // namespace

vyr::named::Phrases ToolPhrases() { return {"destroy --force", "--resize"}; }

void WriteOut(std::string_view text) {
  if (text.empty() || outputError != 0) return;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    outputError = errno ? errno : EIO;
}

// Whether everything arrived decides the exit status. A reader that went
// away (a closed pipe, with SIGPIPE ignored; by default the signal ends the
// tool first) is no news for anyone: the tool then ends quietly, with
// status 1 since the output is incomplete.
int FinishOutput(int status) {
  if (std::fflush(stdout) != 0 && outputError == 0) outputError = errno;
  if (std::fclose(stdout) != 0 && outputError == 0) outputError = errno;
  if (outputError == 0) return status;
  if (outputError != EPIPE)
    std::cerr << "vyr-gmem: cannot write standard output: " << std::strerror(outputError) << "\n";
  return kExitFailure;
}

}  // namespace vyrgmem
