// kelmora: the indicator DLL's own exports and its entry point. The running sums and the
// least-squares coefficients come from the core library; kelmora.def lists every name.
#include "kelmora/arithmetic.hpp"
#include "kelmora/boundary.hpp"

using kelmora::boundary::Scratch;
using kelmora::boundary::unguarded;

// Loading and unloading do nothing: every reason succeeds.
KELMORA_EXPORT int DllMain(void* /*instance*/, unsigned /*reason*/, void* /*reserved*/) { return 1; }

KELMORA_EXPORT int period_ch(double /*lead*/) { return kelmora::kPeriod; }
KELMORA_EXPORT int atrperiod_ch(double /*lead*/) { return kelmora::kAtrPeriod; }
KELMORA_EXPORT double ATRHI_ch(double /*lead*/) { return kelmora::kAtrHi; }  // also ATRLO_ch
KELMORA_EXPORT double ATRMI_ch(double /*lead*/) { return kelmora::kAtrMid; }

// Comparisons and a sign flip on the bits: no guard.
KELMORA_EXPORT double gap_ch(double lead, double level, double mag_hi, double mag_mid, double mag_lo,
                             double dir) {
  return unguarded(Scratch{lead}, kelmora::gap_magnitude, level, mag_hi, mag_mid, mag_lo, dir);
}
