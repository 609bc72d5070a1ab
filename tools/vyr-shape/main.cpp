// vyr-shape: reads shapefiles through the host runtime and the vyr_shape
// module from the command line. Subcommands are registered below; each lives
// in its own source file.
#include <cstdio>
#include <iostream>

#include "shape_file.h"
#include "tool.h"

namespace {

int run(int argc, char** argv) {
  using namespace vyrshape;
  CLI::App app{"Reads ESRI shapefiles through the vyr_shape module.\n"
               "Exit status: 0 success, 1 unusable input, 2 the module raised an error."};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Show help for every subcommand");

  ToolContext ctx;
  registerInfo(app, ctx);
  registerDump(app, ctx);
  registerCopy(app, ctx);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (!ctx.run) return kExitFailure;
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
