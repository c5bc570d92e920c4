/* The road's calls into the DLL (road_core.c), each through a guard that holds the Windows x64
 * convention to account: the guard seeds every callee-saved register (RBX, RBP, RDI, RSI,
 * R12-R15, XMM6-XMM15) as the call harness does (kc_seed_gpr, kc_seed_xmm: selfcheck/call_x86_64.S,
 * which the host links too), calls the export with the caller's arguments where they are (registers,
 * home area, stack), and afterwards checks those registers, RSP and the direction flag. A breach
 * is recorded (the first one only: road_guard_fault, a bit mask, with the export's slot), and the
 * caller gets its own registers and stack back either way, so the road can stop at the end of the
 * row instead of running on with its registers gone. Not reentrant: the road is one thread.
 *
 * Fault bits: 0-7 RBX, RBP, RDI, RSI, R12, R13, R14, R15; 8 the direction flag set; 9-18
 * XMM6-XMM15; 19 RSP not where it was. */
        .intel_syntax noprefix
#include "frame.inc"

        .bss
        .balign 16
        .globl road_guard_fn, road_guard_pops, road_guard_fault, road_guard_fault_slot, road_guard_fault_popped
guard_xmm_saved:          .space 160   /* the caller's XMM6-XMM15 */
guard_saved:              .space 64    /* the caller's RBX, RBP, RDI, RSI, R12-R15 */
road_guard_fn:            .space 80    /* the exports, in the road's order */
road_guard_pops:          .space 40    /* unused on x64: the caller removes the arguments */
road_guard_fault:         .space 4
road_guard_fault_slot:    .space 4
road_guard_fault_popped:  .space 4
guard_slot:               .space 4
guard_ret:                .space 8
guard_rsp:                .space 8
                          .space 8
guard_stack:                           /* for the flags */

        .text
        .macro entry k
        .globl road_guard_\k
road_guard_\k:
        mov dword ptr [rip + guard_slot], \k
        jmp guard_call
        .endm
        entry 0
        entry 1
        entry 2
        entry 3
        entry 4
        entry 5
        entry 6
        entry 7
        entry 8
        entry 9

        /* bit \bit of ECX set unless \reg holds its seed, at [R11 + 8 * \bit] */
        .macro check_gpr reg, bit
        cmp \reg, [r11 + 8 * \bit]
        je 1f
        or ecx, 1 << \bit
1:
        .endm

        /* RCX |= \reg ^ its seed, at [R11 + \at] (RDX is scratch) */
        .macro xor_seed reg, at
        mov rdx, \reg
        xor rdx, [r11 + \at]
        or rcx, rdx
        .endm

guard_call:
        pop qword ptr [rip + guard_ret]
        mov [rip + guard_rsp], rsp
        lea rax, [rip + guard_saved]
        kept_gprs_to rax
        lea rax, [rip + guard_xmm_saved]
        kept_xmms_to rax
        lea rax, [rip + kc_seed_xmm]
        kept_xmms_from rax
        lea rax, [rip + kc_seed_gpr]
        kept_gprs_from rax
        mov eax, [rip + guard_slot]
        lea r10, [rip + road_guard_fn]
        call [r10 + rax * 8]

        /* RAX and XMM0 hold the result: RCX, RDX, R10, R11, XMM1 and XMM2 only from here on. One
         * test of everything, with no branch before it; which register, only once one changed. */
        lea r11, [rip + kc_seed_gpr]
        mov rcx, rbx
        xor rcx, [r11]
        xor_seed rbp, 8
        xor_seed rdi, 16
        xor_seed rsi, 24
        xor_seed r12, 32
        xor_seed r13, 40
        xor_seed r14, 48
        xor_seed r15, 56
        lea r11, [rip + kc_seed_xmm]
        movdqu xmm1, [r11]
        pcmpeqb xmm1, xmm6
        .irp k, 7, 8, 9, 10, 11, 12, 13, 14, 15
        movdqu xmm2, [r11 + 16 * (\k - 6)]
        pcmpeqb xmm2, xmm\k
        pand xmm1, xmm2
        .endr
        pmovmskb edx, xmm1
        xor edx, 0xFFFF
        or rcx, rdx
        mov r10, rsp
        sub r10, [rip + guard_rsp]
        or rcx, r10
        /* the flags through a stack of the guard's own: where the callee left RSP may be anywhere */
        lea rsp, [rip + guard_stack]
        pushfq
        pop rdx
        and edx, 0x400
        or rcx, rdx
        jnz guard_fault
guard_back:
        mov rsp, [rip + guard_rsp]
        lea rdx, [rip + guard_saved]
        kept_gprs_from rdx
        lea rdx, [rip + guard_xmm_saved]
        kept_xmms_from rdx
        push qword ptr [rip + guard_ret]
        ret

/* The call broke the convention: which way, into road_guard_fault (the first such call only). */
guard_fault:
        xor ecx, ecx
        lea r11, [rip + kc_seed_gpr]
        check_gpr rbx, 0
        check_gpr rbp, 1
        check_gpr rdi, 2
        check_gpr rsi, 3
        check_gpr r12, 4
        check_gpr r13, 5
        check_gpr r14, 6
        check_gpr r15, 7
        lea r11, [rip + kc_seed_xmm]
        .irp k, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        movdqu xmm1, [r11 + 16 * (\k - 6)]
        pcmpeqb xmm1, xmm\k
        pmovmskb edx, xmm1
        cmp edx, 0xFFFF
        je 1f
        or ecx, 1 << (\k + 3)
1:
        .endr
        test r10, r10
        jz 1f
        or ecx, 1 << 19
1:      pushfq
        pop rdx
        test edx, 0x400
        jz 1f
        or ecx, 1 << 8
        cld
1:      cmp dword ptr [rip + road_guard_fault], 0
        jne guard_back
        mov [rip + road_guard_fault], ecx
        mov edx, [rip + guard_slot]
        mov [rip + road_guard_fault_slot], edx
        jmp guard_back
