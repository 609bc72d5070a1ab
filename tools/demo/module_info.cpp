// vyr-module-info MODULE [STRUCT...] [--block NAME]
//
// Loads MODULE through the host runtime and prints the routines it
// registered, the named structures asked for (tags, offsets, types) and the
// messages of the message block. Exit status: 0 success, 1 the module does
// not load or a structure or block asked for is not defined (the rest is
// printed all the same), or the output could not all be written, 64 a usage
// error.
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vyr_runtime.hpp"

namespace {

const char* typeName(int type) {
  static const char* const names[] = {"UNDEF",   "BYTE",   "INT",    "LONG",     "FLOAT", "DOUBLE",
                                      "COMPLEX", "STRING", "STRUCT", "DCOMPLEX", "PTR",   "OBJREF",
                                      "UINT",    "ULONG",  "LONG64", "ULONG64"};
  return type >= 0 && type <= VYR_MAX_TYPE ? names[type] : "?";
}

constexpr int kExitOk = 0;
constexpr int kExitUnusable = 1;
constexpr int kExitUsage = 64;  // EX_USAGE

constexpr const char* kFooter =
    "Exit status:\n"
    "  0    success\n"
    "  1    the module does not load, or a structure or message block asked for\n"
    "       is not defined (everything else is printed all the same); or the\n"
    "       output could not all be written\n"
    "  64   usage error: unknown option, missing argument\n"
    "\n"
    "Environment:\n"
    "  VYR_HOST_UNWIND     how the host runtime leaves a routine that raises: jump\n"
    "                      (the default, as the interpreter does) or exception\n";

// Prints the structure `name`; false when the module defined none of that name.
bool printStruct(const vyrhost::Runtime& rt, const std::string& name) {
  VYR_StructDefPtr def = rt.findStruct(name);
  if (def == nullptr) {
    std::printf("structure %s: not defined\n", name.c_str());
    return false;
  }
  // The interpreter's record gives a module offsets and types only; the
  // runtime describes the rest.
  const vyrhost::StructInfo info = vyrhost::describeStruct(def);
  std::printf("structure %s (%lld bytes%s)\n", name.c_str(), static_cast<long long>(info.size),
              info.objectClass ? ", object class" : "");
  for (const vyrhost::TagInfo& tag : info.tags) {
    std::printf("  %-20s offset %3lld  %s", tag.name.c_str(), static_cast<long long>(tag.offset),
                typeName(tag.type));
    if (!tag.dims.empty()) {
      long long count = 1;
      for (int64_t d : tag.dims) count *= d;
      std::printf("[%lld]", count);
    }
    std::printf("\n");
  }
  return true;
}

// Flushes and closes standard output; turns a success into status 1 when
// what was printed did not all arrive, saying why unless the reader of a
// pipe went away.
int finishOutput(int status) {
  errno = 0;
  int error = std::fflush(stdout) == 0 ? 0 : errno;
  const bool failed = std::ferror(stdout) != 0 || error != 0;
  pollfd out{STDOUT_FILENO, 0, 0};
  const bool readerGone = failed && ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
  errno = 0;
  if (std::fclose(stdout) != 0 && error == 0) error = errno;
  if (!failed && error == 0) return status;
  if (!readerGone && error != EPIPE) {
    std::fprintf(stderr, "vyr-module-info: cannot write the output%s%s\n", error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
  }
  return status == kExitOk ? kExitUnusable : status;
}

int run(int argc, char** argv) {
  CLI::App app{
      "Loads an extension module through the host runtime and prints the routines it\n"
      "registered, the structures named and the messages of a message block.",
      "vyr-module-info"};
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("vyr-module-info ") + VYR_VERSION,
                       "Print the version and exit");
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("vyr-module-info: ") + e.what() +
           "\nRun with --help for more information.\n";
  });
  std::string module;
  std::vector<std::string> structs;
  std::string block;
  app.add_option("MODULE", module, "The module's shared library (e.g. vyr_shape.so)")->required();
  app.add_option("STRUCT", structs, "Structures to describe: tags, offsets and types");
  app.add_option("--block", block, "Message block whose messages to list (e.g. VYR_MBLK_SHAPE)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version print on standard output and succeed; every other
    // parse error is a usage error, said on standard error.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }

  auto& rt = vyrhost::Runtime::instance();
  try {
    rt.loadModule(module);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vyr-module-info: cannot load %s: %s\n", module.c_str(), e.what());
    return kExitUnusable;
  }
  int status = kExitOk;
  std::printf("module %s loaded\n\n", module.c_str());
  for (const auto& name : structs) {
    if (!printStruct(rt, name)) status = kExitUnusable;
    std::printf("\n");
  }
  std::printf("routines\n");
  for (const auto& r : rt.routines()) {
    std::printf("  %-9s %-28s args %d..%d%s\n", r.function ? "function" : "procedure",
                r.name.c_str(), r.argMin, r.argMax, r.keywords ? "  keywords" : "");
  }
  if (!block.empty()) {
    if (!rt.hasMessageBlock(block)) {
      std::printf("\nmessage block %s: not defined\n", block.c_str());
      return kExitUnusable;
    }
    std::printf("\nmessage block %s\n", block.c_str());
    int code = 0;
    for (const auto& [name, format] : rt.messages(block)) {
      std::printf("  %4d  %-26s %s\n", code--, name.c_str(), format.c_str());
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever the run ends with, what it printed must have arrived.
  return finishOutput(run(argc, argv));
}
