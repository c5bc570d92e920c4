/* int kh_invoke(void): one call with the Microsoft x64 convention under a chosen MXCSR and x87
 * control word.
 *
 * The argument block is one 8-byte slot per argument; slots 0-3 go into RCX, RDX, R8, R9 or
 * XMM0-XMM3 (host.c picks by their kinds: kh_gpr_args, kh_xmm_args), the rest on the stack above
 * the callee's 32-byte home area ([rsp+8] on entry), which holds no argument, as after a real caller. The callee-saved
 * registers (RBX, RBP, RDI, RSI, R12-R15, XMM6-XMM15) are seeded before the call and stored right
 * after it, with RAX, XMM0 and the floating-point state, before any host instruction runs.
 * kh_recover is where the host's exception handler resumes after a trap in the callee. */
        .intel_syntax noprefix

        .bss
        .balign 16
        .globl kh_fn, kh_image, kh_block_size, kh_image_size, kh_misalign, kh_mxcsr, kh_fpcw
        .globl kh_rax, kh_xmm0, kh_saved, kh_xmm_saved, kh_eflags, kh_mxcsr_after
        .globl kh_rsp_before, kh_rsp_after, kh_fpu, kh_canary_after, kh_host_rsp, kh_gpr_args, kh_xmm_args
kh_fn:             .space 8
kh_image:          .space 8
kh_rax:            .space 8
kh_xmm0:           .space 8
kh_rsp_before:     .space 8
kh_rsp_after:      .space 8
kh_host_rsp:       .space 8
kh_gpr_args:       .space 32
kh_xmm_args:       .space 32
kh_saved:          .space 64    /* RBX, RBP, RDI, RSI, R12, R13, R14, R15 as the callee left them */
kh_xmm_saved:      .space 160   /* XMM6-XMM15 as the callee left them */
kh_host_xmm:       .space 160
kh_block_size:     .space 4
kh_image_size:     .space 4
kh_misalign:       .space 4
kh_mxcsr:          .space 4
kh_fpcw:           .space 4
kh_eflags:         .space 4
kh_mxcsr_after:    .space 4
kh_host_mxcsr:     .space 4
kh_host_fpcw:      .space 4
        .balign 16
kh_fpu:            .space 108
        .balign 16
kh_canary_after:   .space 64
        .balign 16
kh_scratch_stack:  .space 256
kh_scratch_top:

        .section .rdata, "dr"
        .balign 16
        .globl kh_xmm_seeds
/* XMM6-XMM15 as the callee finds them: 160 different bytes, 0x60 to 0xFF, so that a register
 * overwritten by another, or shuffled in place, no longer holds its own. */
kh_xmm_seeds:
        .set seed, 0x60
        .rept 160
        .byte seed
        .set seed, seed + 1
        .endr

/* XMM6-XMM15 to or from the ten 16-byte slots at [base] */
        .macro store_xmm6_15 base
        .irp k, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        movdqu [\base + 16 * (\k - 6)], xmm\k
        .endr
        .endm
        .macro load_xmm6_15 base
        .irp k, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        movdqu xmm\k, [\base + 16 * (\k - 6)]
        .endr
        .endm

        .text
        .globl kh_invoke, kh_recover
kh_invoke:
        push rbp
        push rbx
        push rsi
        push rdi
        push r12
        push r13
        push r14
        push r15
        mov [rip + kh_host_rsp], rsp
        stmxcsr [rip + kh_host_mxcsr]
        fnstcw [rip + kh_host_fpcw]
        lea rax, [rip + kh_host_xmm]
        store_xmm6_15 rax

        /* block + canary below the host's frame; RSP 16-aligned at the call */
        mov rax, rsp
        mov ecx, [rip + kh_image_size]
        sub rax, rcx
        sub rax, 64
        and rax, -16
        mov rsp, rax
        mov rsi, [rip + kh_image]
        mov rdi, rsp
        cld
        rep movsb
        mov [rip + kh_rsp_before], rsp

        /* callee-saved seeds: each register its own pattern */
        lea rax, [rip + kh_xmm_seeds]
        load_xmm6_15 rax
        mov rbx, 0xB1B2B3B4B5B6B7B8
        mov rbp, 0xE1E2E3E4E5E6E7E8
        mov rdi, 0xD1D2D3D4D5D6D7D8
        mov rsi, 0x5152535455565758
        mov r12, 0x1112131415161718
        mov r13, 0x2122232425262728
        mov r14, 0x3132333435363738
        mov r15, 0x4142434445464748

        mov rcx, [rip + kh_gpr_args]
        mov rdx, [rip + kh_gpr_args + 8]
        mov r8, [rip + kh_gpr_args + 16]
        mov r9, [rip + kh_gpr_args + 24]
        movq xmm0, [rip + kh_xmm_args]
        movq xmm1, [rip + kh_xmm_args + 8]
        movq xmm2, [rip + kh_xmm_args + 16]
        movq xmm3, [rip + kh_xmm_args + 24]
        /* A caller leaves the home area unwritten: signalling NaNs there, not the arguments, so a
         * callee that reads a register argument from its home slot gets neither value nor luck. */
        mov rax, 0x7FF0DEADBEEF0001
        mov [rsp + 0], rax
        inc rax
        mov [rsp + 8], rax
        inc rax
        mov [rsp + 16], rax
        inc rax
        mov [rsp + 24], rax
        fninit
        fldcw [rip + kh_fpcw]
        ldmxcsr [rip + kh_mxcsr]
        call [rip + kh_fn]

        mov [rip + kh_rax], rax
        movq [rip + kh_xmm0], xmm0
        mov [rip + kh_rsp_after], rsp
        lea rsp, [rip + kh_scratch_top]
        pushfq
        pop rax
        mov [rip + kh_eflags], eax
        lea rax, [rip + kh_saved]
        mov [rax + 0], rbx
        mov [rax + 8], rbp
        mov [rax + 16], rdi
        mov [rax + 24], rsi
        mov [rax + 32], r12
        mov [rax + 40], r13
        mov [rax + 48], r14
        mov [rax + 56], r15
        stmxcsr [rip + kh_mxcsr_after]
        fnsave [rip + kh_fpu]
        ldmxcsr [rip + kh_host_mxcsr]
        fldcw [rip + kh_host_fpcw]
        lea rax, [rip + kh_xmm_saved]
        store_xmm6_15 rax

        cld
        mov rsi, [rip + kh_rsp_before]
        mov ecx, [rip + kh_block_size]
        add rsi, rcx
        lea rdi, [rip + kh_canary_after]
        mov ecx, 64
        rep movsb
        xor eax, eax
        jmp kh_return

kh_recover:
        fninit
        fldcw [rip + kh_host_fpcw]
        ldmxcsr [rip + kh_host_mxcsr]
        cld
        mov eax, -1
kh_return:
        mov rsp, [rip + kh_host_rsp]
        lea rcx, [rip + kh_host_xmm]
        load_xmm6_15 rcx
        pop r15
        pop r14
        pop r13
        pop r12
        pop rdi
        pop rsi
        pop rbx
        pop rbp
        ret
