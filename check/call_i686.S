/* int kc_call(struct kc_frame *f) for win32 (see call.h): the stdcall argument block at ESP,
 * 16-aligned, the callee-saved registers seeded; after the call every register and the x87 and
 * SSE state are stored before anything else runs, into the frame found again through the
 * thread's TLS slot (fs:[0xE10 + 4 * index]). The x87 result is read from the fnsave image and
 * stored as a double under the self-check's own control word (every exception masked): the
 * value came from a double, so the store is exact. */
        .intel_syntax noprefix
#include "frame.inc"

        .macro frame_from_tls reg
        mov \reg, [_kc_tls_index]
        mov \reg, fs:[0xE10 + \reg * 4]
        .endm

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

        /* the arguments, then 64 bytes of canary */
        mov eax, esp
        sub eax, [edx + SIZE]
        sub eax, 64
        and eax, -16
        mov esp, eax
        lea esi, [edx + BLOCK]
        mov edi, esp
        mov ecx, [edx + SIZE]
        cld
        rep movsb
        mov [edx + CANARY_AT], edi
        mov ecx, 64
        mov al, 0xA5
        rep stosb
        mov [edx + SP_BEFORE], esp
        mov ebx, 0xB1B2B3B4
        mov esi, 0x51525354
        mov edi, 0xD1D2D3D4
        mov ebp, 0xE1E2E3E4
        fninit
        fldcw [edx + FPCW]
        ldmxcsr [edx + MXCSR]
        stmxcsr [edx + MXCSR_SEEN]
        fnstcw [edx + FPCW_SEEN]
        call [edx + FN]

        push eax
        push ebx
        push esi
        push edi
        push ebp
        frame_from_tls eax
        pop dword ptr [eax + KEPT + 12]
        pop dword ptr [eax + KEPT + 8]
        pop dword ptr [eax + KEPT + 4]
        pop dword ptr [eax + KEPT]
        pop dword ptr [eax + RESULT]
        mov [eax + SP_AFTER], esp
        stmxcsr [eax + MXCSR_AFTER]
        fnsave [eax + FPU]
        fld tbyte ptr [eax + FPU + 28]
        fstp qword ptr [eax + RESULT_DOUBLE]
        fninit
        fldcw [eax + HOST_FPCW]
        ldmxcsr [eax + HOST_MXCSR]
        mov edx, eax
        mov edi, [edx + CANARY_AT]
        mov ecx, 64
        mov al, 0xA5
        cld
        repe scasb
        setne byte ptr [edx + STRAYS]
        mov esp, [edx + HOST_SP]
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
