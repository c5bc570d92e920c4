/* A PE file read from its bytes alone, every RVA and size checked against the file and the image
 * before it is followed: what the self-check needs of a DLL, and whether the file is sound enough
 * to hand to the Windows loader. Plain C, no Windows headers: the tests build it natively too. */
#ifndef KELMORA_CHECK_PE_H
#define KELMORA_CHECK_PE_H

#include <stddef.h>
#include <stdint.h>

enum {
  PE_FINE = 0,
  PE_NOT_PE,         /* no PE header at all */
  PE_OTHER_MACHINE,  /* a sound enough header, for the machine given as `other` */
  PE_DAMAGED,        /* a PE header, but something in it points outside the file or the image */
  PE_NO_VERSION,     /* sound, without a file version in its version resource */
};

struct pe_facts {
  uint32_t machine;
  char export_name[32];  /* the name its export directory gives the DLL, cut to 31 bytes ("" without) */
  int imports;           /* it has an import descriptor that names a DLL */
  unsigned version[4];   /* the file version of its version resource */
  const char *why;       /* for PE_DAMAGED and PE_NOT_PE: what is wrong, as a reader would say it */
};

/* Reads `size` bytes of `data` as a PE image for machine `own`; `other` is the other edition's. */
int pe_read(const unsigned char *data, size_t size, uint32_t own, uint32_t other, struct pe_facts *f);

#endif
