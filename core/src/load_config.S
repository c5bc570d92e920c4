// The image's load configuration, as far as its control-flow guard fields: lld-link fills the
// guard's function table only through it, and without a C run-time nothing else supplies it. The
// guard symbols are the linker's (absolute), so assembly, not C, initialises the structure: its
// size, then zeros up to the table's address, the number of entries and the flags.
#if defined(__x86_64__)
	.section .rdata,"dr"
	.globl _load_config_used
	.p2align 3
_load_config_used:
	.long 0x94
	.fill 0x80 - 4, 1, 0
	.quad __guard_fids_table
	.quad __guard_fids_count
	.long __guard_flags
#else
	.section .rdata,"dr"
	.globl __load_config_used
	.p2align 2
__load_config_used:
	.long 0x5C
	.fill 0x50 - 4, 1, 0
	.long ___guard_fids_table
	.long ___guard_fids_count
	.long ___guard_flags
#endif
