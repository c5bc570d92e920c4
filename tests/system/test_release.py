"""What a user downloads: the published files, and each edition's archive unzipped alone into an
empty folder and used through nothing but its own files: the checksums, the guide and the
examples it shows, the header, the import libraries of mingw and of MSVC-style linkers, the CMake
package; and what the guide says about the DLLs, measured.

Programs built for x64 run on the real x64 host; 32-bit ones run where this machine runs 32-bit
programs, and must build everywhere.
"""
import importlib.util
import itertools
import math
import re
from fractions import Fraction
import shutil
import subprocess
import zipfile
from pathlib import Path

import pefile
import pytest

from helpers import DIST, EDITIONS, ROOT, VERSION, other_edition
from kelmora_call import road
from kelmora_hosts import wine
import kelmora_tables as tables
from kelmora_oracles import compare, reference

ARCHIVES = (f"kelmora-{VERSION}-win32.zip", f"kelmora-{VERSION}-win64.zip")
PUBLISHED = ("SHA256SUMS", "README.txt", *ARCHIVES)  # SHA256SUMS first: it lists the others
MEMBERS = {"kelmora.dll", "kelmora_exit.dll", "kelmora.lib", "kelmora_exit.lib", "libkelmora.dll.a",
           "libkelmora_exit.dll.a", "kelmora.def", "kelmora_exit.def", "kelmora.h", "GUIDE.md", "LICENSE",
           "kelmoraConfig.cmake", "kelmoraConfigVersion.cmake", "kelmora-check.exe", "SHA256SUMS",
           "CHANGELOG.md", "examples/road.c", "examples/load.c", "examples/window.c", "examples/CMakeLists.txt",
           "kelmora.pas", "kelmora_exit.pas"}
DESCRIPTIONS = {"kelmora": "kelmora indicator library", "kelmora_exit": "kelmora exit library"}
# The guide's worked example: (x, y) per row, with lead = NaN.
OBSERVATIONS = ((1, 2.0), (2, 4.5), (3, 5.5), (4, 6.0))
# What MSVC-style programs get instead of the Windows SDK and a C run-time: the few declarations
# the examples use, an entry point, and import libraries of exactly what they call.
NO_SDK = {
    "stdio.h": "int __cdecl printf(const char *, ...);\n",  # which clang may turn into putchar or puts
    "math.h": "#define NAN __builtin_nan(\"\")\n",
    "windows.h": ("#define NULL ((void *)0)\ntypedef void *HMODULE;\ntypedef int (__stdcall *FARPROC)(void);\n"
                  "__declspec(dllimport) HMODULE __stdcall LoadLibraryA(const char *);\n"
                  "__declspec(dllimport) FARPROC __stdcall GetProcAddress(HMODULE, const char *);\n"
                  "__declspec(dllimport) unsigned long __stdcall GetLastError(void);\n"
                  "__declspec(dllimport) int __stdcall FreeLibrary(HMODULE);\n"),
    "entry.c": ("int main(void);\n__declspec(dllimport) void __stdcall ExitProcess(unsigned);\n"
                "int _fltused;\nvoid __cdecl mainCRTStartup(void) { ExitProcess((unsigned)main()); }\n"),
}


def run_here(edition, request, exe: Path) -> str | None:
    """What the program printed on the edition's real host, or None where that cannot run here."""
    if edition.host not in request.config.kelmora_hosts:
        return None
    r = wine.program(edition, exe, exe.parent)
    assert r.returncode == 0, f"{exe.name} exited {r.returncode}: {r.stdout}{r.stderr}"
    return r.stdout.replace("\r\n", "\n")


def members(folder: Path) -> set[str]:
    return {p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file()}


def road_lines() -> list[str]:
    """road.c's output, from the reference model: per row the bits of c_ch, bb_ch, y_ch, x_ch."""
    def call(name, **values):
        e = tables.export_named(name)
        result = reference.MODELS[name](**{n: values.get(n, 0.0) for n in e.arg_names})
        return tables.bits(math.nan) if isinstance(result, compare.PassedNan) else tables.bits(result)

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

def readme_command(readme: str, start: str) -> list[str]:
    """The command line of README.txt that starts with `start`, as words."""
    (line,) = [ln.strip() for ln in readme.splitlines() if ln.strip().startswith(start)]
    return line.split()


def publish(folder: Path, *files: str) -> Path:
    folder.mkdir()
    for f in files:
        shutil.copy(DIST / f, folder)
    return folder


def test_the_readme_beside_the_archives_names_them_and_its_check_works(tmp_path):
    """README.txt says what each archive is, and its sha256sum command checks what a user
    downloaded: every published file, README.txt included, or one archive alone; a changed byte
    fails it."""
    readme = (DIST / "README.txt").read_text()
    assert readme.isascii()
    for archive, edition in zip(ARCHIVES, ("32-bit Windows", "x64 Windows")):
        after = readme.split(f"\n{archive}\n")[1].splitlines()
        described = " ".join(ln for ln in itertools.takewhile(lambda ln: ln.startswith("    "), after))
        assert f"{edition} edition" in described, archive
    assert readme_command(readme, "certutil")[2] in ARCHIVES
    assert readme_command(readme, "Get-FileHash")[1] in ARCHIVES
    command = readme_command(readme, "sha256sum")
    everything = publish(tmp_path / "everything", *PUBLISHED)
    check = subprocess.run(command, cwd=everything, capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    assert sorted(check.stdout.splitlines()) == sorted(f"{f}: OK" for f in PUBLISHED[1:])
    one = publish(tmp_path / "one", "SHA256SUMS", ARCHIVES[1])
    check = subprocess.run(command, cwd=one, capture_output=True, text=True)
    assert (check.returncode, check.stdout) == (0, f"{ARCHIVES[1]}: OK\n"), check.stderr
    for f in PUBLISHED[1:]:
        changed = publish(tmp_path / f"changed {f}", *PUBLISHED)
        data = bytearray((changed / f).read_bytes())
        data[len(data) // 2] ^= 1
        (changed / f).write_bytes(data)
        check = subprocess.run(command, cwd=changed, capture_output=True, text=True)
        assert check.returncode != 0 and f"{f}: FAILED" in check.stdout, f


def test_the_documented_checksum_check_passes_inside_each_archive(tmp_path):
    for archive in ARCHIVES:
        with zipfile.ZipFile(DIST / archive) as z:
            z.extractall(tmp_path / archive)
        (folder,) = (tmp_path / archive).iterdir()
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=folder, capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr
        assert {line.split(": ")[0] for line in check.stdout.splitlines()} == MEMBERS - {"SHA256SUMS"}


def test_an_archive_takes_each_name_once_and_writes_its_own_checksums(tmp_path):
    """Two files of one name would leave one out of the archive, and a SHA256SUMS among the files
    would be replaced by the archive's own: both are refused before anything is written. The same
    name in two of its folders is two members."""
    spec = importlib.util.spec_from_file_location("zip_release", ROOT / "tools" / "release" / "zip_release.py")
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    for folder in ("a", "b"):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "x.txt").write_text(folder)
    (tmp_path / "SHA256SUMS").write_text("")
    archive = tmp_path / "out.zip"
    for files in ([tmp_path / "a" / "x.txt", tmp_path / "b" / "x.txt"],
                  [tmp_path / "a" / "x.txt", tmp_path / "SHA256SUMS"]):
        with pytest.raises(SystemExit, match="two files of one name, or a SHA256SUMS of its own"):
            tool.main(str(archive), "top", *map(str, files))
        assert not archive.exists()
    tool.main(str(archive), "top", str(tmp_path / "a" / "x.txt"), "--folder", "sub", str(tmp_path / "b" / "x.txt"))
    with zipfile.ZipFile(archive) as z:
        assert z.namelist() == ["top/SHA256SUMS", "top/sub/x.txt", "top/x.txt"]
        assert (z.read("top/x.txt"), z.read("top/sub/x.txt")) == (b"a", b"b")


def test_an_archive_holds_the_edition_and_what_it_needs_to_be_used(edition, unzipped):
    assert members(unzipped) == MEMBERS
    for lib in tables.libraries():
        assert (unzipped / f"{lib}.dll").read_bytes() == (edition.dist / f"{lib}.dll").read_bytes()
        header = pefile.PE(str(unzipped / f"{lib}.dll"), fast_load=True).FILE_HEADER
        assert header.Machine == edition.machine
        assert (header.PointerToSymbolTable, header.NumberOfSymbols) == (0, 0), "a symbol table"
    for f in ("LICENSE", "CHANGELOG.md", *(m for m in MEMBERS if m.startswith("examples/"))):
        assert (unzipped / f).read_bytes() == (ROOT / f).read_bytes(), f
    assert (ROOT / "LICENSE").read_text().startswith("MIT License\n")


def test_both_editions_carry_one_header(tmp_path):
    headers = set()
    for e in EDITIONS:
        with zipfile.ZipFile(DIST / f"kelmora-{VERSION}-{e}.zip") as z:
            headers.add(z.read(f"kelmora-{VERSION}-{e}/kelmora.h"))
    assert len(headers) == 1


@pytest.mark.parametrize("library", tables.libraries())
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


def test_the_header_and_the_changelog_give_the_release_version(unzipped):
    header = (unzipped / "kelmora.h").read_text()
    defined = dict(re.findall(r"^#define (KELMORA_VERSION\w*) (.+)$", header, re.M))
    major, minor, patch = VERSION.split(".")
    assert defined == {"KELMORA_VERSION": f'"{VERSION}"', "KELMORA_VERSION_MAJOR": major,
                       "KELMORA_VERSION_MINOR": minor, "KELMORA_VERSION_PATCH": patch}
    versions = re.findall(r"^## (\S+)$", (unzipped / "CHANGELOG.md").read_text(), re.M)
    assert versions[0] == VERSION and versions[-1] == "1.0.0", versions


def test_the_guide_shows_the_shipped_examples_as_they_are(unzipped):
    guide = (unzipped / "GUIDE.md").read_text()
    for f in ("road.c", "load.c", "window.c", "CMakeLists.txt"):
        assert (unzipped / "examples" / f).read_text() in guide, f


def test_the_guide_says_what_each_editions_headers_ask_of_windows(edition, unzipped):
    """The guide's claim of supported Windows rests on the PE headers' OS and subsystem versions."""
    guide = (unzipped / "GUIDE.md").read_text()
    word = {"win32": "win32", "win64": "x64"}[edition.name]
    claimed = re.search(rf"OS version (\d+\.\d+) and\s+subsystem version (\d+\.\d+) on {word}", guide)
    assert claimed, f"the guide names no header versions for {word}"
    for lib in tables.libraries():
        h = pefile.PE(str(unzipped / f"{lib}.dll"), fast_load=True).OPTIONAL_HEADER
        assert claimed.groups() == (f"{h.MajorOperatingSystemVersion}.{h.MinorOperatingSystemVersion}",
                                    f"{h.MajorSubsystemVersion}.{h.MinorSubsystemVersion}"), lib


def test_the_guides_accuracy_table_is_measured_through_the_dll(real64):
    """Each row: the road through the real x64 DLL against the exact slope of the same doubles."""
    guide = (ROOT / "docs" / "guide.md.in").read_text()
    note = guide.split("**Accuracy of the fit.**")[1].split("\n\n**")[0]
    rows = re.findall(r"^\| (\d+) \| [\d.]+ \| (\d+) \| (\S+) \|$", note, re.M)
    assert len(rows) >= 3
    for b, n, stated in rows:
        series = [(x, (int(b) + 2 * x + (37 * x) % 11 - 5) / 10000) for x in range(1, int(n) + 1)]
        xs, ys = zip(*series)
        got = road.run(real64["kelmora_exit"], xs, ys)[-1][road.COLUMNS.index("bb_ch")]
        count, sx, sxx = len(xs), sum(xs), sum(x * x for x in xs)
        sy, sxy = sum(map(Fraction, ys)), sum(x * Fraction(y) for x, y in series)
        slope = (count * sxy - sx * sy) / (count * sxx - sx * sx)
        error = abs(Fraction(float(got)) - slope) / abs(slope)
        assert f"{float(error):.1e}" == stated, (b, n)


def test_the_guide_has_no_template_field_left(unzipped):
    guide = (unzipped / "GUIDE.md").read_text()
    assert "@" not in re.sub(r"`[^`]*`|```.*?```", "", guide, flags=re.S), "a template field left unfilled"


def test_the_guides_worked_example_is_what_the_model_gives(unzipped):
    """The table of the road of one observation, and road.c's expected last line, were worked by
    hand; the reference model must agree with every number."""
    guide = (unzipped / "GUIDE.md").read_text()
    road = guide.split("## The road of one observation")[1].split("\n## ")[0]
    rows = [line.strip("|").split("|") for line in road.splitlines() if re.match(r"\| \d \| \d \|", line)]
    assert len(rows) == len(OBSERVATIONS)
    sums = dict(sum_y=0.0, sum_xy=0.0, sum_x=0.0, sum_xx=0.0)
    for n, (row, (x, y)) in enumerate(zip(rows, OBSERVATIONS), 1):
        cells = [c.strip().lstrip("≈") for c in row]
        assert (int(cells[0]), int(cells[1]), float(cells[2])) == (n, x, y)
        sums = {s: reference.MODELS[f"SUM{s[4:]}_ch"](y=y, x=x, **sums) for s in sums}
        assert [float(c) for c in cells[3:7]] == list(sums.values())
        denom = reference.c_ch(n=n, **sums)
        b = reference.b_ch(lead=math.nan, n=n, denom=denom, **sums)
        if isinstance(b, compare.PassedNan):
            assert cells[7:] == ["0.0", "NaN", "NaN", "NaN", "NaN"]
            continue
        slope = reference.bb_ch(lead=math.nan, denom=denom, slope=b)
        intercept = reference.y_ch(lead=math.nan, n=n, denom=denom, slope=slope, **sums)
        line = reference.x_ch(lead=math.nan, n=n, denom=denom, slope=slope, intercept=intercept)
        assert [float(c) for c in cells[7:]] == [denom, b, slope, intercept, line]
    assert f"`{road_lines()[-1]}`" in guide


# --- programs built from an archive alone ---------------------------------------------------------

def every_export_caller() -> str:
    """A C program that calls every export and assigns each to its pointer type from kelmora.h: a
    declaration or typedef that disagrees with the table's row does not compile under -Werror."""
    calls = dict.fromkeys(f"  sink += (double){e.name}({', '.join('0' for _ in e.args)});"
                          for e in tables.read_exports())
    once = {e.name: e for e in tables.read_exports()}.values()
    pointers = [f"  kelmora_{e.name}_fn {e.name}_ptr = {e.name};" for e in once]
    pointer_checks = [f"  {{ {e.result} (KELMORA_CALL *p)({', '.join(e.arg_types)}) = {e.name}_ptr; (void)p; }}"
                      for e in once]
    return ('#include "kelmora.h"\nint main(void) {\n  double sink = 0;\n' + "\n".join(calls) + "\n"
            + "\n".join(pointers) + "\n" + "\n".join(pointer_checks) + "\n  return sink > 0;\n}\n")


def kelmora_imports(exe: Path) -> dict[str, set[str]]:
    pe = pefile.PE(str(exe))
    return {i.dll.decode().lower(): {f.name.decode() for f in i.imports}
            for i in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []) if i.dll.decode().lower().startswith("kelmora")}


def build_mingw(edition, folder: Path, source: str, *libs: str, cxx=False) -> Path:
    """The guide's mingw command, run in the archive's folder on a source relative to it."""
    exe = folder / f"{Path(source).stem}.exe"
    compiler = f"{edition.triple}-{'g++' if cxx else 'gcc'}"
    subprocess.run([compiler, "-Wall", "-Wextra", "-Werror", "-I.", source, "-o", exe.name, "-L.",
                    *(f"-l{lib}" for lib in libs)], cwd=folder, check=True)
    return exe


def make_no_sdk(edition, sdk: Path) -> Path:
    """What MSVC-style programs get here instead of the Windows SDK and the C run-time libraries,
    written into the empty folder `sdk`."""
    for name, text in NO_SDK.items():
        (sdk / name).write_text(text)
    win32 = edition.name == "win32"
    kernel32 = ["ExitProcess@4", "LoadLibraryA@4", "GetProcAddress@8", "GetLastError@0", "FreeLibrary@4"]
    for dll, exports in (("kernel32", kernel32 if win32 else [e.split("@")[0] for e in kernel32]),
                         ("msvcrt", ["printf", "putchar", "puts"])):
        (sdk / f"{dll}.def").write_text(f"LIBRARY {dll}.dll\nEXPORTS\n" + "".join(f"  {e}\n" for e in exports))
        subprocess.run(["llvm-dlltool", "-m", "i386" if win32 else "i386:x86-64", *(["-k"] if win32 else []),
                        "-d", f"{dll}.def", "-l", f"{dll}.lib"], cwd=sdk, check=True)
    return sdk


@pytest.fixture(scope="session")
def no_sdk(tmp_path_factory):
    """edition -> its make_no_sdk folder, made once per process: the programs only read it."""
    made = {}

    def of(edition) -> Path:
        if edition.name not in made:
            made[edition.name] = make_no_sdk(edition, tmp_path_factory.mktemp(f"no-sdk-{edition.name}"))
        return made[edition.name]
    return of


def build_msvc_style(edition, folder: Path, source: str, *libs: str, sdk: Path) -> Path:
    """The guide's clang command (`-fuse-ld=lld`, so lld-link links), run in the archive's folder,
    with no Windows SDK and no C run-time: their few declarations, an entry point and import
    libraries of exactly what the program calls (`sdk`, from make_no_sdk) stand in for them."""
    exe = folder / f"{Path(source).stem}.exe"
    safeseh = ["-Wl,/safeseh"] if edition.name == "win32" else []
    subprocess.run(["clang", f"--target={edition.msvc_target}", "-fuse-ld=lld", "-O2", "-Wall", "-Werror", "-I.",
                    f"-I{sdk}", source, *(f"{lib}.lib" for lib in libs), "-o", exe.name,
                    str(sdk / "entry.c"), "-nostdlib", "-Wl,/entry:mainCRTStartup", "-Wl,/subsystem:console",
                    *safeseh, str(sdk / "kernel32.lib"), str(sdk / "msvcrt.lib")], cwd=folder, check=True)
    return exe


TOOLCHAINS = ("mingw", "MSVC-style")


@pytest.fixture
def build(no_sdk):
    """build(toolchain, edition, folder, source, *libs): the program, built by that toolchain's
    command of the guide."""
    def with_(toolchain, edition, folder: Path, source: str, *libs: str) -> Path:
        if toolchain == "MSVC-style":
            return build_msvc_style(edition, folder, source, *libs, sdk=no_sdk(edition))
        return build_mingw(edition, folder, source, *libs)
    return with_


@pytest.mark.parametrize("toolchain", ["mingw C", "mingw C++", "MSVC-style"])
def test_a_caller_of_every_export_links_and_imports_each_name_undecorated(edition, unzipped, toolchain, build):
    source = "caller.cpp" if toolchain == "mingw C++" else "caller.c"
    (unzipped / source).write_text(every_export_caller())
    if toolchain == "MSVC-style":
        exe = build(toolchain, edition, unzipped, source, "kelmora_exit", "kelmora")
    else:
        exe = build_mingw(edition, unzipped, source, "kelmora_exit", "kelmora", cxx=toolchain == "mingw C++")
    assert pefile.PE(str(exe), fast_load=True).FILE_HEADER.Machine == edition.machine
    exit_names = set(tables.exports_of("kelmora_exit"))
    assert kelmora_imports(exe) == {"kelmora_exit.dll": exit_names,
                                    "kelmora.dll": set(tables.exports_of("kelmora")) - exit_names}


@pytest.mark.parametrize("compiler", ["clang", "mingw"])
@pytest.mark.parametrize("api", [None, ""])
def test_the_guide_names_the_symbol_the_compiler_refers_to(edition, unzipped, compiler, api):
    """With the header's dllimport and with KELMORA_API defined empty: the name of c_ch in the
    object file is one the guide gives."""
    (unzipped / "one.c").write_text('#include "kelmora.h"\ndouble one(void) { return c_ch(0, 0, 0, 0, 0, 0, 3); }\n')
    define = [] if api is None else [f"-DKELMORA_API={api}"]
    if compiler == "clang":
        command, nm = ["clang", f"--target={edition.msvc_target}"], "llvm-nm"
    else:
        command, nm = [edition.compiler], f"{edition.triple}-nm"
    subprocess.run([*command, *define, "-I.", "-c", "one.c", "-o", "one.o"], cwd=unzipped, check=True)
    undefined = subprocess.run([nm, "-u", "one.o"], cwd=unzipped, check=True, capture_output=True, text=True).stdout
    (symbol,) = [s for s in undefined.split() if "c_ch" in s]
    assert f"`{symbol}`" in (unzipped / "GUIDE.md").read_text()


@pytest.mark.parametrize("toolchain", TOOLCHAINS)
def test_the_road_example_builds_from_the_archive_and_gives_the_models_bits(edition, unzipped, request, toolchain,
                                                                           build):
    exe = build(toolchain, edition, unzipped, "examples/road.c", "kelmora_exit")
    assert set(kelmora_imports(exe)) == {"kelmora_exit.dll"}
    printed = run_here(edition, request, exe)
    if printed is not None:
        assert printed.splitlines() == road_lines()


def window_lines(prices, window: int) -> list[str]:
    """window.c's output, from the reference model: per row the bits of the slope and of the line
    at the newest price, the window fitted as offsets from the first price and that price added
    back once. Each line is also held to the exact least-squares line of the prices themselves."""
    def call(name, **values):
        e = tables.export_named(name)
        result = reference.MODELS[name](**{n: values.get(n, 0.0) for n in e.arg_names})
        return math.nan if isinstance(result, compare.PassedNan) else result

    offset, lines = prices[0], []
    for row in range(1, len(prices) + 1):
        n = min(row, window)
        ys = [p - offset for p in prices[row - n:row]]
        assert all(Fraction(y) == Fraction(p) - Fraction(offset) for y, p in zip(ys, prices[row - n:row]))
        sums = dict(sum_y=0.0, sum_xy=0.0, sum_x=0.0, sum_xx=0.0)
        for x, y in enumerate(ys, 1):
            sums = {s: call(f"SUM{s[4:]}_ch", y=y, x=x, **sums) for s in sums}
        denom = call("c_ch", lead=math.nan, n=n, **sums)
        slope = call("bb_ch", lead=math.nan, denom=denom, slope=call("b_ch", lead=math.nan, n=n, denom=denom, **sums))
        intercept = call("y_ch", lead=math.nan, n=n, denom=denom, slope=slope, **sums)
        line = call("x_ch", lead=math.nan, n=n, denom=denom, slope=slope, intercept=intercept) + offset
        if n > 1:  # R added once: the line at the newest price is the exact fit's, to rounding
            window_prices = [Fraction(p) for p in prices[row - n:row]]
            sx, sxx = Fraction(n * (n + 1), 2), Fraction(n * (n + 1) * (2 * n + 1), 6)
            sy, sxy = sum(window_prices), sum(x * p for x, p in enumerate(window_prices, 1))
            exact_slope = (n * sxy - sx * sy) / (n * sxx - sx * sx)
            exact_line = (sy - sx * exact_slope) / n + n * exact_slope
            assert abs(Fraction(line) - exact_line) < Fraction(1, 10**10) * exact_line, row
        lines.append(f"{row} slope={tables.bits(slope):016x} line={tables.bits(line):016x}")
    return lines


def window_example_input(source: str) -> tuple[list[float], int]:
    """window.c's prices and window, read from its source."""
    prices = re.search(r"prices\[\] = \{(.*?)\};", source, re.S)[1]
    return [float(p) for p in prices.replace("\n", " ").split(",")], int(re.search(r"#define WINDOW (\d+)", source)[1])


@pytest.mark.parametrize("toolchain", TOOLCHAINS)
def test_the_window_example_adds_the_offset_once_and_gives_the_models_bits(edition, unzipped, request, toolchain,
                                                                          build):
    exe = build(toolchain, edition, unzipped, "examples/window.c", "kelmora_exit")
    assert set(kelmora_imports(exe)) == {"kelmora_exit.dll"}
    prices, window = window_example_input((unzipped / "examples" / "window.c").read_text())
    assert len(prices) > window > 1, "the example's window never moves"
    printed = run_here(edition, request, exe)
    if printed is not None:
        assert printed.splitlines() == window_lines(prices, window)


@pytest.mark.parametrize("toolchain", TOOLCHAINS)
def test_the_run_time_loading_example_works_and_names_a_missing_or_wrong_dll(edition, unzipped, request,
                                                                           toolchain, tmp_path, build):
    """Beside the DLLs it prints row 3 of the worked example; alone, error 126 (ERROR_MOD_NOT_FOUND);
    beside the other edition's DLL, error 193 (ERROR_BAD_EXE_FORMAT), as the guide says."""
    exe = build(toolchain, edition, unzipped, "examples/load.c")
    assert kelmora_imports(exe) == {}
    other = other_edition(edition)
    for folder, dll, expected in ((unzipped, None, "c_ch 6, b_ch -1.75\n"),
                                  (tmp_path / "alone", None, "kelmora_exit.dll not loaded: error 126\n"),
                                  (tmp_path / "other", other.dll("kelmora_exit"), "kelmora_exit.dll not loaded: error 193\n")):
        folder.mkdir(exist_ok=True)
        if folder != unzipped:
            shutil.copy(exe, folder)
        if dll is not None:
            shutil.copy(dll, folder)
        r = (wine.program(edition, folder / exe.name, folder)
             if edition.host in request.config.kelmora_hosts else None)
        if r is not None:
            assert r.stdout.replace("\r\n", "\n") == expected
            assert r.returncode == (0 if folder == unzipped else 1)
    guide = (unzipped / "GUIDE.md").read_text()
    assert "**Error 126**" in guide and "**Error 193**" in guide


def toolchain(edition, tmp_path: Path, strict: bool) -> Path:
    """The edition's mingw toolchain file; strict, it also looks for packages only inside its root
    (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY), as most cross toolchain files do."""
    ours = ROOT / "cmake" / f"mingw-{edition.arch}.cmake"
    if not strict:
        return ours
    strict_file = tmp_path / f"strict-{edition.arch}.cmake"
    strict_file.write_text(f"include({ours.as_posix()})\nset(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)\n")
    return strict_file


def configure(source: Path, build: Path, toolchain_file: Path) -> subprocess.Popen:
    """The archive's CMake example, being configured with nothing but a toolchain file."""
    return subprocess.Popen(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja",
                             f"-DCMAKE_TOOLCHAIN_FILE={toolchain_file}"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("strict", [False, True], ids=["toolchain", "strict toolchain"])
def test_the_cmake_example_builds_from_the_archive_and_refuses_the_other_edition(edition, unzipped, request,
                                                                                tmp_path, strict, archive_unzipped):
    build = tmp_path / "build"
    configured = configure(unzipped / "examples", build, toolchain(edition, tmp_path, strict))
    out, err = configured.communicate(timeout=300)
    assert configured.returncode == 0, out + err
    subprocess.run(["cmake", "--build", str(build)], check=True, capture_output=True)
    exe = build / "road.exe"
    assert set(kelmora_imports(exe)) == {"kelmora_exit.dll"}
    assert (exe.parent / "kelmora_exit.dll").read_bytes() == (unzipped / "kelmora_exit.dll").read_bytes()
    printed = run_here(edition, request, exe)
    if printed is not None:
        assert printed.splitlines() == road_lines()

    # The same project pointed at the other edition's archive must refuse it: configured again in
    # the folder just built, which keeps the compilers found there (a new folder would find and
    # try them again). The other archive is only read.
    other = other_edition(edition)
    refused = subprocess.run(["cmake", f"-Dkelmora_DIR={archive_unzipped(other)}", str(build)],
                             capture_output=True, text=True, timeout=300)
    assert refused.returncode != 0
    assert f"{VERSION} ({other.name})" in refused.stderr, refused.stderr
