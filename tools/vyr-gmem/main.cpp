// vyr-gmem -- a person's and a script's way into global memory segments:
// write, read, list and destroy them from a shell. Each subcommand lives in
// its own source file; tool.h says what they share.
#include "tool.h"

int main(int argc, char** argv) {
  using namespace vyrgmem;
  CLI::App app{"Write, read, list and destroy global memory segments shared between processes.\n"
               "Names: ASCII letters compare without regard to case (abc and ABC are one\n"
               "segment); every other byte, letters beyond ASCII included (ü and Ü), is\n"
               "compared exactly.",
               "vyr-gmem"};
  app.footer(
      "Exit status:\n"
      "  0   success\n"
      "  1   unusable input or a failed operation (a value, a segment or the system refused,\n"
      "      or standard output could not be written)\n"
      "  64  usage error (unknown subcommand or option, missing or malformed argument)\n"
      "\n"
      "Environment:\n"
      "  VYR_IPCCLIENT_MODE  octal permission bits of the segments write creates (default\n"
      "                      0600; 0640 lets the group read them). A segment of this user\n"
      "                      that every user may write is used only when this mode lets\n"
      "                      every user write; another user's segment is never written.");
  app.set_version_flag("--version", "vyr-gmem " VYR_VERSION, "Print the version and exit");
  app.require_subcommand(1);
  ToolContext ctx;
  app.add_option("--client-dir", ctx.clientDir,
                 "Directory holding libvyr_ipcclient.so (default: the library's own search)");
  registerWrite(app, ctx);
  registerRead(app, ctx);
  registerList(app, ctx);
  registerDestroy(app, ctx);
  return RunTool(app, ctx, argc, argv);
}
