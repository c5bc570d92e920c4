/* The fit's road as a DLL of its own, for the emulator: it maps this beside the kelmora DLL and
 * runs road_rows (road_core.c) there, so the emulated CPU makes every call itself. */
#include "road_core.h"

__attribute__((stdcall)) int DllMain(void *instance, unsigned reason, void *reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return 1;
}
