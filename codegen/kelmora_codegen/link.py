"""What the linkers are given per library: the module-definition files of a DLL and of its
import libraries, and the native libraries' version script and alias definitions."""
from kelmora_tables import read_exports


def module_definition(library: str, kind: str, edition: str) -> str:
    """For the DLL itself (kind "dll") each name is bound to the function it serves: win32 binds
    to stdcall's name@bytes, win64 names are not decorated. For its import libraries (kind
    "implib") each name is given as a caller's compiler refers to it: name@bytes for a win32
    __stdcall caller, the plain name on win64."""
    lines = [f"LIBRARY {library}.dll", "EXPORTS"]
    for e in read_exports():
        if e.library != library:
            continue
        target = e.name if kind == "implib" else e.serves
        if edition == "win32":
            target += f"@{e.bytes}"
        lines.append(f"  {target}" if kind == "implib" or target == e.name else f"  {e.name} = {target}")
    return "\n".join(lines) + "\n"


def version_script(library: str) -> str:
    """Keeps exactly the table's names global; everything else (DllMain too) is local."""
    names = "".join(f"    {e.name};\n" for e in read_exports() if e.library == library)
    return f"{{\n  global:\n{names}  local: *;\n}};\n"


def aliases(library: str) -> str:
    """A response file for GNU ld: each alias a second name for its function's address."""
    return "".join(f"--defsym={e.name}={e.serves}\n" for e in read_exports() if e.library == library and e.is_alias)
