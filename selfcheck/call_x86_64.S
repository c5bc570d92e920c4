/* int kc_call(struct kc_frame *f) for x64 (see call.h). Arguments: slot k of gpr_args in RCX, RDX,
 * R8, R9 and of xmm_args in XMM0-XMM3, block's slots from the fifth on on the stack above the
 * 32-byte home area, which holds signalling NaNs, not the arguments, as a real caller leaves it
 * unwritten. Every register the callee must keep (RBX, RBP, RDI, RSI, R12-R15, XMM6-XMM15) holds
 * a distinct seed (kc_seed_gpr, kc_seed_xmm) for the call and is stored as it came back before
 * anything else runs. After the call the frame is found again through the thread's TLS slot
 * (gs:[0x1480 + 8 * index]) with R10, which the callee need not keep, and nothing is pushed where
 * the callee left RSP. The frame has a fixed size, so that its unwind data (.seh_*) needs no frame
 * register (RBP is seeded too) and lets Windows walk through it while a callee faults. */
        .intel_syntax noprefix
#include "frame.inc"

        .macro frame_from_tls reg
        mov \reg, [rip + kc_tls_index]
        mov \reg, gs:[0x1480 + \reg * 8]
        .endm

        canary_table

        .bss
        .balign 8
        .globl kc_tls_index
kc_tls_index:   .space 8

        .section .rdata, "dr"
        .balign 16
        .globl kc_seed_gpr, kc_seed_xmm
kc_seed_gpr:
        .quad 0xB1B2B3B4B5B6B7B8, 0xE1E2E3E4E5E6E7E8, 0xD1D2D3D4D5D6D7D8, 0x5152535455565758
        .quad 0xC1C2C3C4C5C6C7C8, 0xC9CACBCCCDCECFC0, 0x9192939495969798, 0x999A9B9C9D9E9F90
/* Each XMM seed's low half is a NaN and its high half a number, both of their own. */
kc_seed_xmm:
        .irp k, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        .quad 0x7FF0000000000000 + (\k << 48) + \k, 0x4000000000000000 + (\k << 48) + \k
        .endr

        .text
        .globl kc_call, kc_recover
        # Both are functions to the linker: the control-flow guard's table lists every function
        # whose address the image holds, and the trap handler resumes at kc_recover.
        .def kc_call; .scl 2; .type 32; .endef
        .def kc_recover; .scl 2; .type 32; .endef
        .seh_proc kc_call
kc_call:
        .irp r, rbp, rbx, rsi, rdi, r12, r13, r14, r15
        push \r
        .seh_pushreg \r
        .endr
        /* [rsp, +CALL_AREA): home area, stack arguments, canary; then XMM6-XMM15 */
        sub rsp, CALL_AREA + 168
        .seh_stackalloc CALL_AREA + 168
        .irp k, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        movdqu [rsp + CALL_AREA + 16 * (\k - 6)], xmm\k
        .seh_savexmm xmm\k, CALL_AREA + 16 * (\k - 6)
        .endr
        .seh_endprologue
        mov r10, rcx
        mov [r10 + HOST_SP], rsp
        stmxcsr [r10 + HOST_MXCSR]
        fnstcw [r10 + HOST_FPCW]

        mov r11d, [r10 + SIZE]
        cmp r11d, 32
        jae 3f
        mov r11d, 32
3:      cld
        mov ecx, [r10 + SIZE]
        sub rcx, 32
        jbe 1f
        lea rsi, [r10 + BLOCK + 32]
        lea rdi, [rsp + 32]
        rep movsb
1:      lea rdi, [rsp + r11]
        mov [r10 + CANARY_AT], rdi
        lea rsi, [rip + canary_pattern]
        mov ecx, CANARY
        rep movsb
        mov rax, 0x7FF0DEADBEEF0001
        .irp k, 0, 8, 16, 24
        mov [rsp + \k], rax
        inc rax
        .endr
        mov [r10 + SP_BEFORE], rsp
        lea r11, [rip + kc_seed_gpr]
        kept_gprs_from r11
        lea r11, [rip + kc_seed_xmm]
        kept_xmms_from r11
        mov rcx, [r10 + GPR_ARGS]
        mov rdx, [r10 + GPR_ARGS + 8]
        mov r8, [r10 + GPR_ARGS + 16]
        mov r9, [r10 + GPR_ARGS + 24]
        movq xmm0, [r10 + XMM_ARGS]
        movq xmm1, [r10 + XMM_ARGS + 8]
        movq xmm2, [r10 + XMM_ARGS + 16]
        movq xmm3, [r10 + XMM_ARGS + 24]
        fninit
        fldcw [r10 + FPCW]
        ldmxcsr [r10 + MXCSR]
        stmxcsr [r10 + MXCSR_SEEN]
        fnstcw [r10 + FPCW_SEEN]
        call [r10 + FN]

        frame_from_tls r10
        mov [r10 + RESULT], rax
        kept_gprs_to r10+KEPT64
        kept_xmms_to r10+KEPT_XMM
        movq [r10 + RESULT_DOUBLE], xmm0
        mov [r10 + SP_AFTER], rsp
        mov rsp, [r10 + HOST_SP]
        pushfq
        pop rax
        mov [r10 + EFLAGS], eax
        stmxcsr [r10 + MXCSR_AFTER]
        fnsave [r10 + FPU]
        fldcw [r10 + HOST_FPCW]
        ldmxcsr [r10 + HOST_MXCSR]
        cld
        /* strays: how many canary bytes changed, counted 16 at a time */
        mov rdi, [r10 + CANARY_AT]
        lea rsi, [rip + canary_pattern]
        xor eax, eax
        xor edx, edx
4:      movdqu xmm0, [rdi + rdx]
        pcmpeqb xmm0, [rsi + rdx]
        pmovmskb ecx, xmm0
        xor ecx, 0xFFFF
        jz 6f
5:      inc eax
        lea r11d, [rcx - 1]
        and ecx, r11d
        jnz 5b
6:      add edx, 16
        cmp edx, CANARY
        jb 4b
        mov [r10 + STRAYS], eax
        xor eax, eax
        jmp 2f

kc_recover:
        frame_from_tls rax
        fninit
        fldcw [rax + HOST_FPCW]
        ldmxcsr [rax + HOST_MXCSR]
        mov rsp, [rax + HOST_SP]
        mov eax, 1
2:      cld
        .irp k, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        movdqu xmm\k, [rsp + CALL_AREA + 16 * (\k - 6)]
        .endr
        add rsp, CALL_AREA + 168
        pop r15
        pop r14
        pop r13
        pop r12
        pop rdi
        pop rsi
        pop rbx
        pop rbp
        ret
        .seh_endproc
