/* int kh_invoke(void): one stdcall call under a chosen MXCSR and x87 control word.
 *
 * Lays the argument block (and a canary above it) on the stack at the requested alignment, seeds
 * the callee-saved registers, loads the caller state last, calls, and stores every register and
 * the x87/SSE state before any host instruction can run under the callee's leftovers. fnsave is
 * used to read the x87 because it is non-waiting: a pending x87 exception is recorded, not raised.
 * kh_recover is where the host's exception handler resumes after a trap in the callee. */
        .intel_syntax noprefix

        .bss
        .balign 16
        .globl _kh_fn, _kh_image, _kh_block_size, _kh_image_size, _kh_misalign, _kh_mxcsr, _kh_fpcw
        .globl _kh_eax, _kh_ebx, _kh_esi, _kh_edi, _kh_ebp, _kh_eflags, _kh_mxcsr_after
        .globl _kh_esp_before, _kh_esp_after, _kh_fpu, _kh_canary_after, _kh_host_esp
_kh_fn:            .space 4
_kh_image:         .space 4
_kh_block_size:    .space 4
_kh_image_size:    .space 4
_kh_misalign:      .space 4
_kh_mxcsr:         .space 4
_kh_fpcw:          .space 4
_kh_eax:           .space 4
_kh_ebx:           .space 4
_kh_esi:           .space 4
_kh_edi:           .space 4
_kh_ebp:           .space 4
_kh_eflags:        .space 4
_kh_mxcsr_after:   .space 4
_kh_esp_before:    .space 4
_kh_esp_after:     .space 4
_kh_host_esp:      .space 4
_kh_host_mxcsr:    .space 4
_kh_host_fpcw:     .space 4
        .balign 16
_kh_fpu:           .space 108
        .balign 16
_kh_canary_after:  .space 64
        .balign 16
_kh_scratch_stack: .space 256
_kh_scratch_top:

        .text
        .globl _kh_invoke, _kh_recover
_kh_invoke:
        push ebp
        push ebx
        push esi
        push edi
        mov [_kh_host_esp], esp
        stmxcsr [_kh_host_mxcsr]
        fnstcw [_kh_host_fpcw]

        /* block + canary, 64 bytes below the host's frame, 16-aligned plus the misalignment */
        mov eax, esp
        sub eax, [_kh_image_size]
        sub eax, 64
        and eax, -16
        add eax, [_kh_misalign]
        mov esp, eax
        mov esi, [_kh_image]
        mov edi, esp
        mov ecx, [_kh_image_size]
        cld
        rep movsb
        mov [_kh_esp_before], esp

        mov ebx, 0xB1B2B3B4
        mov esi, 0x51525354
        mov edi, 0xD1D2D3D4
        mov ebp, 0xE1E2E3E4
        fninit
        fldcw [_kh_fpcw]
        ldmxcsr [_kh_mxcsr]
        call [_kh_fn]

        mov [_kh_eax], eax
        mov [_kh_ebx], ebx
        mov [_kh_esi], esi
        mov [_kh_edi], edi
        mov [_kh_ebp], ebp
        mov [_kh_esp_after], esp
        mov esp, offset _kh_scratch_top
        pushfd
        pop dword ptr [_kh_eflags]
        stmxcsr [_kh_mxcsr_after]
        fnsave [_kh_fpu]
        ldmxcsr [_kh_host_mxcsr]
        fldcw [_kh_host_fpcw]

        cld
        mov esi, [_kh_esp_before]
        add esi, [_kh_block_size]
        mov edi, offset _kh_canary_after
        mov ecx, 64
        rep movsb

        mov esp, [_kh_host_esp]
        xor eax, eax
        pop edi
        pop esi
        pop ebx
        pop ebp
        ret

_kh_recover:
        mov esp, [_kh_host_esp]
        fninit
        fldcw [_kh_host_fpcw]
        ldmxcsr [_kh_host_mxcsr]
        cld
        mov eax, -1
        pop edi
        pop esi
        pop ebx
        pop ebp
        ret
