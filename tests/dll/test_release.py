"""What a user downloads: the published files, and each edition's archive unzipped alone into an
empty folder and used through nothing but its own files: the checksums, the guide and its
examples, the header, the import libraries of mingw and of MSVC-style linkers, the CMake package.

Programs built for x64 run on the real x64 host; 32-bit ones run where this machine runs 32-bit
programs, and must build everywhere.
"""
import math
import re
import shutil
import subprocess
import zipfile
from pathlib import Path

import pefile
import pytest

from helpers import DIST, EDITIONS, ROOT, VERSION
from kelmora_hosts import wine
from kelmora_judge import reference, tables

PUBLISHED = ("SHA256SUMS", f"kelmora-{VERSION}-win32.zip", f"kelmora-{VERSION}-win64.zip")
MEMBERS = {"kelmora.dll", "kelmora_exit.dll", "kelmora.lib", "kelmora_exit.lib", "libkelmora.dll.a",
           "libkelmora_exit.dll.a", "kelmora.def", "kelmora_exit.def", "kelmora.h", "GUIDE.md", "LICENSE",
           "kelmoraConfig.cmake", "kelmoraConfigVersion.cmake", "SHA256SUMS", "kelmora.pas", "kelmora_exit.pas"}
DESCRIPTIONS = {"kelmora": "kelmora indicator library", "kelmora_exit": "kelmora exit library"}
# The guide's worked example: (x, y) per row, with lead = NaN.
OBSERVATIONS = ((1, 2.0), (2, 4.5), (3, 5.5), (4, 6.0))
# What MSVC-style programs get instead of the Windows SDK and a C run-time: the few declarations
# the examples use, an entry point, and import libraries of exactly what they call.
NO_SDK = {
    "stdio.h": "int __cdecl printf(const char *, ...);\n",  # which clang may turn into putchar or puts
    "math.h": "#define NAN __builtin_nan(\"\")\n",
    "entry.c": ("int main(void);\n__declspec(dllimport) void __stdcall ExitProcess(unsigned);\n"
                "int _fltused;\nvoid __cdecl mainCRTStartup(void) { ExitProcess((unsigned)main()); }\n"),
}


@pytest.fixture(params=list(EDITIONS))
def edition(request):
    return EDITIONS[request.param]


@pytest.fixture
def unzipped(edition, tmp_path) -> Path:
    """The edition's archive, unzipped into an empty folder: that folder's one subfolder."""
    with zipfile.ZipFile(DIST / f"kelmora-{VERSION}-{edition.name}.zip") as z:
        z.extractall(tmp_path / "download")
    (folder,) = (tmp_path / "download").iterdir()
    assert folder.name == f"kelmora-{VERSION}-{edition.name}"
    return folder


def run_here(edition, request, exe: Path) -> str | None:
    """What the program printed on the edition's real host, or None where that cannot run here."""
    if edition.host not in request.config.kelmora_hosts:
        return None
    r = wine.program(edition.arch, exe, exe.parent)
    assert r.returncode == 0, f"{exe.name} exited {r.returncode}: {r.stdout}{r.stderr}"
    return r.stdout.replace("\r\n", "\n")


def guide_block(guide: str, first_line: str) -> str:
    """The guide's C example that starts with this comment line."""
    for block in re.findall(r"```c\n(.*?)```", guide, re.S):
        if block.startswith(first_line):
            return block
    raise AssertionError(f"the guide has no example starting {first_line!r}")


def road_lines() -> list[str]:
    """road.c's output, from the reference model: per row the bits of c_ch, bb_ch, y_ch, x_ch."""
    def call(name, **values):
        e = tables.export_named(name)
        result = reference.MODELS[name](**{n: values.get(n, 0.0) for n in e.arg_names})
        return tables.bits(math.nan) if isinstance(result, tables.PassedNan) else tables.bits(result)

    lines, sums, lead = [], dict(sum_y=0.0, sum_xy=0.0, sum_x=0.0, sum_xx=0.0), math.nan
    for n, (x, y) in enumerate(OBSERVATIONS, 1):
        new = {s: tables.from_bits(call(f"SUM{s[4:]}_ch", lead=lead, y=y, x=x, **sums)) for s in sums}
        sums = new
        denom = tables.from_bits(call("c_ch", lead=lead, n=n, **sums))
        reversed_slope = tables.from_bits(call("b_ch", lead=lead, n=n, denom=denom, **sums))
        slope = tables.from_bits(call("bb_ch", lead=lead, n=n, denom=denom, slope=reversed_slope, **sums))
        intercept = tables.from_bits(call("y_ch", lead=lead, n=n, denom=denom, slope=slope, **sums))
        line = call("x_ch", lead=lead, n=n, denom=denom, slope=slope, intercept=intercept, **sums)
        shown = [tables.bits(denom), tables.bits(slope), tables.bits(intercept), line]
        lines.append(f"{n} " + " ".join(f"{k}={b:016x}" for k, b in zip(("c_ch", "bb_ch", "y_ch", "x_ch"), shown)))
    return lines


# --- the published files and the archives ---------------------------------------------------------

def test_the_documented_checksum_check_passes_beside_the_published_files_and_inside_each_archive(tmp_path):
    published = tmp_path / "downloads"
    published.mkdir()
    for f in PUBLISHED:
        shutil.copy(DIST / f, published)
    check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=published, capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    assert sorted(check.stdout.splitlines()) == sorted(f"{f}: OK" for f in PUBLISHED[1:])
    for archive in PUBLISHED[1:]:
        with zipfile.ZipFile(published / archive) as z:
            z.extractall(tmp_path / archive)
        (folder,) = (tmp_path / archive).iterdir()
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=folder, capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr
        assert {line.split(": ")[0] for line in check.stdout.splitlines()} == MEMBERS - {"SHA256SUMS"}
    # and the check does check: one changed byte fails it
    data = bytearray((published / PUBLISHED[1]).read_bytes())
    data[len(data) // 2] ^= 1
    (published / PUBLISHED[1]).write_bytes(data)
    assert subprocess.run(["sha256sum", "-c", "--quiet", "SHA256SUMS"], cwd=published,
                          capture_output=True).returncode != 0


def test_an_archive_holds_the_edition_and_what_it_needs_to_be_used(edition, unzipped):
    assert {p.name for p in unzipped.iterdir()} == MEMBERS
    for lib in tables.LIBRARIES:
        assert (unzipped / f"{lib}.dll").read_bytes() == (edition.dist / f"{lib}.dll").read_bytes()
        header = pefile.PE(str(unzipped / f"{lib}.dll"), fast_load=True).FILE_HEADER
        assert header.Machine == pefile.MACHINE_TYPE[edition.machine]
        assert (header.PointerToSymbolTable, header.NumberOfSymbols) == (0, 0), "a symbol table"
    assert (unzipped / "LICENSE").read_bytes() == (ROOT / "LICENSE").read_bytes()
    assert (ROOT / "LICENSE").read_text().startswith("MIT License\n")


def test_both_editions_carry_one_header(tmp_path):
    headers = set()
    for e in EDITIONS:
        with zipfile.ZipFile(DIST / f"kelmora-{VERSION}-{e}.zip") as z:
            headers.add(z.read(f"kelmora-{VERSION}-{e}/kelmora.h"))
    assert len(headers) == 1


@pytest.mark.parametrize("library", tables.LIBRARIES)
def test_version_resource_names_the_edition_and_the_licence(edition, library):
    pe = pefile.PE(str(edition.dist / f"{library}.dll"))
    strings = {k.decode(): v.decode() for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
               for table in info.StringTable for k, v in table.entries.items()}
    assert strings["FileVersion"] == strings["ProductVersion"] == VERSION
    assert strings["ProductName"] == "kelmora"
    assert strings["FileDescription"] == f"{DESCRIPTIONS[library]} ({edition.name})"
    assert strings["OriginalFilename"] == f"{library}.dll"
    assert strings["LegalCopyright"] == "Copyright (c) 2026 the kelmora developers, MIT License"
    fixed = pe.VS_FIXEDFILEINFO[0]
    major, minor, patch = map(int, VERSION.split("."))
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == (major << 16 | minor, patch << 16)


def test_module_definition_files_bind_the_tables_names(edition, unzipped):
    """The .def files the DLLs were linked with: every name, bound to the function it serves
    (stdcall-decorated on win32)."""
    for lib in tables.LIBRARIES:
        lines = (unzipped / f"{lib}.def").read_text().splitlines()
        assert lines[:2] == [f"LIBRARY {lib}.dll", "EXPORTS"]
        rows = dict((name, target or name) for name, _, target in (ln.strip().partition(" = ") for ln in lines[2:]))
        decoration = {e.name: f"@{e.bytes}" if edition.name == "win32" else "" for e in tables.exports_of(lib).values()}
        assert rows == {e.name: e.serves + decoration[e.name] for e in tables.exports_of(lib).values()}


# --- the header and the guide ---------------------------------------------------------------------

def test_header_declares_every_export_and_a_pointer_type_for_it(unzipped):
    header = (unzipped / "kelmora.h").read_text()
    declared = {n: (r, a) for r, n, a in re.findall(r"^KELMORA_API (int|double) KELMORA_CALL (\w+)\((.*)\);$",
                                                    header, re.M)}
    pointers = {n: (r, a) for r, n, a in re.findall(r"^typedef (int|double) \(KELMORA_CALL \*kelmora_(\w+)_fn\)"
                                                    r"\((.*)\);$", header, re.M)}
    expected = {e.name: (e.result, e.signature()) for e in tables.read_exports()}
    assert declared == expected
    assert pointers == expected


def test_the_guide_says_what_every_export_returns(edition, unzipped):
    guide = (unzipped / "GUIDE.md").read_text()
    assert "@" not in re.sub(r"`[^`]*`|```.*?```", "", guide, flags=re.S), "a template field left unfilled"
    exports = guide.split("## Every export")[1].split("\n## ")[0]
    for e in tables.read_exports():
        assert f"{e.result} {e.name}({e.signature()});" in exports
        assert f"Returns {e.returns}." in exports
    removes = re.findall(r"The callee removes (\d+) bytes", exports)
    assert removes if edition.name == "win32" else not removes


def test_the_guides_worked_example_is_what_the_model_gives(unzipped):
    """The table of the road of one observation, and road.c's expected last line, were worked by
    hand; the reference model must agree with every number."""
    guide = (unzipped / "GUIDE.md").read_text()
    rows = [line.strip("|").split("|") for line in guide.splitlines() if re.match(r"\| \d \| \d \|", line)]
    assert len(rows) == len(OBSERVATIONS)
    sums = dict(sum_y=0.0, sum_xy=0.0, sum_x=0.0, sum_xx=0.0)
    for n, (row, (x, y)) in enumerate(zip(rows, OBSERVATIONS), 1):
        cells = [c.strip().lstrip("≈") for c in row]
        assert (int(cells[0]), int(cells[1]), float(cells[2])) == (n, x, y)
        sums = {s: reference.MODELS[f"SUM{s[4:]}_ch"](y=y, x=x, **sums) for s in sums}
        assert [float(c) for c in cells[3:7]] == list(sums.values())
        denom = reference.c_ch(n=n, **sums)
        b = reference.b_ch(lead=math.nan, n=n, denom=denom, **sums)
        if isinstance(b, tables.PassedNan):
            assert cells[7:] == ["0.0", "NaN", "NaN", "NaN", "NaN"]
            continue
        slope = reference.bb_ch(lead=math.nan, denom=denom, slope=b)
        intercept = reference.y_ch(lead=math.nan, n=n, denom=denom, slope=slope, **sums)
        line = reference.x_ch(lead=math.nan, n=n, denom=denom, slope=slope, intercept=intercept)
        assert [float(c) for c in cells[7:]] == [denom, b, slope, intercept, line]
    assert f"`{road_lines()[-1]}`" in guide


# --- programs built from an archive alone ---------------------------------------------------------

def every_export_caller() -> str:
    calls = dict.fromkeys(f"  sink += (double){e.name}({', '.join('0' for _ in e.args)});"
                          for e in tables.read_exports())
    return '#include "kelmora.h"\nint main(void) {\n  double sink = 0;\n' + "\n".join(calls) + "\n  return sink > 0;\n}\n"


def kelmora_imports(exe: Path) -> dict[str, set[str]]:
    pe = pefile.PE(str(exe))
    return {i.dll.decode().lower(): {f.name.decode() for f in i.imports}
            for i in pe.DIRECTORY_ENTRY_IMPORT if i.dll.decode().lower().startswith("kelmora")}


def build_mingw(edition, folder: Path, source: Path, *libs: str, cxx=False) -> Path:
    exe = folder / f"{source.stem}.exe"
    compiler = f"{edition.triple}-{'g++' if cxx else 'gcc'}"
    subprocess.run([compiler, "-Wall", "-Wextra", "-Werror", "-I.", source.name, "-o", exe.name, "-L.",
                    *(f"-l{lib}" for lib in libs)], cwd=folder, check=True)
    return exe


def build_msvc_style(edition, folder: Path, source: Path, *libs: str) -> Path:
    """clang for the -windows-msvc target and lld-link, with no Windows SDK and no C run-time."""
    sdk = folder / "no-sdk"
    sdk.mkdir(exist_ok=True)
    for name, text in NO_SDK.items():
        (sdk / name).write_text(text)
    kernel32 = "ExitProcess@4" if edition.name == "win32" else "ExitProcess"
    for dll, exports, kill_at in (("kernel32", [kernel32], ["-k"]), ("msvcrt", ["printf", "putchar", "puts"], [])):
        (sdk / f"{dll}.def").write_text(f"LIBRARY {dll}.dll\nEXPORTS\n" + "".join(f"  {e}\n" for e in exports))
        subprocess.run(["llvm-dlltool", "-m", "i386" if edition.name == "win32" else "i386:x86-64",
                        *(kill_at if edition.name == "win32" else []), "-d", f"{dll}.def", "-l", f"{dll}.lib"],
                       cwd=sdk, check=True)
    objects = []
    for c in (source, sdk / "entry.c"):
        obj = folder / f"{c.stem}.obj"
        subprocess.run(["clang", f"--target={edition.msvc_target}", "-O2", "-Wall", "-Werror", "-I.",
                        f"-I{sdk}", "-c", str(c), "-o", str(obj)], cwd=folder, check=True)
        objects.append(obj.name)
    exe = folder / f"{source.stem}.exe"
    safeseh = ["/safeseh"] if edition.name == "win32" else []
    subprocess.run(["lld-link", "/nologo", f"/machine:{edition.lld_machine}", *safeseh, "/subsystem:console",
                    "/entry:mainCRTStartup", "/nodefaultlib", f"/out:{exe.name}", *objects,
                    *(f"{lib}.lib" for lib in libs), f"{sdk}/kernel32.lib", f"{sdk}/msvcrt.lib"],
                   cwd=folder, check=True)
    return exe


@pytest.mark.parametrize("toolchain", ["mingw C", "mingw C++", "MSVC-style"])
def test_a_caller_of_every_export_links_and_imports_each_name_undecorated(edition, unzipped, toolchain):
    source = unzipped / ("caller.cpp" if toolchain == "mingw C++" else "caller.c")
    source.write_text(every_export_caller())
    if toolchain == "MSVC-style":
        exe = build_msvc_style(edition, unzipped, source, "kelmora_exit", "kelmora")
    else:
        exe = build_mingw(edition, unzipped, source, "kelmora_exit", "kelmora", cxx=toolchain == "mingw C++")
    assert pefile.PE(str(exe), fast_load=True).FILE_HEADER.Machine == pefile.MACHINE_TYPE[edition.machine]
    exit_names = set(tables.exports_of("kelmora_exit"))
    assert kelmora_imports(exe) == {"kelmora_exit.dll": exit_names,
                                    "kelmora.dll": set(tables.exports_of("kelmora")) - exit_names}


@pytest.mark.parametrize("toolchain", ["mingw", "MSVC-style"])
def test_the_guides_road_example_builds_and_gives_the_models_bits(edition, unzipped, request, toolchain):
    source = unzipped / "road.c"
    source.write_text(guide_block((unzipped / "GUIDE.md").read_text(), "/* road.c:"))
    if toolchain == "mingw":
        exe = build_mingw(edition, unzipped, source, "kelmora_exit")
    else:
        exe = build_msvc_style(edition, unzipped, source, "kelmora_exit")
    assert set(kelmora_imports(exe)) == {"kelmora_exit.dll"}
    printed = run_here(edition, request, exe)
    if printed is not None:
        assert printed.splitlines() == road_lines()


def test_the_guides_run_time_loading_example_works(edition, unzipped, request):
    source = unzipped / "load.c"
    source.write_text(guide_block((unzipped / "GUIDE.md").read_text(), "/* load.c:"))
    exe = build_mingw(edition, unzipped, source)
    assert kelmora_imports(exe) == {}
    printed = run_here(edition, request, exe)
    if printed is not None:
        assert printed == "c_ch 6, b_ch -1.75\n"


def cmake_consumer(folder: Path, guide: str) -> Path:
    """A project of road.c and the guide's CMake lines, as a user would copy them."""
    folder.mkdir()
    (folder / "road.c").write_text(guide_block(guide, "/* road.c:"))
    (cmake,) = re.findall(r"```cmake\n(.*?)```", guide, re.S)
    (folder / "CMakeLists.txt").write_text("cmake_minimum_required(VERSION 3.21)\nproject(consumer C)\n"
                                           "add_executable(road road.c)\n" + cmake)
    return folder


def configure(consumer: Path, edition, prefix: Path) -> subprocess.CompletedProcess:
    return subprocess.run(["cmake", "-S", str(consumer), "-B", str(consumer / "build"), "-G", "Ninja",
                           f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / f'mingw-{edition.arch}.cmake'}",
                           f"-DCMAKE_PREFIX_PATH={prefix}"], capture_output=True, text=True)


def test_the_cmake_package_builds_a_consumer_and_refuses_the_other_edition(edition, unzipped, request, tmp_path):
    consumer = cmake_consumer(tmp_path / "consumer", (unzipped / "GUIDE.md").read_text())
    r = configure(consumer, edition, unzipped)
    assert r.returncode == 0, r.stdout + r.stderr
    subprocess.run(["cmake", "--build", str(consumer / "build")], check=True, capture_output=True)
    exe = consumer / "build" / "road.exe"
    assert set(kelmora_imports(exe)) == {"kelmora_exit.dll"}
    assert (exe.parent / "kelmora_exit.dll").read_bytes() == (unzipped / "kelmora_exit.dll").read_bytes()
    printed = run_here(edition, request, exe)
    if printed is not None:
        assert printed.splitlines() == road_lines()

    other = next(e for e in EDITIONS.values() if e != edition)
    refused = configure(cmake_consumer(tmp_path / "other", (unzipped / "GUIDE.md").read_text()), other, unzipped)
    assert refused.returncode != 0
    assert f"{VERSION} ({edition.name})" in refused.stderr, refused.stderr
