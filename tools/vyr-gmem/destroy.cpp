// destroy.cpp -- `vyr-gmem destroy NAME`: removes a segment of this user.
#include <memory>

#include "tool.h"

namespace vyrgmem {
namespace {

struct DestroyOptions {
  std::string name;
  bool force = false;
};

}  // namespace

void registerDestroy(CLI::App& app, ToolContext& ctx) {
  auto o = std::make_shared<DestroyOptions>();
  auto* destroy = app.add_subcommand("destroy", "Remove a segment");
  destroy->add_option("NAME", o->name,
                      "Segment name (ASCII letter case is ignored; other bytes compare exactly); "
                      "a name as list prints it (with \\\\, \\n, \\xHH escapes, #HASH or a "
                      "/dev/shm path) is accepted too")
      ->required();
  destroy->add_flag("--force", o->force,
                    "Also remove a file under the segment prefix that is not a usable segment, "
                    "or (as root) another user's segment");
  destroy->callback([&ctx, o] {
    ctx.run = [o] {
      vyr::named::DestroyNamed(o->name, o->force, ToolPhrases());
      return kExitOk;
    };
  });
}

}  // namespace vyrgmem
