"""The command line: one mode and its output file, or several joined by "+" (see the package's
docstring)."""
import sys
from pathlib import Path

from . import bench, bindings, guide, header, link, pascal, readme, self_check, unit, wrappers
from kelmora_tables import libraries, road, states

LIBRARY = "LIBRARY"  # an argument that must name one of the table's libraries
JOINED = "+"  # between the jobs of one command line

# mode: (the arguments after OUT, the function that returns the text given them)
MODES = {
    "wrappers": ((LIBRARY,), wrappers.source),
    "def": ((LIBRARY, "dll|implib", "win32|win64"), link.module_definition),
    "version-script": ((LIBRARY,), link.version_script),
    "aliases": ((LIBRARY,), link.aliases),
    "header": (("VERSION",), header.header),
    "pascal": ((LIBRARY,), pascal.unit),
    "guide": (("TEMPLATE", "win32|win64", "VERSION"), guide.guide),
    "readme": (("TEMPLATE", "VERSION"), readme.readme),
    "bench-rows": ((), bench.rows),
    "bench-stub": ((LIBRARY, "win32|win64"), bench.stub),
    "bench-def": ((LIBRARY,), bench.module_definition),
    "unit-exports": ((), unit.exports),
    "unit-calls": ((), unit.calls),
    "bindings": ((), bindings.bindings),
    "self-check-cases": ((), self_check.cases),
    "fp-states": ((), states.c_include),  # the self-check's and the benchmark's states
    "road-columns": ((), road.package_columns),  # the package's _columns.py
}


# mode -> how its output's first line says where it comes from: each file a build folder holds
# that a person might open and edit. The documents (header, Pascal units, guide, README.txt)
# say what they are in their own words; the files that carry their own line, or that admit no
# comment (an ld response file), are not listed.
GENERATED = "Generated from core/exports.tsv by python3 -m kelmora_codegen {mode}: do not edit."
MARKED = {"def": "; {}", "bench-def": "; {}", "version-script": "/* {} */", "bench-rows": "/* {} */",
          "bench-stub": "/* {} */", "unit-exports": "// {}", "unit-calls": "// {}", "bindings": "// {}"}


def marked(mode: str, text: str) -> str:
    """text, with the line saying where it comes from first where the mode's file takes one."""
    if mode not in MARKED:
        return text
    return MARKED[mode].format(GENERATED.format(mode=mode)) + "\n" + text


def usage() -> str:
    """Every mode with its arguments, one per line."""
    return "\n".join([*(f"python3 -m kelmora_codegen {mode} OUT {' '.join(args)}".rstrip()
                       for mode, (args, _) in MODES.items()),
                     f"several at once: MODE OUT ARGUMENTS... {JOINED} MODE OUT ARGUMENTS... ..."])


def check(arguments: tuple[str, ...], given: list[str]) -> str | None:
    """What is wrong with the given arguments, or None."""
    if len(given) != len(arguments):
        return f"takes {' '.join(arguments) or 'nothing'} after OUT, not {len(given)} arguments"
    for want, value in zip(arguments, given):
        if want == LIBRARY and value not in libraries():
            return f"no library {value!r} in the export table"
        if "|" in want and value not in want.split("|"):
            return f"{value!r} is not one of {want}"
    return None


def write(out: Path, text: str) -> None:
    """Writes text to out unless it holds it already; through a temporary file beside it, so that
    out is never half-written."""
    if out.is_file() and out.read_text() == text:
        return
    out.parent.mkdir(parents=True, exist_ok=True)
    partial = out.with_name(out.name + ".partial")
    try:
        partial.write_text(text)
        partial.replace(out)
    except OSError:
        partial.unlink(missing_ok=True)
        raise


def jobs_of(argv: list[str]) -> list[list[str]]:
    """The command line's jobs, MODE OUT ARGUMENTS... each, joined by "+"."""
    jobs = [[]]
    for a in argv:
        if a == JOINED:
            jobs.append([])
        else:
            jobs[-1].append(a)
    return jobs


def main(argv: list[str]) -> int:
    if not argv or argv[0] in ("-h", "--help"):
        print(usage(), file=sys.stdout if argv else sys.stderr)
        return 0 if argv else 2
    texts = {}  # out -> its text: every job's, before any is written
    for job in jobs_of(argv):
        mode = job[0] if job else ""
        if mode not in MODES:
            print(f"kelmora_codegen: no mode {mode!r}; the modes: {', '.join(MODES)}", file=sys.stderr)
            return 2
        if len(job) < 2:
            print(f"kelmora_codegen {mode}: no output file", file=sys.stderr)
            return 2
        out, given = Path(job[1]), job[2:]
        arguments, make = MODES[mode]
        problem = check(arguments, given)
        if problem:
            print(f"kelmora_codegen {mode}: {problem}", file=sys.stderr)
            return 2
        try:
            texts[out] = marked(mode, make(*given))
        except (ValueError, OSError) as e:
            print(f"kelmora_codegen {mode}: {e}", file=sys.stderr)
            return 1
    for out, text in texts.items():
        try:
            write(out, text)
        except OSError as e:
            print(f"kelmora_codegen: {out}: {e}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
