/* The road's calls into the DLL (road_core.c), each through a guard that holds the Windows x64
 * convention to account: the guard seeds every callee-saved register (RBX, RBP, RDI, RSI,
 * R12-R15, XMM6-XMM15), calls the export with the caller's arguments where they are (registers,
 * home area, stack), and afterwards checks those registers, RSP and the direction flag. A breach
 * is recorded (the first one only: road_guard_fault, a bit mask, with the export's slot), and the
 * caller gets its own registers and stack back either way, so the road can stop at the end of the
 * row instead of running on with its registers gone. Not reentrant: the road is one thread.
 *
 * Fault bits: 0-7 RBX, RBP, RDI, RSI, R12, R13, R14, R15; 8 the direction flag set; 9-18
 * XMM6-XMM15; 19 RSP not where it was. */
        .intel_syntax noprefix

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

        .section .rdata, "dr"
        .balign 16
/* What the callee finds in XMM6-XMM15: 160 different bytes, so that a register overwritten by
 * another, or shuffled in place, no longer holds its own. */
guard_xmm_seeds:
        .set seed, 0x60
        .rept 160
        .byte seed
        .set seed, seed + 1
        .endr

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

        .macro gpr_seeds
        mov rbx, 0xB1B2B3B4B5B6B7B8
        mov rbp, 0xE1E2E3E4E5E6E7E8
        mov rdi, 0xD1D2D3D4D5D6D7D8
        mov rsi, 0x5152535455565758
        mov r12, 0x1112131415161718
        mov r13, 0x2122232425262728
        mov r14, 0x3132333435363738
        mov r15, 0x4142434445464748
        .endm

        /* bit \bit of ECX set unless \reg holds \seed (R10 is scratch) */
        .macro check_gpr reg, seed, bit
        mov r10, \seed
        cmp \reg, r10
        je 1f
        or ecx, 1 << \bit
1:
        .endm

        /* RCX |= \reg ^ \seed (RDX and R10 are scratch) */
        .macro xor_seed reg, seed
        mov rdx, \reg
        mov r10, \seed
        xor rdx, r10
        or rcx, rdx
        .endm

guard_call:
        pop qword ptr [rip + guard_ret]
        mov [rip + guard_rsp], rsp
        lea rax, [rip + guard_saved]
        mov [rax], rbx
        mov [rax + 8], rbp
        mov [rax + 16], rdi
        mov [rax + 24], rsi
        mov [rax + 32], r12
        mov [rax + 40], r13
        mov [rax + 48], r14
        mov [rax + 56], r15
        lea rax, [rip + guard_xmm_saved]
        .irp k, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        movdqu [rax + 16 * (\k - 6)], xmm\k
        .endr
        lea rax, [rip + guard_xmm_seeds]
        .irp k, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        movdqu xmm\k, [rax + 16 * (\k - 6)]
        .endr
        gpr_seeds
        mov eax, [rip + guard_slot]
        lea r10, [rip + road_guard_fn]
        call [r10 + rax * 8]

        /* RAX and XMM0 hold the result: RCX, RDX, R10, R11, XMM1 and XMM2 only from here on. One
         * test of everything, with no branch before it; which register, only once one changed. */
        mov rcx, rbx
        mov r10, 0xB1B2B3B4B5B6B7B8
        xor rcx, r10
        xor_seed rbp, 0xE1E2E3E4E5E6E7E8
        xor_seed rdi, 0xD1D2D3D4D5D6D7D8
        xor_seed rsi, 0x5152535455565758
        xor_seed r12, 0x1112131415161718
        xor_seed r13, 0x2122232425262728
        xor_seed r14, 0x3132333435363738
        xor_seed r15, 0x4142434445464748
        lea r11, [rip + guard_xmm_seeds]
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
        mov rdx, rsp
        sub rdx, [rip + guard_rsp]
        or rcx, rdx
        pushfq
        pop rdx
        and edx, 0x400
        or rcx, rdx
        jnz guard_fault
guard_back:
        mov rsp, [rip + guard_rsp]
        lea rdx, [rip + guard_saved]
        mov rbx, [rdx]
        mov rbp, [rdx + 8]
        mov rdi, [rdx + 16]
        mov rsi, [rdx + 24]
        mov r12, [rdx + 32]
        mov r13, [rdx + 40]
        mov r14, [rdx + 48]
        mov r15, [rdx + 56]
        lea rdx, [rip + guard_xmm_saved]
        .irp k, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        movdqu xmm\k, [rdx + 16 * (\k - 6)]
        .endr
        push qword ptr [rip + guard_ret]
        ret

/* The call broke the convention: which way, into road_guard_fault (the first such call only). */
guard_fault:
        xor ecx, ecx
        check_gpr rbx, 0xB1B2B3B4B5B6B7B8, 0
        check_gpr rbp, 0xE1E2E3E4E5E6E7E8, 1
        check_gpr rdi, 0xD1D2D3D4D5D6D7D8, 2
        check_gpr rsi, 0x5152535455565758, 3
        check_gpr r12, 0x1112131415161718, 4
        check_gpr r13, 0x2122232425262728, 5
        check_gpr r14, 0x3132333435363738, 6
        check_gpr r15, 0x4142434445464748, 7
        lea r11, [rip + guard_xmm_seeds]
        .irp k, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        movdqu xmm1, [r11 + 16 * (\k - 6)]
        pcmpeqb xmm1, xmm\k
        pmovmskb edx, xmm1
        cmp edx, 0xFFFF
        je 1f
        or ecx, 1 << (\k + 3)
1:
        .endr
        cmp rsp, [rip + guard_rsp]
        je 1f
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
