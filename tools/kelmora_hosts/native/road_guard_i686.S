/* The road's calls into the DLL (road_core.c), each through a guard that holds the stdcall
 * convention to account: the guard seeds EBX, ESI, EDI and EBP, calls the export with the
 * caller's arguments where they lie, and afterwards checks those registers, the direction flag
 * and the argument bytes the callee removed. A breach is recorded (the first one only:
 * _road_guard_fault, a bit mask, with the export's slot and the bytes removed), and the caller
 * gets its own registers and stack back either way, so the road can stop at the end of the row
 * instead of running on under a broken frame. Not reentrant: the road is one thread.
 *
 * Fault bits: 0 EBX, 1 ESI, 2 EDI, 3 EBP, 4 the direction flag set, 5 other than the expected
 * number of argument bytes removed. */
        .intel_syntax noprefix
#include "frame.inc"

        .bss
        .balign 4
        .globl _road_guard_fn, _road_guard_pops, _road_guard_fault, _road_guard_fault_slot
        .globl _road_guard_fault_popped
_road_guard_fn:           .space 40    /* the exports, in the road's order */
_road_guard_pops:         .space 40    /* the argument bytes each one must remove */
_road_guard_fault:        .space 4
_road_guard_fault_slot:   .space 4
_road_guard_fault_popped: .space 4
guard_slot:               .space 4
guard_ret:                .space 4
guard_args:               .space 4     /* ESP at the first argument */
guard_popped:             .space 4
guard_saved:              .space 16    /* the caller's EBX, ESI, EDI, EBP */
                          .space 4
guard_stack:                           /* for the flags */

        .text
        .macro entry k
        .globl _road_guard_\k
_road_guard_\k:
        mov dword ptr [guard_slot], \k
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

guard_call:
        pop dword ptr [guard_ret]
        mov [guard_args], esp
        mov [guard_saved], ebx
        mov [guard_saved + 4], esi
        mov [guard_saved + 8], edi
        mov [guard_saved + 12], ebp
        mov ebx, SEED_EBX
        mov esi, SEED_ESI
        mov edi, SEED_EDI
        mov ebp, SEED_EBP
        mov eax, [guard_slot]
        call dword ptr [_road_guard_fn + eax * 4]

        /* EAX and ST(0) hold the result: ECX and EDX only from here on. One test of everything,
         * with no branch before it: the emulator runs a basic block at a time, and this path is
         * taken by every call of the road. Which register, only once one changed. */
        mov ecx, ebx
        xor ecx, SEED_EBX
        mov edx, esi
        xor edx, SEED_ESI
        or ecx, edx
        mov edx, edi
        xor edx, SEED_EDI
        or ecx, edx
        mov edx, ebp
        xor edx, SEED_EBP
        or ecx, edx
        mov edx, esp
        sub edx, [guard_args]
        mov [guard_popped], edx
        mov edx, [guard_slot]
        mov edx, [_road_guard_pops + edx * 4]
        sub edx, [guard_popped]
        or ecx, edx
        /* the flags through a stack of the guard's own: where the callee left ESP may be in the
         * caller's frame */
        mov esp, offset guard_stack
        pushfd
        pop edx
        and edx, 0x400
        or ecx, edx
        jnz guard_fault
guard_back:
        mov edx, [guard_slot]
        mov esp, [guard_args]
        add esp, [_road_guard_pops + edx * 4]
        mov ebx, [guard_saved]
        mov esi, [guard_saved + 4]
        mov edi, [guard_saved + 8]
        mov ebp, [guard_saved + 12]
        push dword ptr [guard_ret]
        ret

/* The call broke the convention: which way, into _road_guard_fault (the first such call only). */
guard_fault:
        xor ecx, ecx
        cmp ebx, SEED_EBX
        je 1f
        or ecx, 1
1:      cmp esi, SEED_ESI
        je 1f
        or ecx, 2
1:      cmp edi, SEED_EDI
        je 1f
        or ecx, 4
1:      cmp ebp, SEED_EBP
        je 1f
        or ecx, 8
1:      pushfd
        pop edx
        test edx, 0x400
        jz 1f
        or ecx, 16
        cld
1:      mov edx, [guard_slot]
        mov edx, [_road_guard_pops + edx * 4]
        cmp edx, [guard_popped]
        je 1f
        or ecx, 32
1:      cmp dword ptr [_road_guard_fault], 0
        jne guard_back
        mov [_road_guard_fault], ecx
        mov edx, [guard_slot]
        mov [_road_guard_fault_slot], edx
        mov edx, [guard_popped]
        mov [_road_guard_fault_popped], edx
        jmp guard_back
