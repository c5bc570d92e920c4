/* load.c: kelmora_exit.dll loaded and bound at run time. */
#include <stdio.h>
#include <windows.h>

#include "kelmora.h"

int main(void) {
  HMODULE dll = LoadLibraryA("kelmora_exit.dll");
  kelmora_c_ch_fn c;
  kelmora_b_ch_fn b;
  double denom;
  if (dll == NULL) {
    printf("kelmora_exit.dll not loaded: error %lu\n", GetLastError());
    return 1;
  }
  c = (kelmora_c_ch_fn)(void (*)(void))GetProcAddress(dll, "c_ch");
  b = (kelmora_b_ch_fn)(void (*)(void))GetProcAddress(dll, "b_ch");
  if (c == NULL || b == NULL) return 1;
  denom = c(0.0, 12.0, 27.5, 6.0, 14.0, 0.0, 3);
  printf("c_ch %g, b_ch %g\n", denom, b(0.0, 12.0, 27.5, 6.0, 14.0, 0.0, 3, denom));
  FreeLibrary(dll);
  return 0;
}
