// Tests of a double decided on its bits as integers, and sign flips and quieting done by SSE's
// bitwise operations. No SSE compare or arithmetic is involved, so none of it depends on MXCSR:
// denormals-are-zero does not turn a subnormal into a zero, and a signalling NaN raises nothing,
// trap unmasked or not. An export made only of these needs no floating-point guard.
#pragma once

#include <bit>
#include <cstdint>

namespace kelmora::bits {

inline constexpr std::uint64_t kSign = 0x8000'0000'0000'0000u;
inline constexpr std::uint64_t kInfinity = 0x7FF0'0000'0000'0000u;  // +inf; above it, the NaNs
inline constexpr std::uint64_t kQuiet = 0x0008'0000'0000'0000u;     // the top bit of a NaN's payload

inline std::uint64_t of(double v) { return std::bit_cast<std::uint64_t>(v); }

// A NaN: all exponent bits set and a payload other than zero. Written on the two 32-bit words,
// as 32-bit code holds them: the high word alone settles it for every double but the
// infinities and NaNs.
inline bool is_nan(double v) {
  const auto high = static_cast<std::uint32_t>(of(v) >> 32) & 0x7FFF'FFFFu;
  const auto low = static_cast<std::uint32_t>(of(v));
  return (high > 0x7FF0'0000u) | ((high == 0x7FF0'0000u) & (low != 0));
}
inline bool is_zero(double v) { return (of(v) & ~kSign) == 0; }  // +0.0 or -0.0

// v > 0.0 and v < 0.0: a sign, a magnitude other than zero, no NaN. As unsigned integers the
// positive doubles (+0.0 up to +inf, then the positive NaNs) order as their values; so do the
// negative ones, by magnitude, above them all.
inline bool is_positive(double v) { return 0 < of(v) && of(v) <= kInfinity; }
inline bool is_negative(double v) { return kSign < of(v) && of(v) <= (kSign | kInfinity); }
// v > c for a constant c >= +0.0: whatever lies above c is positive, where the bits order as the
// values; a negative double or a NaN is not above it.
inline bool is_above(double v, double c) { return of(c) < of(v) && of(v) <= kInfinity; }

// An unsigned integer that orders the doubles as their values do: the bits are sign and
// magnitude, so a negative double has all its bits inverted (the larger its magnitude, the
// smaller it becomes) and a positive one its sign bit set (above every negative one). Two traps
// of comparing doubles as integers stay: -0.0 lies just below +0.0 instead of being equal to it,
// and the NaNs lie outside [rank(-inf), rank(+inf)], the negative ones below it and the positive
// ones above.
inline std::uint64_t rank(double v) {
  const std::uint64_t negative = static_cast<std::uint64_t>(static_cast<std::int64_t>(of(v)) >> 63);
  return of(v) ^ (negative | kSign);
}
inline constexpr std::uint64_t kRankOfMinusInfinity = ~(kSign | kInfinity);
inline constexpr std::uint64_t kRankOfInfinity = kSign | kInfinity;
inline bool both_zero(double a, double b) { return ((of(a) | of(b)) << 1) == 0; }

// a < b as IEEE compares them: false if either is a NaN (both ranks must lie within those of the
// infinities), and false for -0.0 < +0.0. Written with & rather than &&: the few integer compares
// cost less than branches on them.
inline bool less(double a, double b) {
  return (kRankOfMinusInfinity <= rank(a)) & (rank(a) < rank(b)) & !both_zero(a, b) &
         (rank(b) <= kRankOfInfinity);
}

// Masks for SSE's bitwise operations (orpd, xorpd) on a double in a register. Those read no MXCSR
// bit and raise nothing, and they keep the value in the register it is handed back from (for
// 32-bit code, a store to memory and the x87 load). They are written out as asm because gcc's own
// sign flip, for its 16-byte mask, sets up a frame pointer in 32-bit code.
alignas(16) inline constexpr std::uint64_t kQuietMask[2] = {kQuiet, 0};
alignas(16) inline constexpr std::uint64_t kSignMask[2] = {kSign, 0};

// v as it came, except that a signalling NaN comes back quiet: its quiet bit set, payload and
// sign kept. 32-bit code returns a double through an x87 load, which would quiet it anyway, but
// with the x87 invalid-operation exception unmasked (as some hosts run) that load of a signalling
// NaN loads nothing and leaves the host a pending trap; quieted here first, the load raises
// nothing and every edition gives the same bits.
inline double quieted(double v) {
  if (is_nan(v)) [[unlikely]] {
    asm("orpd %1, %0" : "+x"(v) : "m"(kQuietMask));
  }
  return v;
}
// -v: the sign bit flipped, a NaN quieted as above, so that a NaN's sign flips too.
inline double flipped(double v) {
  v = quieted(v);
  asm("xorpd %1, %0" : "+x"(v) : "m"(kSignMask));
  return v;
}

}  // namespace kelmora::bits
