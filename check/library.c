#include "library.h"

#include <stdint.h>

#include "sha256.h"

#if defined(__x86_64__)
enum { OWN_MACHINE = 0x8664, OTHER_MACHINE = 0x14C };
#define OTHER_EDITION "win32"
#else
enum { OWN_MACHINE = 0x14C, OTHER_MACHINE = 0x8664 };
#define OTHER_EDITION "win64"
#endif

static uint32_t u16(const unsigned char *p) { return (uint32_t)(p[0] | p[1] << 8); }
static uint32_t u32(const unsigned char *p) { return u16(p) | u16(p + 2) << 16; }

/* The whole file, in memory from VirtualAlloc (freed by the caller), or NULL. */
static unsigned char *read_file(const wchar_t *path, DWORD *size) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) return NULL;
  LARGE_INTEGER n;
  unsigned char *data = NULL;
  DWORD got = 0;
  if (GetFileSizeEx(h, &n) && n.QuadPart < (1 << 30)) {
    data = VirtualAlloc(NULL, (SIZE_T)n.QuadPart + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (data && !(ReadFile(h, data, (DWORD)n.QuadPart, &got, NULL) && got == (DWORD)n.QuadPart)) {
      VirtualFree(data, 0, MEM_RELEASE);
      data = NULL;
    }
  }
  CloseHandle(h);
  *size = got;
  return data;
}

/* The PE's machine; 0 if it is not a PE. */
static uint32_t pe_machine(const unsigned char *p, DWORD size) {
  if (size < 0x40 || p[0] != 'M' || p[1] != 'Z') return 0;
  uint32_t pe = u32(p + 0x3C);
  if (pe > size - 24 || u32(p + pe) != 0x4550) return 0;
  return u16(p + pe + 4);
}

/* The name the image's export directory gives it ("" without one). */
static void export_name(HMODULE module, char name[32]) {
  const unsigned char *image = (const unsigned char *)module;
  uint32_t pe = u32(image + 0x3C), optional = pe + 24;
  uint32_t directories = optional + (u16(image + optional) == 0x20B ? 112 : 96);
  uint32_t rva = u32(image + directories), size = u32(image + directories + 4);
  unsigned n = 0;
  if (rva && size >= 40)
    for (const char *s = (const char *)image + u32(image + rva + 12); *s && n < 31; ++s) name[n++] = *s;
  name[n] = '\0';
}

/* Whether the loaded image names a DLL in its import directory (an empty one ends at once). */
static int imports_something(HMODULE module) {
  const unsigned char *image = (const unsigned char *)module;
  uint32_t pe = u32(image + 0x3C), optional = pe + 24;
  uint32_t directories = optional + (u16(image + optional) == 0x20B ? 112 : 96);
  uint32_t rva = u32(image + directories + 8), size = u32(image + directories + 12);
  return rva && size >= 20 && u32(image + rva + 12) != 0; /* the first descriptor's name */
}

/* The file version of the module's version resource: 0 when found. */
static int file_version(HMODULE module, unsigned version[4]) {
  HRSRC r = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16) /* RT_VERSION */);
  HGLOBAL g = r ? LoadResource(module, r) : NULL;
  const unsigned char *p = g ? LockResource(g) : NULL;
  DWORD size = r ? SizeofResource(module, r) : 0;
  for (DWORD at = 0; p && at + 16 <= size; at += 4) {
    if (u32(p + at) == 0xFEEF04BD) { /* VS_FIXEDFILEINFO: signature, structure version, MS, LS */
      uint32_t ms = u32(p + at + 8), ls = u32(p + at + 12);
      version[0] = ms >> 16, version[1] = ms & 0xFFFF, version[2] = ls >> 16, version[3] = ls & 0xFFFF;
      return 0;
    }
  }
  return -1;
}

int open_library(const wchar_t *folder, struct library *lib, struct text *why) {
  wchar_t path[MAX_PATH + 64];
  unsigned n = 0;
  for (; folder[n] && n < MAX_PATH; ++n) path[n] = folder[n];
  path[n++] = L'\\';
  for (const char *s = lib->name; *s; ++s) path[n++] = (wchar_t)*s;
  for (const char *s = ".dll"; *s; ++s) path[n++] = (wchar_t)*s;
  path[n] = 0;

  put(why, lib->name);
  DWORD size;
  unsigned char *data = read_file(path, &size);
  if (!data) {
    put(why, ".dll: not found (or not readable) in this folder; error ");
    put_dec(why, GetLastError());
    return KC_MISSING;
  }
  sha256(data, size, lib->sha256);
  uint32_t machine = pe_machine(data, size);
  VirtualFree(data, 0, MEM_RELEASE);
  if (machine == OTHER_MACHINE) {
    put(why, ".dll is of the " OTHER_EDITION " edition: use the kelmora-check.exe of the archive it came from");
    return KC_OTHER_EDITION;
  }
  if (machine != OWN_MACHINE) {
    put(why, ".dll is not a DLL at all (");
    put_dec(why, size);
    put(why, " bytes, no PE header): get it again from the release's archive");
    return KC_NOT_A_DLL;
  }
  /* Mapped as an image, with none of its code run: its entry point runs in the child only. */
  lib->module = LoadLibraryExW(path, NULL, DONT_RESOLVE_DLL_REFERENCES);
  if (!lib->module) {
    put(why, ".dll is not a DLL Windows can load (error ");
    put_dec(why, GetLastError());
    put(why, "): get it again from the release's archive");
    return KC_NOT_A_DLL;
  }
  export_name(lib->module, lib->export_name);
  lib->imports = imports_something(lib->module);
  if (file_version(lib->module, lib->version) != 0) {
    put(why, ".dll has no version resource: it is not a kelmora release's");
    return KC_OTHER_VERSION;
  }
  why->n = 0;
  why->s[0] = '\0';
  return 0;
}
