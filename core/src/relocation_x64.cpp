// The x64 image's one absolute address. x64 code reaches everything relative to RIP, so without
// it ld writes no base relocation table, and a dynamic-base image without one is one that some
// loaders and hardening checks treat as fixed. Its fixup is the table's entry; nothing reads it.
extern "C" const char __ImageBase[];  // defined by the linker: the image's first byte
extern "C" [[gnu::used]] const void* const kelmora_relocation_anchor = __ImageBase;
