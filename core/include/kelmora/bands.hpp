// The band edges, each written here only: a level is in a band for lower < level <= upper.
// bands.cpp decides with them; the Python package's loops decide the same without branches.
#pragma once

namespace kelmora::bands {

struct Band {
  double lower;
  double upper;
};
inline constexpr Band kGapMid{0.17, 0.26};  // gap_magnitude's mag_mid; mag_hi above it, mag_lo below
inline constexpr Band kRsi{0.17, 0.24};
inline constexpr Band kReg{0.15, 0.26};  // regl and regr

}  // namespace kelmora::bands
