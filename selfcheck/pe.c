#include "pe.h"

/* Every offset is computed in 64 bits from 32-bit fields, so no sum can wrap. */
struct image {
  const unsigned char *data;
  uint64_t size;          /* of the file */
  uint64_t image_size;    /* SizeOfImage */
  uint64_t headers;       /* SizeOfHeaders */
  const unsigned char *sections;
  unsigned section_count;
  int x64;
};

static uint32_t u16(const unsigned char *p) { return (uint32_t)(p[0] | p[1] << 8); }
static uint32_t u32(const unsigned char *p) { return u16(p) | u16(p + 2) << 16; }

/* The file offset of [rva, rva + len) when all of it lies in the file's bytes of one section (or
 * in the headers), as the loader maps them; else -1. `room`, when not NULL, gets how many bytes
 * from rva on are there. */
static int64_t at(const struct image *im, uint64_t rva, uint64_t len, uint64_t *room) {
  if (rva + len > im->image_size) return -1;
  if (rva + len <= im->headers) {
    if (room) *room = im->headers - rva;
    return (int64_t)rva;
  }
  for (unsigned k = 0; k < im->section_count; ++k) {
    const unsigned char *s = im->sections + 40 * k;
    uint64_t va = u32(s + 12), virtual_size = u32(s + 8), raw = u32(s + 16), pointer = u32(s + 20);
    uint64_t mapped = virtual_size && virtual_size < raw ? virtual_size : raw;
    if (rva >= va && rva + len <= va + mapped) {
      if (room) *room = va + mapped - rva;
      return (int64_t)(pointer + (rva - va));
    }
  }
  return -1;
}

/* A string at rva, ended within what is mapped and within `most` bytes: its offset, or -1. */
static int64_t string(const struct image *im, uint64_t rva, unsigned most) {
  uint64_t room;
  int64_t o = at(im, rva, 1, &room);
  if (o < 0) return -1;
  for (uint64_t k = 0; k < room && k <= most; ++k)
    if (!im->data[o + (int64_t)k]) return o;
  return -1;
}

static int damaged(struct pe_facts *f, const char *why) {
  f->why = why;
  return PE_DAMAGED;
}

static int read_exports(const struct image *im, uint64_t rva, uint64_t size, struct pe_facts *f) {
  int64_t d = size >= 40 ? at(im, rva, 40, NULL) : -1;
  if (d < 0) return damaged(f, "its export directory lies outside the file");
  const unsigned char *e = im->data + d;
  int64_t name = string(im, u32(e + 12), 255);
  if (name < 0) return damaged(f, "its export directory's name lies outside the file");
  unsigned n = 0;
  for (const unsigned char *s = im->data + name; *s && n < sizeof f->export_name - 1; ++s)
    f->export_name[n++] = (char)*s;
  f->export_name[n] = '\0';
  uint64_t functions = u32(e + 20), names = u32(e + 24);
  if (functions > 0x10000 || names > functions) return damaged(f, "its export directory's counts are impossible");
  int64_t fo = at(im, u32(e + 28), 4 * functions, NULL), no = at(im, u32(e + 32), 4 * names, NULL),
          oo = at(im, u32(e + 36), 2 * names, NULL);
  if ((functions && fo < 0) || (names && (no < 0 || oo < 0)))
    return damaged(f, "its export tables lie outside the file");
  for (uint64_t k = 0; k < functions; ++k) {
    uint64_t target = u32(im->data + fo + 4 * (int64_t)k);
    if (target >= im->image_size) return damaged(f, "an export's address lies outside the image");
    if (target >= rva && target < rva + size && string(im, target, 255) < 0)
      return damaged(f, "an export's forwarder lies outside the file");
  }
  for (uint64_t k = 0; k < names; ++k) {
    if (string(im, u32(im->data + no + 4 * (int64_t)k), 255) < 0)
      return damaged(f, "an export's name lies outside the file");
    if (u16(im->data + oo + 2 * (int64_t)k) >= functions) return damaged(f, "an export's ordinal is out of range");
  }
  return PE_FINE;
}

/* A thunk list: entries until a zero one, each an ordinal or the RVA of a hint and a name. */
static int thunks(const struct image *im, uint64_t rva, struct pe_facts *f) {
  unsigned width = im->x64 ? 8 : 4;
  for (unsigned k = 0; k < 0x10000; ++k) {
    int64_t o = at(im, rva + (uint64_t)k * width, width, NULL);
    if (o < 0) return damaged(f, "an import's thunk list lies outside the file");
    uint64_t v = u32(im->data + o), high = im->x64 ? u32(im->data + o + 4) : 0;
    if (!v && !high) return PE_FINE;
    int by_ordinal = im->x64 ? (high >> 31) != 0 : (v >> 31) != 0;
    if (!by_ordinal && (high || string(im, v + 2, 4096) < 0)) return damaged(f, "an import's name lies outside the file");
  }
  return damaged(f, "an import's thunk list does not end");
}

static int read_imports(const struct image *im, uint64_t rva, struct pe_facts *f) {
  for (unsigned k = 0; k < 4096; ++k) {
    int64_t o = at(im, rva + 20ull * k, 20, NULL);
    if (o < 0) return damaged(f, "its import directory lies outside the file");
    const unsigned char *d = im->data + o;
    uint32_t lookup = u32(d), name = u32(d + 12), addresses = u32(d + 16);
    if (!lookup && !name && !addresses && !u32(d + 4) && !u32(d + 8)) return PE_FINE;
    if (k == 0) f->imports = name != 0;
    if (string(im, name, 4096) < 0) return damaged(f, "an imported DLL's name lies outside the file");
    int r = thunks(im, lookup ? lookup : addresses, f);
    if (r == PE_FINE) r = thunks(im, addresses, f);
    if (r != PE_FINE) return r;
  }
  return damaged(f, "its import directory does not end");
}

/* Base relocations: blocks of a page's RVA, the block's size and 16-bit entries, each fixing a
 * word that must lie inside the image. */
static int read_relocations(const struct image *im, uint64_t rva, uint64_t size, struct pe_facts *f) {
  int64_t o = at(im, rva, size, NULL);
  if (o < 0) return damaged(f, "its relocations lie outside the file");
  for (uint64_t k = 0; k + 8 <= size;) {
    uint64_t page = u32(im->data + o + (int64_t)k), bytes = u32(im->data + o + (int64_t)k + 4);
    if (bytes < 8 || bytes > size - k || bytes % 2) return damaged(f, "a relocation block's size is impossible");
    for (uint64_t e = 8; e < bytes; e += 2) {
      uint32_t entry = u16(im->data + o + (int64_t)(k + e)), type = entry >> 12;
      if (type == 0) continue;
      if (type != (im->x64 ? 10u : 3u)) return damaged(f, "a relocation is of a kind this edition has none of");
      if (page + (entry & 0xFFF) + (im->x64 ? 8 : 4) > im->image_size)
        return damaged(f, "a relocation lies outside the image");
    }
    k += bytes;
  }
  return PE_FINE;
}

/* The resource directory's entry with this id, in the directory at `dir` (relative to the
 * resources' start), or the first entry when id is 0: its offset field, or -1. */
static int64_t resource_entry(const struct image *im, int64_t base, uint64_t size, uint64_t dir, uint32_t id) {
  if (dir + 16 > size) return -1;
  uint64_t named = u16(im->data + base + (int64_t)dir + 12), ids = u16(im->data + base + (int64_t)dir + 14);
  if (dir + 16 + 8 * (named + ids) > size) return -1;
  for (uint64_t k = 0; k < named + ids; ++k) {
    const unsigned char *e = im->data + base + (int64_t)(dir + 16 + 8 * k);
    if (id == 0 || (k >= named && u32(e) == id)) return (int64_t)u32(e + 4);
  }
  return -1;
}

static int read_version(const struct image *im, uint64_t rva, uint64_t size, struct pe_facts *f) {
  int64_t base = at(im, rva, size, NULL);
  if (base < 0) return damaged(f, "its resources lie outside the file");
  uint64_t dir = 0;
  static const uint32_t path[3] = {16 /* RT_VERSION */, 1, 0 /* any language */};
  for (unsigned level = 0; level < 3; ++level) {
    int64_t entry = resource_entry(im, base, size, dir, path[level]);
    if (entry < 0) return PE_NO_VERSION;
    int sub = (entry & 0x80000000) != 0;
    if (sub != (level < 2)) return damaged(f, "its version resource is not where its directory says");
    dir = (uint64_t)entry & 0x7FFFFFFF;
  }
  if (dir + 16 > size) return damaged(f, "its version resource lies outside the resources");
  uint64_t data_rva = u32(im->data + base + (int64_t)dir), data_size = u32(im->data + base + (int64_t)dir + 4);
  int64_t o = at(im, data_rva, data_size, NULL);
  if (o < 0) return damaged(f, "its version resource lies outside the file");
  for (uint64_t k = 0; k + 16 <= data_size; k += 4) {
    const unsigned char *p = im->data + o + (int64_t)k;
    if (u32(p) == 0xFEEF04BD) { /* VS_FIXEDFILEINFO: signature, structure version, MS, LS */
      uint32_t ms = u32(p + 8), ls = u32(p + 12);
      f->version[0] = ms >> 16, f->version[1] = ms & 0xFFFF, f->version[2] = ls >> 16, f->version[3] = ls & 0xFFFF;
      return PE_FINE;
    }
  }
  return PE_NO_VERSION;
}

int pe_read(const unsigned char *data, size_t size, uint32_t own, uint32_t other, struct pe_facts *f) {
  *f = (struct pe_facts){.why = "no PE header"};
  struct image im = {.data = data, .size = size};
  if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') return PE_NOT_PE;
  uint64_t pe = u32(data + 0x3C);
  if (pe + 24 > im.size || u32(data + pe) != 0x4550) return PE_NOT_PE;
  f->machine = u16(data + pe + 4);
  if (f->machine != own) return f->machine == other ? PE_OTHER_MACHINE : PE_NOT_PE;
  im.x64 = own == 0x8664;
  im.section_count = u16(data + pe + 6);
  uint64_t optional_size = u16(data + pe + 20), optional = pe + 24;
  if (!(u16(data + pe + 22) & 0x2000)) return damaged(f, "its header does not say it is a DLL");
  uint64_t directories_at = im.x64 ? 112 : 96;
  if (optional_size < directories_at || optional + optional_size > im.size)
    return damaged(f, "its optional header is cut short");
  const unsigned char *o = data + optional;
  if (u16(o) != (im.x64 ? 0x20B : 0x10B)) return damaged(f, "its optional header is of another kind");
  uint64_t directories = u32(o + directories_at - 4);
  if (directories > 16 || directories_at + 8 * directories > optional_size)
    return damaged(f, "its data directories are cut short");
  im.image_size = u32(o + 56), im.headers = u32(o + 60);
  if (im.headers > im.size || im.headers > im.image_size || im.image_size > (1u << 30))
    return damaged(f, "its header sizes are impossible");
  uint64_t table = optional + optional_size;
  if (im.section_count == 0 || im.section_count > 96 || table + 40ull * im.section_count > im.headers)
    return damaged(f, "its section table lies outside its headers");
  im.sections = data + table;
  for (unsigned k = 0; k < im.section_count; ++k) {
    const unsigned char *s = im.sections + 40 * k;
    uint64_t va = u32(s + 12), virtual_size = u32(s + 8), raw = u32(s + 16), pointer = u32(s + 20);
    if (va < im.headers || va + (virtual_size > raw ? virtual_size : raw) > im.image_size)
      return damaged(f, "a section lies outside the image");
    if (raw && pointer + raw > im.size) return damaged(f, "a section lies outside the file");
  }
  if (u32(o + 16) >= im.image_size) return damaged(f, "its entry point lies outside the image");
  uint64_t rva[16] = {0}, length[16] = {0};
  for (unsigned k = 0; k < directories; ++k) {
    rva[k] = u32(o + directories_at + 8 * k), length[k] = u32(o + directories_at + 8 * k + 4);
    if ((rva[k] || length[k]) && rva[k] + length[k] > im.image_size)
      return damaged(f, "a data directory lies outside the image");
  }
  int r = PE_FINE;
  if (rva[0] || length[0]) r = read_exports(&im, rva[0], length[0], f);
  if (r == PE_FINE && (rva[1] || length[1])) r = read_imports(&im, rva[1], f);
  if (r == PE_FINE && (rva[5] || length[5])) r = read_relocations(&im, rva[5], length[5], f);
  for (unsigned k = 9; r == PE_FINE && k <= 10; ++k) /* TLS and the load configuration, which loaders read */
    if ((rva[k] || length[k]) && at(&im, rva[k], length[k], NULL) < 0)
      r = damaged(f, "its TLS or load configuration directory lies outside the file");
  if (r == PE_FINE) r = rva[2] || length[2] ? read_version(&im, rva[2], length[2], f) : PE_NO_VERSION;
  return r;
}
