// kelmora_exit: the exit DLL's entry point. Its exports are generated from the export table
// (codegen/kelmora_codegen, run by cmake/codegen.cmake), and so is kelmora_exit.def.
#include "kelmora/boundary.hpp"

// Loading and unloading do nothing: every reason succeeds.
KELMORA_EXPORT int DllMain(void* /*instance*/, unsigned /*reason*/, void* /*reserved*/) { return 1; }
