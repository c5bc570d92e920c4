/* The call path of the real host: the hostile state set, the call made and the state read back,
 * all in assembly (invoke_<arch>.S), so that none of the host's compiled code runs in between. */
#ifndef KELMORA_REALHOST_INVOKE_H
#define KELMORA_REALHOST_INVOKE_H

#include <stdint.h>

enum { KH_CANARY = 64 };  /* bytes above the argument block that the callee must leave alone */

/* In: set by the C side before kh_invoke. */
extern void *kh_fn;
extern const unsigned char *kh_image; /* argument block, then KH_CANARY bytes of canary */
extern uint32_t kh_block_size, kh_image_size, kh_misalign, kh_mxcsr, kh_fpcw;

/* Out: as the callee left them. */
extern uint32_t kh_eflags, kh_mxcsr_after;
extern unsigned char kh_fpu[108];                /* fnsave image: environment, then ST(0)..ST(7) */
extern unsigned char kh_canary_after[KH_CANARY];

#if defined(__x86_64__)
extern uint64_t kh_rax, kh_xmm0, kh_rsp_before, kh_rsp_after;
extern uint64_t kh_gpr_args[4], kh_xmm_args[4]; /* RCX, RDX, R8, R9 and XMM0-XMM3 at the call */
extern uint64_t kh_saved[8];          /* RBX, RBP, RDI, RSI, R12, R13, R14, R15 */
extern unsigned char kh_xmm_saved[160]; /* XMM6-XMM15 */
extern const unsigned char kh_xmm_seeds[160]; /* what the callee finds in XMM6-XMM15 */
/* The values the callee finds in them (see the seeds in invoke_x86_64.S). */
static const uint64_t kh_seeds[8] = {0xB1B2B3B4B5B6B7B8ull, 0xE1E2E3E4E5E6E7E8ull, 0xD1D2D3D4D5D6D7D8ull,
                                     0x5152535455565758ull, 0x1112131415161718ull, 0x2122232425262728ull,
                                     0x3132333435363738ull, 0x4142434445464748ull};
#else
extern uint32_t kh_eax, kh_ebx, kh_esi, kh_edi, kh_ebp, kh_esp_before, kh_esp_after, kh_host_esp;
/* The register values the callee finds, and must hand back. */
#define KH_EBX 0xB1B2B3B4u
#define KH_ESI 0x51525354u
#define KH_EDI 0xD1D2D3D4u
#define KH_EBP 0xE1E2E3E4u
#endif

/* 0 after a normal return; -1 when an exception ended the call and kh_recover resumed. */
int kh_invoke(void);
void kh_recover(void);

#endif
