/* The functions Windows calls back, named from a unit that does not define them. The assembler
 * writes a reference within one unit against the section, not the function, and lld-link takes
 * the control-flow guard's table of address-taken functions from references against function
 * symbols; these references put the callbacks in it on win32, where the loader enforces it. */
#include <windows.h>

LONG CALLBACK kc_on_exception(EXCEPTION_POINTERS *ep);
LONG WINAPI kc_unhandled(EXCEPTION_POINTERS *ep);
DWORD WINAPI kc_thread_main(void *p);
BOOL WINAPI kc_on_ctrl(DWORD event);

typedef void (*kc_callback)(void);
__attribute__((used)) const kc_callback kc_callbacks[] = {(kc_callback)(void (*)(void))kc_on_exception,
                                                         (kc_callback)(void (*)(void))kc_unhandled,
                                                         (kc_callback)(void (*)(void))kc_thread_main,
                                                         (kc_callback)(void (*)(void))kc_on_ctrl};
