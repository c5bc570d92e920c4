/* SHA-256 of a byte string (FIPS 180-4), for the checksum the self-check prints. */
#ifndef KELMORA_CHECK_SHA256_H
#define KELMORA_CHECK_SHA256_H

#include <stddef.h>
#include <stdint.h>

void sha256(const unsigned char *data, size_t size, unsigned char digest[32]);

#endif
