// vyr-shape: reads shapefiles through the host runtime and the vyr_shape
// module from the command line. Subcommands are registered below; each lives
// in its own source file. The exit status follows one table for every
// subcommand (tool.h), which the help text lists.
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "shape_file.h"
#include "tool.h"

namespace {

using namespace vyrshape;

constexpr const char* kDescription =
    "Reads ESRI shapefiles through the vyr_shape module. On a terminal, dump and\n"
    "copy of many entities show their progress on standard error.";

constexpr const char* kFooter =
    "Exit status:\n"
    "  0    success\n"
    "  1    unusable input: a file that does not open or cannot be read, an index\n"
    "       outside the file, parts that hold what their headers do not say; or\n"
    "       output that could not all be written\n"
    "  2    the module raised an error (its message on standard error)\n"
    "  64   usage error: unknown subcommand or option, missing or malformed argument\n"
    "\n"
    "Environment:\n"
    "  VYR_SHAPE_MODULE    path of vyr_shape.so to load (default: the installed\n"
    "                      module, lib/<multiarch>/vyr/ beside bin/, else the build\n"
    "                      tree's lib/)\n"
    "  VYR_SHAPE_NUM_THREADS\n"
    "                      worker threads of a parallel read, and of dump's\n"
    "                      formatting (default: the hardware thread count; --threads\n"
    "                      sets it)\n"
    "  VYR_SHAPE_ENTITY_THRESHOLD\n"
    "                      files with more entities than this are read in parallel\n"
    "                      (default 10000)\n"
    "  VYR_HOST_UNWIND     how the host runtime leaves a routine that raises: jump\n"
    "                      (the default, as the interpreter does) or exception\n";

// The tool's own options (flags only) come before the subcommand, and the
// first word that is not an option must name a subcommand. Returns the
// message for the first word that breaks that rule, if one does.
std::optional<std::string> badLeadingWord(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.starts_with("-")) {
      if (app.get_option_no_throw(arg.substr(0, arg.find('='))) == nullptr) {
        return "unknown option '" + arg + "'";
      }
      continue;
    }
    std::string known;
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->check_name(arg)) return std::nullopt;
      known += (known.empty() ? "" : ", ") + sub->get_name();
    }
    return "unknown subcommand '" + arg + "' (the subcommands are " + known + ")";
  }
  return std::nullopt;
}

int run(int argc, char** argv) {
  CLI::App app{kDescription, "vyr-shape"};
  app.footer(kFooter);
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");
  app.set_version_flag("--version", std::string("vyr-shape ") + VYR_VERSION,
                       "Print the version and exit");
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("vyr-shape: ") + e.what() + "\nRun with --help for more information.\n";
  });

  ToolContext ctx;
  registerInfo(app, ctx);
  registerDump(app, ctx);
  registerCopy(app, ctx);
  // Every subcommand's --index takes the same list syntax: a list that does
  // not read is a usage error, found while the command line is parsed.
  for (CLI::App* sub : app.get_subcommands({})) {
    if (CLI::Option* index = sub->get_option_no_throw("--index")) {
      index->check([](const std::string& text) {
        try {
          IndexList::parse(text);
          return std::string();
        } catch (const std::invalid_argument& e) {
          // CLI11 names the option itself.
          std::string why = e.what();
          if (why.starts_with("--index: ")) why.erase(0, 9);
          return why;
        }
      });
    }
  }

  if (const auto problem = badLeadingWord(app, argc, argv)) {
    std::cerr << "vyr-shape: " << *problem << "\nRun with --help for more information.\n";
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests print on standard output and succeed; every
    // other parse error is a usage error, said on standard error.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  if (!ctx.run) return kExitUsage;
  try {
    return ctx.run();
  } catch (const vyrhost::Raised& e) {
    std::fflush(stdout);
    // The module prints nothing itself; Shapelib's message, when it gave
    // one, says what lies behind the raised one.
    const std::string shapelib = shapelibMessage();
    std::cerr << "vyr-shape: " << e.text;
    if (!shapelib.empty()) std::cerr << " (Shapelib: " << shapelib << ")";
    std::cerr << "\n";
    return kExitRaised;
  } catch (const OpenError& e) {
    std::fflush(stdout);
    std::cerr << "vyr-shape: " << e.what() << "\n";
    return kExitFailure;
  } catch (const vyrhost::LoadError& e) {
    std::cerr << "vyr-shape: cannot load the shapefile module: " << e.what() << "\n";
    return kExitFailure;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::cerr << "vyr-shape: " << e.what() << "\n";
    return kExitFailure;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever the run ends with, what it printed must have arrived.
  return vyrshape::finishOutput(run(argc, argv));
}
