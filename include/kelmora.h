/* kelmora.h: the exports of kelmora.dll (indicator) and kelmora_exit.dll (exit), for both
 * editions: 32-bit Windows (win32) and x64 Windows (win64).
 *
 * On win32 every function is stdcall; on x64 there is one calling convention and KELMORA_CALL
 * is empty. Every function takes numbers by value and returns one number; none keeps state.
 * The caller keeps the running sums of the least-squares fit and passes them back in. `lead`
 * is never used in arithmetic; b_ch, bb_ch, y_ch and x_ch return it when `denom` is zero.
 *
 * Link with libkelmora.dll.a and/or libkelmora_exit.dll.a (mingw) of the edition you build
 * for, or resolve the names with GetProcAddress. The running sums, c_ch and b_ch are in both
 * DLLs with the same results; a program that links both import libraries gets them from
 * whichever comes first.
 */
#ifndef KELMORA_H
#define KELMORA_H

#ifdef __cplusplus
extern "C" {
#endif

#define KELMORA_API __declspec(dllimport)
#if defined(_WIN64)
#define KELMORA_CALL
#else
#define KELMORA_CALL __stdcall
#endif

/* Both DLLs: running sums (add one observation (x, y) to the sums). */
KELMORA_API double KELMORA_CALL SUMy_ch(double lead, double sum_y, double sum_xy, double sum_x, double sum_xx, double sum_yy, double y, int x);
KELMORA_API double KELMORA_CALL SUMxy_ch(double lead, double sum_y, double sum_xy, double sum_x, double sum_xx, double sum_yy, double y, int x);
KELMORA_API double KELMORA_CALL SUMx_ch(double lead, double sum_y, double sum_xy, double sum_x, double sum_xx, double sum_yy, double y, int x);
KELMORA_API double KELMORA_CALL SUMxx_ch(double lead, double sum_y, double sum_xy, double sum_x, double sum_xx, double sum_yy, double y, int x);
KELMORA_API double KELMORA_CALL SUMyy_ch(double lead, double sum_y, double sum_xy, double sum_x, double sum_xx, double sum_yy, double y, int x);

/* Both DLLs: least-squares denominator and the slope with its sign reversed. */
KELMORA_API double KELMORA_CALL c_ch(double lead, double sum_y, double sum_xy, double sum_x, double sum_xx, double sum_yy, int n);
KELMORA_API double KELMORA_CALL b_ch(double lead, double sum_y, double sum_xy, double sum_x, double sum_xx, double sum_yy, int n, double denom);

/* kelmora.dll: fixed parameters and the band magnitude. */
KELMORA_API int KELMORA_CALL period_ch(double lead);
KELMORA_API int KELMORA_CALL atrperiod_ch(double lead);
KELMORA_API double KELMORA_CALL ATRHI_ch(double lead);
KELMORA_API double KELMORA_CALL ATRLO_ch(double lead);
KELMORA_API double KELMORA_CALL ATRMI_ch(double lead);
KELMORA_API double KELMORA_CALL gap_ch(double lead, double level, double mag_hi, double mag_mid, double mag_lo, double dir);

/* kelmora_exit.dll: fixed parameters and band classifiers. */
KELMORA_API int KELMORA_CALL ra_period_ch(double lead);
KELMORA_API int KELMORA_CALL regatr_period_ch(double lead);
KELMORA_API int KELMORA_CALL rsiatr_period_ch(double lead);
KELMORA_API int KELMORA_CALL regpatr_period_ch(double lead);
KELMORA_API int KELMORA_CALL tsatr_period_ch(double lead);
KELMORA_API double KELMORA_CALL rsi_ch(double lead, double level);
KELMORA_API double KELMORA_CALL regl_ch(double lead, double level);
KELMORA_API double KELMORA_CALL regr_ch(double lead, double level);
KELMORA_API double KELMORA_CALL regp_ch(double lead, double level);
KELMORA_API double KELMORA_CALL tsl_ch(double lead, double level);
KELMORA_API double KELMORA_CALL tsp_ch(double lead, double level);

/* kelmora_exit.dll: the fitted line. */
KELMORA_API double KELMORA_CALL bb_ch(double lead, double sum_y, double sum_xy, double sum_x, double sum_xx, double sum_yy, int n, double denom, double slope);
KELMORA_API double KELMORA_CALL y_ch(double lead, double sum_y, double sum_xy, double sum_x, double sum_xx, double sum_yy, int n, double denom, double slope);
KELMORA_API double KELMORA_CALL x_ch(double lead, double sum_y, double sum_xy, double sum_x, double sum_xx, double sum_yy, int n, double denom, double slope, double intercept);

/* kelmora_exit.dll: exit tests (1 or 0 for side 1 or -1; any other side comes back as it is). */
KELMORA_API int KELMORA_CALL exrsi_ch(double lead, double value, double bound, int side);
KELMORA_API int KELMORA_CALL exreg_ch(double lead, double value, double bound, int side);
KELMORA_API int KELMORA_CALL exregp_ch(double lead, double value, double bound, int side);
KELMORA_API int KELMORA_CALL exts_ch(double lead, double value, double bound, int side);

#ifdef __cplusplus
}
#endif

#endif /* KELMORA_H */
