/* int kc_call(struct kc_frame *f) for x64 (see call.h). Arguments: slot k in RCX, RDX, R8, R9
 * and in XMM0-XMM3 alike for k < 4 (the callee reads the one of its type), the rest on the stack
 * above the 32-byte home area. Every register the callee must keep (RBX, RBP, RDI, RSI, R12-R15,
 * XMM6-XMM15) holds a distinct seed (kc_seed_gpr, kc_seed_xmm) for the call and is stored as it
 * came back before anything else runs. After the call the frame is found again through the
 * thread's TLS slot (gs:[0x1480 + 8 * index]), never through a register the callee could have
 * changed. The frame has a fixed size, so that its unwind data (.seh_*) needs no frame register
 * (RBP is seeded too) and lets Windows walk through it while a callee faults. */
        .intel_syntax noprefix
#include "frame.inc"

        .macro frame_from_tls reg
        mov \reg, [rip + kc_tls_index]
        mov \reg, gs:[0x1480 + \reg * 8]
        .endm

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
        /* [rsp, +CALL_AREA): home area, stack arguments, 64 bytes of canary; then XMM6-XMM15 */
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
        mov ecx, 64
        mov al, 0xA5
        rep stosb
        mov [r10 + SP_BEFORE], rsp
        lea r11, [rip + kc_seed_gpr]
        mov rbx, [r11]
        mov rbp, [r11 + 8]
        mov rdi, [r11 + 16]
        mov rsi, [r11 + 24]
        mov r12, [r11 + 32]
        mov r13, [r11 + 40]
        mov r14, [r11 + 48]
        mov r15, [r11 + 56]
        lea r11, [rip + kc_seed_xmm]
        .irp k, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        movdqu xmm\k, [r11 + 16 * (\k - 6)]
        .endr
        mov rcx, [r10 + BLOCK]
        mov rdx, [r10 + BLOCK + 8]
        mov r8, [r10 + BLOCK + 16]
        mov r9, [r10 + BLOCK + 24]
        movq xmm0, rcx
        movq xmm1, rdx
        movq xmm2, r8
        movq xmm3, r9
        fninit
        fldcw [r10 + FPCW]
        ldmxcsr [r10 + MXCSR]
        stmxcsr [r10 + MXCSR_SEEN]
        fnstcw [r10 + FPCW_SEEN]
        call [r10 + FN]

        push rax
        frame_from_tls rax
        pop qword ptr [rax + RESULT]
        mov [rax + KEPT64], rbx
        mov [rax + KEPT64 + 8], rbp
        mov [rax + KEPT64 + 16], rdi
        mov [rax + KEPT64 + 24], rsi
        mov [rax + KEPT64 + 32], r12
        mov [rax + KEPT64 + 40], r13
        mov [rax + KEPT64 + 48], r14
        mov [rax + KEPT64 + 56], r15
        .irp k, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        movdqu [rax + KEPT_XMM + 16 * (\k - 6)], xmm\k
        .endr
        movq [rax + RESULT_DOUBLE], xmm0
        mov [rax + SP_AFTER], rsp
        stmxcsr [rax + MXCSR_AFTER]
        fnsave [rax + FPU]
        fldcw [rax + HOST_FPCW]
        ldmxcsr [rax + HOST_MXCSR]
        mov rdx, rax
        mov rdi, [rdx + CANARY_AT]
        mov ecx, 64
        mov al, 0xA5
        cld
        repe scasb
        setne byte ptr [rdx + STRAYS]
        mov rsp, [rdx + HOST_SP]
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
