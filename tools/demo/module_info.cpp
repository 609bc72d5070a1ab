// vyr-module-info MODULE [STRUCT...] [--block NAME]
//
// Loads MODULE through the host runtime and prints the routines it
// registered, the named structures asked for (tags, offsets, types) and the
// messages of the message block.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vyr_runtime.hpp"

namespace {

const char* typeName(int type) {
  static const char* const names[] = {"UNDEF",  "BYTE",  "INT",    "LONG",    "FLOAT",  "DOUBLE",
                                      "COMPLEX", "STRING", "STRUCT", "DCOMPLEX", "PTR",    "OBJREF",
                                      "UINT",   "ULONG", "LONG64", "ULONG64"};
  return type >= 0 && type <= VYR_MAX_TYPE ? names[type] : "?";
}

void printStruct(const vyrhost::Runtime& rt, const std::string& name) {
  VYR_StructDefPtr def = rt.findStruct(name);
  if (def == nullptr) {
    std::printf("structure %s: not defined\n", name.c_str());
    return;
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
  return status == 0 ? 1 : status;
}

int run(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: %s MODULE [STRUCT...] [--block NAME]\n", argv[0]);
    return argc < 2 ? 1 : 0;
  }
  std::vector<std::string> structs;
  std::string block;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc) {
      block = argv[++i];
    } else {
      structs.emplace_back(argv[i]);
    }
  }
  auto& rt = vyrhost::Runtime::instance();
  try {
    rt.loadModule(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], e.what());
    return 2;
  }
  std::printf("module %s loaded\n\n", argv[1]);
  for (const auto& name : structs) {
    printStruct(rt, name);
    std::printf("\n");
  }
  std::printf("routines\n");
  for (const auto& r : rt.routines()) {
    std::printf("  %-9s %-28s args %d..%d%s\n", r.function ? "function" : "procedure",
                r.name.c_str(), r.argMin, r.argMax, r.keywords ? "  keywords" : "");
  }
  if (!block.empty()) {
    std::printf("\nmessage block %s\n", block.c_str());
    int code = 0;
    for (const auto& [name, format] : rt.messages(block)) {
      std::printf("  %4d  %-26s %s\n", code--, name.c_str(), format.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever the run ends with, what it printed must have arrived.
  return finishOutput(run(argc, argv));
}
