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
extern uint32_t kh_eax, kh_ebx, kh_esi, kh_edi, kh_ebp, kh_eflags, kh_mxcsr_after;
extern uint32_t kh_esp_before, kh_esp_after;
extern unsigned char kh_fpu[108];                /* fnsave image: environment, then ST(0)..ST(7) */
extern unsigned char kh_canary_after[KH_CANARY];

/* The register values the callee finds, and must hand back. */
#define KH_EBX 0xB1B2B3B4u
#define KH_ESI 0x51525354u
#define KH_EDI 0xD1D2D3D4u
#define KH_EBP 0xE1E2E3E4u

/* 0 after a normal return; -1 when an exception ended the call and kh_recover resumed. */
int kh_invoke(void);
void kh_recover(void);
extern uint32_t kh_host_esp;

#endif
