/* One of the two DLLs beside the self-check: read, checked for its edition, hashed, mapped
 * without running any of its code (the calls run in a child process), its version resource and
 * export directory read. */
#ifndef KELMORA_CHECK_LIBRARY_H
#define KELMORA_CHECK_LIBRARY_H

#include <windows.h>

#include "text.h"

/* The self-check's exit codes, one per way of going wrong (the guide's table lists them). */
enum {
  KC_PASS = 0,         /* every check held */
  KC_FAIL = 1,         /* a call went wrong, or the process making the calls died */
  KC_USAGE = 2,
  KC_MISSING = 3,      /* no such file, or not readable */
  KC_OTHER_EDITION = 4,
  KC_OTHER_VERSION = 5,
  KC_NOT_A_DLL = 6,    /* empty, garbage, cut short: not a DLL Windows can load */
  KC_OTHER_BYTES = 7,  /* not the release's bytes, though every call was right */
  KC_SWAPPED = 8,      /* one DLL under the other's name: the two swapped, or a copy of the other */
  KC_OUTPUT_LOST = 9,  /* the report could not be written whole (a full disk, a closed pipe) */
  KC_INTERRUPTED = 130, /* Ctrl-C or a closed console ended the check before its verdict */
};

struct library {
  const char *name;           /* without .dll */
  HMODULE module;
  unsigned version[4];        /* the file version of its version resource */
  unsigned char sha256[32];
  int imports;                /* it has an import descriptor (the DLLs import nothing) */
  char export_name[32];       /* the name its export directory gives the DLL */
};

/* 0 when mapped; else one of the exit codes above, with the reason in `why`. */
int open_library(const wchar_t *folder, struct library *lib, struct text *why);

#endif
