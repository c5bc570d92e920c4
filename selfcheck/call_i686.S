/* int kc_call(struct kc_frame *f) for win32 (see call.h): the stdcall argument block at ESP,
 * 16-aligned plus f->misalign, with 64 bytes of canary above it; the callee-saved registers seeded.
 * After the call every register and the x87 and SSE state are stored before anything else runs,
 * into the frame found again through the thread's TLS slot (fs:[0xE10 + 4 * index]) with ECX,
 * which the callee need not keep. Nothing is pushed where the callee left ESP: with too many bytes
 * removed, that is inside the canary. The x87 result is read from the fnsave image
 * and stored as a double under fnsave's fresh control word (every exception masked): the value
 * came from a double, so the store is exact. */
        .intel_syntax noprefix
#include "frame.inc"

        .macro frame_from_tls reg
        mov \reg, [_kc_tls_index]
        mov \reg, fs:[0xE10 + \reg * 4]
        .endm

        canary_table

        .bss
        .balign 4
        .globl _kc_tls_index
_kc_tls_index:  .space 4

        .text
        .globl _kc_call, _kc_recover
        # Both are functions to the linker: the control-flow guard's table lists every function
        # whose address the image holds, and the trap handler resumes at kc_recover.
        .def _kc_call; .scl 2; .type 32; .endef
        .def _kc_recover; .scl 2; .type 32; .endef
_kc_call:
        push ebp
        push ebx
        push esi
        push edi
        mov edx, [esp + 20]
        mov [edx + HOST_SP], esp
        stmxcsr [edx + HOST_MXCSR]
        fnstcw [edx + HOST_FPCW]

        /* the arguments, then the canary, ending at least 20 bytes below the saved registers */
        mov eax, esp
        sub eax, [edx + SIZE]
        sub eax, CANARY + 32
        and eax, -16
        add eax, [edx + MISALIGN]
        mov esp, eax
        lea esi, [edx + BLOCK]
        mov edi, esp
        mov ecx, [edx + SIZE]
        cld
        rep movsb
        mov [edx + CANARY_AT], edi
        mov esi, offset canary_pattern
        mov ecx, CANARY
        rep movsb
        mov [edx + SP_BEFORE], esp
        mov ebx, SEED_EBX
        mov esi, SEED_ESI
        mov edi, SEED_EDI
        mov ebp, SEED_EBP
        fninit
        fldcw [edx + FPCW]
        ldmxcsr [edx + MXCSR]
        stmxcsr [edx + MXCSR_SEEN]
        fnstcw [edx + FPCW_SEEN]
        call [edx + FN]

        frame_from_tls ecx
        mov [ecx + RESULT], eax
        mov [ecx + KEPT], ebx
        mov [ecx + KEPT + 4], esi
        mov [ecx + KEPT + 8], edi
        mov [ecx + KEPT + 12], ebp
        mov [ecx + SP_AFTER], esp
        mov esp, [ecx + HOST_SP]
        pushfd
        pop dword ptr [ecx + EFLAGS]
        stmxcsr [ecx + MXCSR_AFTER]
        fnsave [ecx + FPU]
        fld tbyte ptr [ecx + FPU + 28]
        fstp qword ptr [ecx + RESULT_DOUBLE]
        fninit
        fldcw [ecx + HOST_FPCW]
        ldmxcsr [ecx + HOST_MXCSR]
        cld
        /* strays: how many canary bytes changed, counted 16 at a time (SSE2, no popcnt) */
        mov edi, [ecx + CANARY_AT]
        xor eax, eax
        xor edx, edx
4:      movdqu xmm0, [edi + edx]
        pcmpeqb xmm0, [canary_pattern + edx]
        pmovmskb ebx, xmm0
        xor ebx, 0xFFFF
        jz 6f
5:      inc eax
        lea esi, [ebx - 1]
        and ebx, esi
        jnz 5b
6:      add edx, 16
        cmp edx, CANARY
        jb 4b
        mov [ecx + STRAYS], eax
        xor eax, eax
        jmp 2f

_kc_recover:
        frame_from_tls eax
        fninit
        fldcw [eax + HOST_FPCW]
        ldmxcsr [eax + HOST_MXCSR]
        mov esp, [eax + HOST_SP]
        mov eax, 1
2:      cld
        pop edi
        pop esi
        pop ebx
        pop ebp
        ret
