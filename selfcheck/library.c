#include "library.h"

#include <stdint.h>

#include "pe.h"
#include "sha256.h"
#include "shared.h"

#if defined(__x86_64__)
enum { OWN_MACHINE = 0x8664, OTHER_MACHINE = 0x14C };
#define OTHER_EDITION "win32"
#else
enum { OWN_MACHINE = 0x14C, OTHER_MACHINE = 0x8664 };
#define OTHER_EDITION "win64"
#endif


/* Larger than any DLL of a release could be: such a file is refused unread. */
enum { LARGEST = 64 << 20 };

/* The whole file, in memory from VirtualAlloc (freed by the caller), or NULL: with *size past
 * LARGEST when that is why. */
static unsigned char *read_file(const wchar_t *path, uint64_t *size) {
  *size = 0;
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) return NULL;
  LARGE_INTEGER n;
  unsigned char *data = NULL;
  DWORD got = 0;
  if (GetFileSizeEx(h, &n)) {
    *size = (uint64_t)n.QuadPart;
    if (n.QuadPart <= LARGEST) {
      data = VirtualAlloc(NULL, (SIZE_T)n.QuadPart + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
      if (data && !(ReadFile(h, data, (DWORD)n.QuadPart, &got, NULL) && got == (DWORD)n.QuadPart)) {
        VirtualFree(data, 0, MEM_RELEASE);
        data = NULL;
      }
    }
  }
  DWORD error = GetLastError();
  CloseHandle(h);
  SetLastError(error);
  return data;
}

int open_library(const wchar_t *folder, struct library *lib, struct text *why) {
  static wchar_t path[KC_MAX_PATH + 64];
  unsigned n = 0;
  for (; folder[n] && n < KC_MAX_PATH - 1; ++n) path[n] = folder[n];
  path[n++] = L'\\';
  for (const char *s = lib->name; *s; ++s) path[n++] = (wchar_t)*s;
  for (const char *s = ".dll"; *s; ++s) path[n++] = (wchar_t)*s;
  path[n] = 0;

  put(why, lib->name);
  uint64_t size;
  unsigned char *data = read_file(path, &size);
  if (!data && size > LARGEST) {
    put(why, ".dll is not a DLL of this release: it is ");
    put_dec(why, size);
    put(why, " bytes, far more than one could be: get it again from the release's archive");
    return KC_NOT_A_DLL;
  }
  if (!data) {
    put(why, ".dll: not found (or not readable) in this folder; error ");
    put_dec(why, GetLastError());
    return KC_MISSING;
  }
  sha256(data, (size_t)size, lib->sha256);
  struct pe_facts facts;
  int read = pe_read(data, (size_t)size, OWN_MACHINE, OTHER_MACHINE, &facts);
  VirtualFree(data, 0, MEM_RELEASE);
  if (read == PE_OTHER_MACHINE) {
    put(why, ".dll is of the " OTHER_EDITION " edition: use the kelmora-check.exe of the archive it came from");
    return KC_OTHER_EDITION;
  }
  if (read == PE_NOT_PE) {
    put(why, ".dll is not a DLL at all (");
    put_dec(why, size);
    put(why, " bytes, no PE header): get it again from the release's archive");
    return KC_NOT_A_DLL;
  }
  if (read == PE_DAMAGED) {
    put(why, ".dll is not a DLL Windows can load: ");
    put(why, facts.why);
    put(why, "; get it again from the release's archive");
    return KC_NOT_A_DLL;
  }
  /* Sound as far as the check reads it. Mapped as an image, with none of its code run: its entry
   * point runs in the child only. */
  lib->module = LoadLibraryExW(path, NULL, DONT_RESOLVE_DLL_REFERENCES);
  if (!lib->module) {
    put(why, ".dll is not a DLL Windows can load (error ");
    put_dec(why, GetLastError());
    put(why, "): get it again from the release's archive");
    return KC_NOT_A_DLL;
  }
  for (unsigned k = 0; k < sizeof lib->export_name; ++k) lib->export_name[k] = facts.export_name[k];
  lib->imports = facts.imports;
  if (read == PE_NO_VERSION) {
    put(why, ".dll has no version resource: it is not a kelmora release's");
    return KC_OTHER_VERSION;
  }
  for (unsigned k = 0; k < 4; ++k) lib->version[k] = facts.version[k];
  why->n = 0;
  why->s[0] = '\0';
  return 0;
}
