// cli.cpp -- vyr-gmem's command line: every subcommand with its options and
// help, parsing, usage errors, and the run of the chosen subcommand. The
// only unit that knows CLI11.
#include <CLI/CLI.hpp>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include "tool.h"

namespace vyrgmem {
namespace {

// Declares the command line with CLI11, parses it, and runs the one subcommand chosen. Each Add
// function registers a subcommand whose options fill an options struct on the heap, and whose
// callback does no work itself but stores a closure in the Run that all four share. RunCommandLine
// calls that closure only after parsing has succeeded, so a usage error never leaves an operation
// half done. Every return of RunCommandLine goes through FinishOutput with the status chosen until
// then.
const char* const kDescription =
    "Write, read, list and destroy global memory segments shared between processes.\n"
    "Names: ASCII letters compare without regard to case (abc and ABC are one\n"
    "segment); every other byte, letters beyond ASCII included (ü and Ü), is\n"
    "compared exactly.";

// The statuses are typed out here, not built from the kExit constants, so a change to either has
// to be made in both.
const char* const kFooter =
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
    "                      every user write; another user's segment is never written.";

const char* const kNameHelp =
    "Segment name (ASCII letter case is ignored; other bytes compare exactly)";
// Used by read and destroy, while write takes kNameHelp. Backslashes are doubled for C++, so the
// help shows \\, \n and \xHH.
const char* const kGivenBackHelp =
    "Segment name (ASCII letter case is ignored; other bytes compare exactly); a name as list "
    "prints it (with \\\\, \\n, \\xHH escapes, #HASH or a /dev/shm path) is accepted too";

using Run = std::function<int()>;

// The options struct is shared because CLI11 keeps references to its fields and fills them during
// parsing, after this function has returned. The callback's copy of the pointer keeps it alive
// until then, and the closure stored in run keeps it for the call to Write.
void AddWrite(CLI::App& app, Run& run, const std::string& clientDir) {
  auto o = std::make_shared<WriteOptions>();
  auto* write = app.add_subcommand("write", "Store a variable in a segment (created if needed)");
  write->add_option("NAME", o->name, kNameHelp)->required();
  write->add_option("--size", o->size,
                    "Data bytes of a new segment (default: what the value needs, at least 4096); "
                    "an existing segment keeps its size");
  write->add_flag("--resize", o->resize,
                  "Re-create an existing segment that is too small for the value, sized as a new "
                  "one (processes that still map the old segment keep seeing it)");
  write->add_option(
      "--type", o->type,
      "Type name without VYR_TYP_ in any case (long, double, string, ...) or its code; "
      "default: long or long64 for integers, double for other numbers, else string. "
      "Each type takes exactly its range; float and double also take inf, -inf and "
      "nan. struct, ptr and objref cannot be written");
  write->add_option("--dims", o->dims, "Array dimensions D1,D2,... (first varies fastest)");
  write->add_flag("--hidden", o->hidden, "Keep a new segment out of the plain listing");
  write->add_flag("--lock-protect", o->lockProtect, "Record a lock name in a new segment");
  // Positionals fill in the order they are added, so this must follow NAME: in "write abc 1 2",
  // abc is the name and 1 and 2 are values. It is not marked required, so a command without values
  // passes the parser and reaches Write.
  write->add_option("VALUE", o->values,
                    "Values; several make an array. Complex values are written RE,IM; put -- "
                    "before values such as -inf that look like options");
  // clientDir is captured by reference because it is still empty at registration; the closure
  // reads it when run. The string must therefore outlive run, as the local in RunCommandLine does.
  write->callback(
      [&run, &clientDir, o] { run = [&clientDir, o] { return Write(*o, clientDir); }; });
}

void AddRead(CLI::App& app, Run& run) {
  auto o = std::make_shared<ReadOptions>();
  auto* read = app.add_subcommand("read", "Print the variable held by a segment");
  read->add_option("NAME", o->name, kGivenBackHelp)->required();
  read->add_flag("--no-copy", o->noCopy, "Read array data in place instead of copying it");
  read->add_flag("--json", o->json,
                 "Print {\"status\", \"type\", \"type_name\", \"dims\", \"value\"} as JSON; "
                 "infinite and NaN numbers are written as the strings \"inf\", \"-inf\", \"nan\"");
  // Holding o by value keeps the option targets valid during parsing, as in AddWrite.
  read->callback([&run, o] { run = [o] { return Read(*o); }; });
}

void AddList(CLI::App& app, Run& run) {
  auto o = std::make_shared<ListOptions>();
  auto* list = app.add_subcommand(
      "list",
      "List the segments of this machine: NAME  TYPE  DIMS  BYTES  STATUS, one line each.\n"
      "BYTES is the most data the segment holds; STATUS is ok, write failed: ..., write under\n"
      "way or interrupted, (being written) (a creator has not yet set up the header; after\n"
      "two seconds such a file counts as foreign), (not a global memory segment) or\n"
      "(owned by user NAME (uid N)) for another user's segment");
  list->add_flag("--detail", o->detail,
                 "Also hidden segments, and the columns USED (data bytes of the value), MAPPED "
                 "(bytes of the shared object), HIDDEN, LOCK (lock name) and MARK (write mark)");
  list->add_flag("--json", o->json,
                 "Print an array of objects with the same fields (name, type, dims, bytes, "
                 "status, owner; with --detail also used, mapped, hidden, lock, mark); null "
                 "where a field does not apply (owner is null for this user's segments)");
  list->callback([&run, o] { run = [o] { return List(*o); }; });
}

void AddDestroy(CLI::App& app, Run& run) {
  auto o = std::make_shared<DestroyOptions>();
  auto* destroy = app.add_subcommand("destroy", "Remove a segment");
  destroy->add_option("NAME", o->name, kGivenBackHelp)->required();
  destroy->add_flag("--force", o->force,
                    "Also remove a file under the segment prefix that is not a usable segment, "
                    "or (as root) another user's segment");
  destroy->callback([&run, o] { run = [o] { return Destroy(*o); }; });
}

// The first word on the command line that is neither an option nor an
// option's value: what the user meant as the subcommand.
std::string FirstWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The next word is this option's value and must not pass for a subcommand: "--client-dir
    // /tmp/x lst" yields lst. The form --client-dir=/tmp/x is a single word and is passed over by
    // the dash test below. With no word following, the loop ends and the result is empty.
    if (arg == "--client-dir") {
      ++i;
      continue;
    }
    if (arg.empty() || arg[0] != '-') return arg;
  }
  return {};
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
  CLI::App app{kDescription, "vyr-gmem"};
  app.footer(kFooter);
  app.set_version_flag("--version", "vyr-gmem " VYR_VERSION, "Print the version and exit");
  // Exactly one subcommand: none or two is a parse error.
  app.require_subcommand(1);
  std::string clientDir;
  // An option of the app itself, so it goes before the subcommand. FirstWord knows it by name;
  // another option here that takes a separate value would need the same treatment there.
  app.add_option("--client-dir", clientDir,
                 "Directory holding libvyr_ipcclient.so (default: the library's own search)");
  Run run;
  AddWrite(app, run, clientDir);
  AddRead(app, run);
  AddList(app, run);
  AddDestroy(app, run);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version go to standard output and are output like any other.
    std::ostringstream out, err;
    // CLI11 writes into the string streams, so help and version text can go out through WriteOut
    // and the error text can be replaced below. Its code only separates success from error; its
    // own error numbers are not used as exit statuses.
    const int code = app.exit(e, out, err);
    WriteOut(out.str());
    if (code == 0) return FinishOutput(kExitOk);
    const std::string word = FirstWord(argc, argv);
    bool known = false;
    // With an empty filter get_subcommands returns every registered subcommand; without an
    // argument, as below, only those met while parsing.
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == word;
    // "vyr-gmem lst" met no subcommand and lst is not registered, so the word itself is named.
    // "vyr-gmem read" without a NAME did meet read, so CLI11's own message is the useful one.
    if (app.get_subcommands().empty() && !word.empty() && !known) {
      std::cerr << "vyr-gmem: unknown subcommand '" << word
                << "' (the subcommands are write, read, list and destroy)\n"
                << "Run with --help for more information.\n";
    } else {
      std::cerr << "vyr-gmem: " << err.str();
    }
    return FinishOutput(kExitUsage);
  }
  // Calling an empty std::function would throw std::bad_function_call.
  if (!run) return FinishOutput(kExitUsage);
  // Stays the result when run throws, since the handler only prints the message.
  int status = kExitFailure;
  try {
    status = run();
  } catch (const std::exception& e) {
    std::cerr << "vyr-gmem: " << e.what() << "\n";
  }
  return FinishOutput(status);
}

}  // namespace vyrgmem
