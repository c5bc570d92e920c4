"""The real-CPU benchmark's part (tools/kelmora_bench/native): one ROW(...) per export for bench.c, and per
library the floor, a stub DLL whose every export only hands `lead` back (an int result is 0),
with its module-definition file."""
from kelmora_tables import read_exports

DLL_MAIN = "int DllMain(void *i, unsigned r, void *p) { (void)i; (void)r; (void)p; return 1; }\n"


def rows() -> str:
    out = []
    for e in read_exports():
        types = ", ".join(e.arg_types)
        calls = ", ".join(f"{'D' if t == 'double' else 'I'}({k})" for k, t in enumerate(e.arg_types))
        out.append(f'ROW({e.library}, {e.name}, {e.bytes}, {e.result}, ({types}), ({calls}), "{e.signature()}")\n')
    return "".join(out)


def stub(library: str, edition: str) -> str:
    """In each edition's convention: lead is the first argument, and on x64 it is already in XMM0,
    where a double goes back. The bodies are assembly, so that nothing but the return runs."""
    if edition == "win32":
        out = ["__attribute__((stdcall)) " + DLL_MAIN]
        label, bodies = "_{}", {"double": "fldl 4(%esp)\\n\\tret ${}", "int": "xorl %eax, %eax\\n\\tret ${}"}
    else:
        out = [DLL_MAIN]
        label, bodies = "{}", {"double": "ret", "int": "xorl %eax, %eax\\n\\tret"}
    for e in read_exports():
        if e.library == library:
            name, body = label.format(e.name), bodies[e.result].format(e.bytes)
            out.append(f'__asm__(".text\\n.globl {name}\\n{name}:\\n\\t{body}\\n");\n')
    return "".join(out)


def module_definition(library: str) -> str:
    names = "".join(f"  {e.name}\n" for e in read_exports() if e.library == library)
    return f"LIBRARY {library}.dll\nEXPORTS\n{names}"
