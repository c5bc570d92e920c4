#include "number.h"

/* The exact value is m * 2^e. It is written out in full as a big integer D with D * 10^-frac the
 * value (m * 5^-e when e < 0), in base-10000 limbs so that limb * 5 + carry fits 32 bits:
 * the largest, m * 5^1074 of the smallest subnormals, has 767 digits. */
enum { BASE = 10000, LIMBS = 200, PRECISION = 17 };

static void times(uint32_t n[], unsigned *used, uint32_t k) {
  uint32_t carry = 0;
  for (unsigned i = 0; i < *used; ++i) {
    uint32_t v = n[i] * k + carry;
    n[i] = v % BASE;
    carry = v / BASE;
  }
  for (; carry; carry /= BASE) n[(*used)++] = carry % BASE;
}

static void plus(uint32_t n[], unsigned *used, uint32_t v) {
  for (unsigned i = 0; v; ++i) {
    if (i == *used) n[(*used)++] = 0;
    v += n[i];
    n[i] = v % BASE;
    v /= BASE;
  }
}

/* The digits of D, most significant first, no leading zero; their count. */
static unsigned exact_digits(uint64_t m, int e, char d[]) {
  uint32_t n[LIMBS];
  unsigned used = 0;
  for (int chunk = 3; chunk >= 0; --chunk) { /* m 16 bits at a time: no 64-bit division on win32 */
    times(n, &used, 1u << 16);
    plus(n, &used, (uint32_t)(m >> (16 * chunk)) & 0xFFFF);
  }
  for (; e > 0; --e) times(n, &used, 2);
  for (; e < 0; ++e) times(n, &used, 5);
  unsigned count = 0;
  for (unsigned i = used; i-- > 0;) {
    char four[4];
    for (int k = 3; k >= 0; --k) four[k] = (char)('0' + n[i] % 10), n[i] /= 10;
    for (int k = 0; k < 4; ++k)
      if (count || four[k] != '0') d[count++] = four[k];
  }
  return count;
}

/* Rounds d (count digits) to PRECISION, half to even on the exact digits; 1 when it carried into a
 * new leading digit. */
static int round_digits(char d[], unsigned *count) {
  if (*count <= PRECISION) return 0;
  int up = d[PRECISION] > '5';
  if (d[PRECISION] == '5') {
    up = (d[PRECISION - 1] - '0') & 1;
    for (unsigned k = PRECISION + 1; k < *count; ++k) up |= d[k] != '0';
  }
  *count = PRECISION;
  if (!up) return 0;
  for (int k = PRECISION - 1; k >= 0; --k) {
    if (d[k] != '9') {
      ++d[k];
      return 0;
    }
    d[k] = '0';
  }
  d[0] = '1';
  return 1;
}

void put_double(struct text *t, uint64_t bits) {
  unsigned biased = (unsigned)(bits >> 52) & 0x7FF;
  uint64_t fraction = bits & 0xFFFFFFFFFFFFFull;
  if (biased == 0x7FF) {
    put(t, fraction ? "nan" : bits >> 63 ? "-inf" : "inf");
    return;
  }
  if (bits >> 63) put(t, "-");
  if (!biased && !fraction) {
    put(t, "0");
    return;
  }
  uint64_t m = biased ? fraction | 1ull << 52 : fraction;
  int e = biased ? (int)biased - 1075 : -1074;
  char d[4 * LIMBS + 1];
  unsigned count = exact_digits(m, e, d);
  int x = (int)count - 1 - (e < 0 ? -e : 0); /* the decimal exponent of the first digit */
  x += round_digits(d, &count);
  while (count > 1 && d[count - 1] == '0') --count;
  char s[64];
  unsigned n = 0;
  if (x < -4 || x >= PRECISION) {
    s[n++] = d[0];
    if (count > 1) s[n++] = '.';
    for (unsigned k = 1; k < count; ++k) s[n++] = d[k];
    s[n++] = 'e';
    s[n++] = x < 0 ? '-' : '+';
    unsigned a = (unsigned)(x < 0 ? -x : x);
    if (a >= 100) s[n++] = (char)('0' + a / 100);
    s[n++] = (char)('0' + a / 10 % 10);
    s[n++] = (char)('0' + a % 10);
  } else if (x >= 0) {
    for (int k = 0; k <= x; ++k) s[n++] = (unsigned)k < count ? d[k] : '0';
    if (count > (unsigned)x + 1) s[n++] = '.';
    for (unsigned k = (unsigned)x + 1; k < count; ++k) s[n++] = d[k];
  } else {
    s[n++] = '0';
    s[n++] = '.';
    for (int k = -1; k > x; --k) s[n++] = '0';
    for (unsigned k = 0; k < count; ++k) s[n++] = d[k];
  }
  s[n] = '\0';
  put(t, s);
}
