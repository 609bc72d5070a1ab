// vyr-gmem -- a person's and a script's way into global memory segments:
// write, read, list and destroy them from a shell. tool.h says how the
// parts fit together.
#include "tool.h"

int main(int argc, char** argv) { return vyrgmem::RunCommandLine(argc, argv); }
