/* One call of an export under a chosen floating-point state, made and read back in assembly
 * (call_<arch>.S), so that none of the caller's compiled code runs under that state: the
 * self-check's calls and the test host's (tools/kelmora_hosts/native). Each thread has its own frame, found
 * through the thread-local slot kc_tls_index. */
#ifndef KELMORA_CHECK_CALL_H
#define KELMORA_CHECK_CALL_H

#include <stddef.h>
#include <stdint.h>

/* The offsets are in frame.inc too, for the assembly: keep both in step (the asserts check this side). */
struct kc_frame {
  union {
    void (*fn)(void);        /* 0 */
    uint64_t fn_slot;        /* the same size in both editions */
  };
  uint32_t size;             /* 8: bytes of the argument block */
  uint32_t mxcsr;            /* 12: the caller's state for the call */
  uint32_t fpcw;             /* 16 */
  uint32_t mxcsr_after;      /* 20: as the callee left it */
  uint64_t result;           /* 24: RAX or EAX */
  uint64_t result_double;    /* 32: XMM0, or ST(0) stored as a double (win32) */
  uint64_t sp_before;        /* 40 */
  uint64_t sp_after;         /* 48 */
  uint64_t host_sp;          /* 56 */
  uint32_t host_mxcsr;       /* 64 */
  uint32_t host_fpcw;        /* 68 */
  uint32_t kept[4];          /* 72: win32: EBX, ESI, EDI, EBP as the callee left them */
  unsigned char block[96];   /* 88: win32: stdcall's; x64: one 8-byte slot per argument, from the fifth on the stack */
  unsigned char fpu[108];    /* 184: fnsave image, as the callee left the x87 */
  volatile int32_t in_call;  /* 292: set around the call, for the trap handler */
  uint32_t trap_code;        /* 296 */
  uint64_t canary_at;        /* 304: the 64 bytes above the arguments, which the callee must leave alone */
  uint32_t strays;           /* 312: how many of those bytes it changed */
  uint32_t mxcsr_seen;       /* 316: MXCSR read back just before the call, in the call's state */
  uint32_t fpcw_seen;        /* 320: the x87 control word likewise (its low 16 bits) */
  uint64_t kept64[8];        /* 328: x64: RBX, RBP, RDI, RSI, R12-R15 as the callee left them */
  unsigned char kept_xmm[160]; /* 392: x64: XMM6-XMM15 likewise */
  uint32_t misalign;         /* 552: win32: added to ESP's 16-byte alignment at the call */
  uint32_t eflags;           /* 556: as the callee left them (the direction flag: bit 10) */
  uint64_t gpr_args[4];      /* 560: x64: RCX, RDX, R8, R9 at the call */
  uint64_t xmm_args[4];      /* 592: x64: XMM0-XMM3 at the call (the low halves) */
};
#define KC_AT(field, offset) _Static_assert(offsetof(struct kc_frame, field) == offset, "frame.inc: " #field)
KC_AT(size, 8); KC_AT(mxcsr, 12); KC_AT(fpcw, 16); KC_AT(mxcsr_after, 20); KC_AT(result, 24);
KC_AT(result_double, 32); KC_AT(sp_before, 40); KC_AT(sp_after, 48); KC_AT(host_sp, 56);
KC_AT(host_mxcsr, 64); KC_AT(host_fpcw, 68); KC_AT(kept, 72); KC_AT(block, 88); KC_AT(fpu, 184);
KC_AT(canary_at, 304); KC_AT(strays, 312); KC_AT(mxcsr_seen, 316); KC_AT(fpcw_seen, 320); KC_AT(kept64, 328);
KC_AT(kept_xmm, 392); KC_AT(misalign, 552); KC_AT(eflags, 556); KC_AT(gpr_args, 560); KC_AT(xmm_args, 592);
#undef KC_AT

/* Seeds of the callee-saved registers on win32, which the callee must hand back. */
#define KC_EBX 0xB1B2B3B4u
#define KC_ESI 0x51525354u
#define KC_EDI 0xD1D2D3D4u
#define KC_EBP 0xE1E2E3E4u

/* x64: the seeds of RBX, RBP, RDI, RSI, R12-R15 and of XMM6-XMM15 (two words each, low first),
 * all different, so that a register swapped for another shows too. */
extern const uint64_t kc_seed_gpr[8];
extern const uint64_t kc_seed_xmm[20];

/* Where Windows may start a function of the check with the stack 4-aligned only (win32), gcc is
 * told to realign it; x64 starts every function 16-aligned, and its unwind data cannot describe
 * a realigned frame. */
#if defined(__x86_64__)
#define KC_ALIGNED
#else
#define KC_ALIGNED __attribute__((force_align_arg_pointer))
#endif

extern uintptr_t kc_tls_index; /* TlsAlloc's; below 64, so that its slot sits in the TEB */

#define KC_DIRECTION_FLAG 0x400u  /* in eflags */

/* 0 after a return; 1 when the trap handler ended the call at kc_recover. */
int kc_call(struct kc_frame *f);
void kc_recover(void);

#endif
