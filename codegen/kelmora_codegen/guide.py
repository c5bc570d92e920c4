"""The user's guide (GUIDE.md) from its template: @EXPORTS@ becomes the section on every export,
@EDITION@ and @VERSION@ the edition and version, @NAMES@ the number of names both libraries
export together and @NAMES LIBRARY@ that of one, and a line `@INCLUDE path@` the file at that
path in the repository (the examples the archive ships), so the guide shows them as they are."""
import re
from pathlib import Path

import kelmora_editions as editions
from kelmora_tables import libraries, read_exports

from .sections import KINDS, functions

ROOT = Path(__file__).resolve().parents[2]


def exports_part(edition: str) -> str:
    out = []
    kind = None
    for e, names, dlls in functions():
        if e.kind != kind:
            kind = e.kind
            out.append(f"### {KINDS[kind]}\n")
        title = ", ".join(f"`{n}`" for n in names)
        out.append(f"**{title}** ({' and '.join(dlls)})\n")
        out.append("```c")
        for name in names:
            out.append(f"{e.result} {name}({e.signature()});")
        out.append("```")
        removes = f" The callee removes {e.bytes} bytes of arguments." if edition == "win32" else ""
        same = f" {', '.join(names[:-1])} and {names[-1]} are one function." if len(names) > 1 else ""
        out.append(f"Returns {e.returns}.{same}{removes}\n")
    return "\n".join(out).rstrip() + "\n"


def included(template: str) -> list[str]:
    """The repository paths the template's @INCLUDE lines name."""
    return re.findall(r"^@INCLUDE (\S+)@$", template, re.M)


def counted(text: str) -> str:
    """text with @NAMES@ replaced by the number of names both libraries export together (a name
    in both counts twice), and @NAMES LIBRARY@ by that of one library: no count in prose goes
    stale."""
    def names(m: re.Match) -> str:
        library = m[1]
        if library and library not in libraries():
            raise ValueError(f"@NAMES {library}@: no library {library!r} in the export table")
        return str(sum(1 for e in read_exports() if not library or e.library == library))
    return re.sub(r"@NAMES(?: (\w+))?@", names, text)


def guide(template_path: str, edition: str, version: str) -> str:
    template = Path(template_path).read_text()
    for path in included(template):
        template = template.replace(f"@INCLUDE {path}@\n", (ROOT / path).read_text())
    template = counted(template)
    return (template.replace("@EXPORTS@", exports_part(edition).rstrip("\n"))
            .replace("@EDITION@", editions.named(edition).title).replace("@VERSION@", version))
