"""The real Win32 host: a mingw-built program (tools/kelmora_hosts/native) run under Wine on the real CPU.

The Windows loader maps the DLL (LoadLibrary, relocations, DllMain), GetProcAddress finds each
export, and the call runs natively: real SSE traps, real flush-to-zero, real x87. The program
sets the caller's floating-point state and reads it back in assembly around the call, and
reports a trap as such instead of dying. `WineDll` has the calling interface of `emulator.Dll`.

Not every machine can run 32-bit Windows programs (the kernel needs 32-bit support):
`unavailable()` says why not, in one line, or returns None.
"""
from __future__ import annotations

import os
import shutil
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import kelmora_editions as editions

from .abi import DEFAULT_FPCW, DEFAULT_MXCSR, DLL_REASONS, CallError, CallResult, LoadError, changed, \
    encode_args, export_rvas, extended_to_double, open_pe, road_breach

ROOT = Path(__file__).resolve().parents[2]
# Requests written before the replies are read: small enough that neither pipe fills up.
BATCH = 64
# A batch's replies are all in well within this. The host ends a call that never returns itself
# (its watchdog); a host that stops answering for any other reason would hang the run instead, so
# it is stopped then and the batch fails.
REPLY_TIMEOUT = 120  # seconds
# Starting Wine has its own allowance, whatever a caller sets for replies: on a busy machine a
# start takes many seconds (the first one may create the prefix), and a slow start is no fault.
START_TIMEOUT = 300  # seconds


class Trap(CallError):
    """The call ended in a Windows exception: a floating-point trap, an access violation, ..."""

    def __init__(self, code: int, address: int):
        super().__init__(f"exception {code:08x} at {address:#x}")
        self.code = code
        self.address = address


def environment() -> dict:
    """Wine with its prefix inside the build folder, silent, and without its crash debugger.

    A program that crashes is otherwise handed to winedbg, which writes a register dump into the
    program's standard output and holds it open for as long as it takes (0.7 s on an idle
    machine, longer on a busy one): the crash is told by the exit status and by Wine's one line
    on standard error instead."""
    env = dict(os.environ)
    env.setdefault("WINEPREFIX", str(ROOT / "build" / "wine"))
    env.setdefault("WINEDEBUG", "-all")
    overrides = env.get("WINEDLLOVERRIDES", "")
    if "winedbg" not in overrides:
        env["WINEDLLOVERRIDES"] = ";".join(filter(None, [overrides, "winedbg.exe=d"]))
    return env


WIN32 = editions.named("win32")


def _command(edition: editions.Edition) -> list[str]:
    return [edition.wine_loader, str(edition.host_exe)]


def _wine_installed(edition: editions.Edition) -> bool:
    return Path(edition.wine_loader).exists() or shutil.which(edition.wine_loader) is not None


NO_WIN32_SIMULATED = "this kernel cannot run 32-bit programs (simulated: KELMORA_NO_WIN32 is set)"


def cannot_start(edition: editions.Edition = WIN32) -> str | None:
    """Why the edition's real host cannot run here, as far as is seen without starting it, or None."""
    if edition.name == "win32" and os.environ.get("KELMORA_NO_WIN32") == "1":
        return NO_WIN32_SIMULATED
    if not edition.host_exe.is_file():
        return f"the host program is not built ({edition.host_exe})"
    if not _wine_installed(edition):
        return "Wine is not installed"
    return None


def unavailable(edition: editions.Edition = WIN32) -> str | None:
    """Why the edition's real host cannot run here, or None when it can."""
    reason = cannot_start(edition)
    if reason:
        return reason
    try:
        r = subprocess.run(_command(edition), input="ping\nquit\n", capture_output=True, text=True,
                           env=environment(), timeout=START_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"Wine did not start the host ({e})"
    if r.stdout.strip() == f"pong {edition.arch}":
        return None
    # Where Wine runs programs of this kind, a host that does not answer is a fault: the tests
    # that use it fail on it, instead of being skipped.
    return no_32_bit_programs() if edition.name == "win32" else None


def no_32_bit_programs() -> str | None:
    """Why this machine cannot run 32-bit programs, or None when it can. The kernel decides this
    for Wine's 32-bit half as for anything else: a minimal 32-bit Linux program that exits with 32
    either runs or is refused ("Exec format error" where the kernel has no 32-bit support)."""
    if os.environ.get("KELMORA_NO_WIN32") == "1":
        return NO_WIN32_SIMULATED
    with tempfile.TemporaryDirectory() as folder:
        program = Path(folder) / "exit32"
        program.write_bytes(_elf32_that_exits(32))
        program.chmod(0o755)
        try:
            runs = subprocess.run([str(program)], capture_output=True, timeout=START_TIMEOUT).returncode == 32
        except (OSError, subprocess.TimeoutExpired):
            runs = False
    return None if runs else "this kernel cannot run 32-bit programs"


def _elf32_that_exits(code: int) -> bytes:
    """An i386 Linux executable of one segment: mov ebx, code; mov eax, 1 (exit); int 0x80."""
    text = b"\xbb" + struct.pack("<I", code) + b"\xb8\x01\x00\x00\x00\xcd\x80"
    base, header, segment_header = 0x08048000, 52, 32
    size = header + segment_header + len(text)
    ident = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)  # 32-bit, little-endian, version 1
    elf = ident + struct.pack("<HHIIIIIHHHHHH", 2, 3, 1, base + header + segment_header, header, 0, 0, header,
                              segment_header, 1, 0, 0, 0)  # executable, i386, one program header
    load = struct.pack("<8I", 1, 0, base, base, size, size, 5, 0x1000)  # PT_LOAD, read and execute
    return elf + load + text


def tally(host: str, calls: int):
    """Adds calls to the run's tally, a file per process in $KELMORA_CALL_TALLY, where a test run
    has set that folder: the run sums them at its end, xdist workers and nested runs included."""
    folder = os.environ.get("KELMORA_CALL_TALLY")
    if folder and calls:
        with open(Path(folder) / f"{host}-{os.getpid()}", "a") as f:
            f.write(f"{calls}\n")


class Kept:
    """Wine's server and the prefix's services kept running, for many short Wine programs in a row.

    The first Wine program of a prefix starts its server, and the server starts the prefix's
    services; all of them inherit that program's standard output and error. A caller that reads
    those to their end (subprocess.run with capture_output) then waits until the server leaves,
    3 s after the last program ends, and the next program boots the prefix afresh. Kept starts
    one idle program (cmd, reading commands from a pipe) with its output on /dev/null and waits
    until it has answered: the server and services it starts hold nothing of a later caller's,
    and stay as long as it does. `release()`, or the end of this process, closes its pipe; cmd
    ends, and Wine ends 3 s later as it always does. Programs started meanwhile are not changed
    in any way; they only find Wine running.
    """

    def __init__(self, edition: editions.Edition, timeout: float = START_TIMEOUT):
        self._process = subprocess.Popen([edition.wine_loader, "cmd", "/q"], stdin=subprocess.PIPE,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         env=environment(), start_new_session=True)
        # Made once cmd runs, so that a loader that cannot start leaves no folder behind.
        self._folder = Path(tempfile.mkdtemp(prefix="kelmora-wine-"))
        ready = self._folder / "ready"
        self._process.stdin.write(f'echo ready>"Z:{str(ready).replace("/", chr(92))}"\r\n'.encode())
        self._process.stdin.flush()
        deadline = time.monotonic() + timeout
        while not ready.exists():
            if self._process.poll() is not None or time.monotonic() > deadline:
                self.release()
                raise RuntimeError("Wine did not start cmd")
            time.sleep(0.02)

    def release(self):
        if self._process.poll() is None:
            self._process.stdin.close()
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        shutil.rmtree(self._folder, ignore_errors=True)


def keep_running(edition: editions.Edition) -> Kept | None:
    """Wine kept running (see Kept), or None where it cannot start."""
    if not _wine_installed(edition):
        return None
    try:
        return Kept(edition)
    except (OSError, RuntimeError):
        return None


class RoadEnded(CallError):
    """The road's last reply was not `ok`: an `err` line, or the first call that broke the
    convention (`convention ...`, which WineDll.road reads)."""

    def __init__(self, reply: str):
        super().__init__(f"the road failed: {reply.removeprefix('err ')}")
        self.reply = reply


class WineHost:
    """One host process; requests are lines, and a batch of them goes out in one write."""

    def __init__(self, edition: editions.Edition = WIN32):
        self.edition = edition
        self.calls = 0  # made through this process, for the run's tally (see tally())
        self.proc = subprocess.Popen(_command(edition), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, encoding="utf-8", bufsize=1 << 16,
                                     env=environment())
        # One watchdog for the process's life: it stops the host once a batch is overdue.
        self._deadline: float | None = None
        self._expired = False
        self._closed = threading.Event()
        threading.Thread(target=self._watch, daemon=True).start()
        try:
            started = self._batch(["ping"], START_TIMEOUT) == [f"pong {edition.arch}"]
        except CallError:
            started = False
        if not started:
            self.close()
            raise LoadError(f"the {edition.arch} real host did not start")

    def requests(self, lines: list[str]) -> list[str]:
        self.calls += sum(ln.startswith("call ") for ln in lines)
        out = []
        for at in range(0, len(lines), BATCH):
            out += self._batch(lines[at:at + BATCH])
        return out

    def _watch(self):
        while not self._closed.wait(0.25):
            deadline = self._deadline
            if deadline is not None and time.monotonic() > deadline:
                self._expired = True
                self.proc.kill()
                return

    def _batch(self, lines: list[str], timeout: float | None = None) -> list[str]:
        timeout = REPLY_TIMEOUT if timeout is None else timeout
        self._deadline = time.monotonic() + timeout
        try:
            return self._exchange(lines)
        except (BrokenPipeError, CallError):
            if self._expired:
                raise CallError(f"no reply within {timeout} s (a call that never returns?): "
                                "the real host was stopped") from None
            raise
        finally:
            self._deadline = None

    def _exchange(self, lines: list[str]) -> list[str]:
        self.proc.stdin.write("".join(f"{ln}\n" for ln in lines))
        self.proc.stdin.flush()
        return [self._reply() for _ in lines]

    def _reply(self) -> str:
        """The host's next reply line, or a CallError if the host ended instead."""
        reply = self.proc.stdout.readline()
        if not reply:
            raise CallError(f"the real host ended (exit {self.proc.wait()})")
        if reply.startswith(("fatal", "timeout")):
            raise CallError(f"the real host ended: {reply.strip()}")
        return reply.strip()

    def request(self, line: str) -> str:
        return self.requests([line])[0]

    def stream(self, text: str, calls: int = 0):
        """Sends the road's request `text` (whole lines) and yields what follows "rows " on each
        reply line, until the road's last reply: `ok`, or a CallError saying why not. The deadline
        runs per line."""
        self.calls += calls
        self._deadline = time.monotonic() + REPLY_TIMEOUT
        try:
            self.proc.stdin.write(text)
            self.proc.stdin.flush()
            while True:
                self._deadline = time.monotonic() + REPLY_TIMEOUT
                reply = self._reply()
                if not reply.startswith("rows "):
                    if reply != "ok":
                        raise RoadEnded(reply)
                    return
                yield reply[5:]
        except BrokenPipeError:
            raise CallError("the real host ended") from None
        finally:
            self._deadline = None
            if self._expired:
                raise CallError(f"no reply within {REPLY_TIMEOUT} s: the real host was stopped")

    def _ok(self, line: str) -> str:
        reply = self.request(line)
        if not reply.startswith("ok"):
            raise LoadError(f"{line}: {reply}")
        return reply[3:]

    def reserve(self, base: int, size: int) -> int:
        return int(self._ok(f"reserve {base:x} {size:x}"), 16)

    def load(self, path: Path) -> int:
        return int(self._ok(f"load {path}"), 16)

    def free(self, base: int):
        self._ok(f"free {base:x}")

    def proc_address(self, base: int, name: str) -> int:
        return int(self._ok(f"proc {base:x} {name}"), 16)

    def kill(self):
        """Stops the host process now, whatever it is doing (close() then only counts its calls)."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        self._closed.set()
        tally(f"wine-{self.edition.arch}", self.calls)
        self.calls = 0
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
            self.proc.wait(timeout=30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def encode_slots(types, values) -> bytes:
    """x64: one 8-byte slot per argument. An int fills the low half; the high half is left holding
    a pattern, as a caller may, so a callee that reads all 64 bits is caught."""
    out = bytearray()
    for t, v in zip(types, values, strict=True):
        out += struct.pack("<d", v) if t == "double" else struct.pack("<iI", v, 0xDEADBEEF)
    return bytes(out)


def kinds(types) -> str:
    """Which register each argument goes in on x64: "d" an XMM register, "i" a general one."""
    return "".join("d" if t == "double" else "i" for t in types)


def _parse_reply(reply: str, result: str) -> CallResult:
    if reply.startswith("trap "):
        _, code, address = reply.split()
        raise Trap(int(code, 16), int(address, 16))
    if not reply.startswith("ok "):
        raise CallError(reply)
    f = dict(item.split("=") for item in reply[3:].split())
    depth = int(f["depth"])
    if int(f["strays"]):
        raise CallError(f"wrote into {f['strays']} bytes above its argument block")
    if "rax" in f:  # x64: a double in XMM0, an int in EAX, and no x87 at all
        if depth != 0:
            raise CallError(f"leaves {depth} values on the x87 stack")
        if result == "double":
            value = struct.unpack("<d", struct.pack("<Q", int(f["xmm0"], 16)))[0]
        else:
            value = struct.unpack("<i", struct.pack("<I", int(f["rax"], 16) & 0xFFFFFFFF))[0]
    elif result == "double":
        if depth != 1:
            raise CallError(f"a double result leaves {depth} values on the x87 stack")
        sign_exponent, mantissa = f["st0"].split(":")
        value = extended_to_double(int(mantissa, 16), int(sign_exponent, 16))
    else:
        if depth != 0:
            raise CallError(f"an int result leaves {depth} values on the x87 stack")
        value = struct.unpack("<i", struct.pack("<I", int(f["eax"], 16)))[0]
    mask = int(f["clobbered"], 16)
    return CallResult(value, int(f["popped"]), int(f["mxcsr"], 16), int(f["fpcw"], 16), depth,
                      preserved=mask == 0, x87_status=int(f["fsw"], 16), changed=changed(mask, "rax" in f))


class WineDll:
    """One DLL loaded by the real Windows loader into a real host process."""

    def __init__(self, path, host: WineHost | None = None, *, avoid_preferred_base: bool = False,
                 own_host: bool | None = None):
        """Loads the DLL into `host`, or into a host of its own; close() stops the host if the DLL
        owns it (by default, the one it started itself)."""
        self.path = Path(path).resolve()
        pe = open_pe(self.path)
        edition = editions.of_machine(pe.FILE_HEADER.Machine)
        if edition is None:
            raise LoadError(f"{self.path}: not an x86 or x64 image")
        self.edition = edition
        self.own_host = host is None if own_host is None else own_host
        self.host = host or WineHost(edition)
        if self.host.edition.name != edition.name:
            raise LoadError(f"{self.path}: an {edition.arch} image, and the host is {self.host.edition.arch}")
        self._encode = encode_args if edition.stdcall else encode_slots
        # stdcall on i686: the callee removes its arguments; x64 keeps RSP 16-aligned at a call.
        self.stdcall = edition.stdcall
        self.misalignments = (0, 4) if self.stdcall else (0,)
        self.preferred_base = pe.OPTIONAL_HEADER.ImageBase
        self.image_size = pe.OPTIONAL_HEADER.SizeOfImage
        self.entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
        self.exports = export_rvas(pe)
        pe.close()
        if avoid_preferred_base:
            # Taking the preferred range first makes the loader relocate the image.
            self.host.reserve(self.preferred_base, self.image_size)
        self.base = self.host.load(self.path)
        self._addresses: dict[str, int] = {}

    def address_of(self, name: str) -> int:
        """Where GetProcAddress finds the name (and so the export table's binary search)."""
        if name not in self._addresses:
            self._addresses[name] = self.host.proc_address(self.base, name)
        return self._addresses[name]

    def call_raw_many(self, calls) -> list[CallResult | CallError]:
        """Each (address, block, result, state) call; a failed call gives its CallError. On x64,
        state["kinds"] ("d" a double, "i" an int, per argument) puts each of the first four in its
        one register, as a real caller does; without it both registers of a slot hold it."""
        lines = [f"call {address:x} {state.get('mxcsr', DEFAULT_MXCSR):x} {state.get('fpcw', DEFAULT_FPCW):x} "
                 f"{state.get('misalign', 0):x} {block.hex() or '-'}"
                 + (f" {state['kinds'][:4]}" if "kinds" in state and not self.edition.stdcall else "")
                 for address, block, _, state in calls]
        out = []
        for reply, (_, _, result, _) in zip(self.host.requests(lines), calls):
            try:
                out.append(_parse_reply(reply, result))
            except CallError as e:
                out.append(e)
        return out

    def call_raw(self, address: int, block: bytes, result: str, **state) -> CallResult:
        r = self.call_raw_many([(address, block, result, state)])[0]
        if isinstance(r, CallError):
            raise r
        return r

    def call_many(self, calls) -> list[CallResult | CallError]:
        """Each (name, types, values, result, state) call, in one round trip to the host."""
        return self.call_raw_many([(self.address_of(name), self._encode(types, values), result,
                                    dict(state, kinds=kinds(types))) for name, types, values, result, state in calls])

    def call(self, name: str, types, values, result: str, **state) -> CallResult:
        return self.call_raw(self.address_of(name), self._encode(types, values), result, kinds=kinds(types), **state)

    def road(self, names, window: int, xs, ys, calls: int = 0):
        """The fit's road in the host (tools/kelmora_hosts/native/road.c) over the series (xs int32, ys
        float64: numpy arrays); yields each chunk of results as bytes. The rows go both ways as
        files in a folder of their own."""
        import numpy  # only the fit needs it

        series = numpy.empty(len(xs), dtype=[("x", "<i4"), ("y", "<f8")])  # packed: 12 bytes a row
        series["x"], series["y"] = xs, ys
        width = 8 * len(names)
        with tempfile.TemporaryDirectory(prefix="kelmora-road-") as folder:
            given, results = Path(folder) / "series", Path(folder) / "results"
            if " " in folder:
                raise CallError(f"the road's folder {folder} has a space in its name (see TMPDIR)")
            series.tofile(given)
            results.touch()
            head = f"road {window} {len(xs)} {given} {results} " + " ".join(f"{self.address_of(n):x}" for n in names)
            with open(results, "rb") as f:
                try:
                    for rows in self.host.stream(head + "\n", calls):
                        yield f.read(int(rows) * width)
                except RoadEnded as e:
                    if not e.reply.startswith("convention "):
                        raise
                    row, slot, mask, popped = e.reply.split()[1:]
                    raise road_breach(names, int(row), int(slot), int(mask, 16), int(popped),
                                      not self.edition.stdcall) from None

    def dll_main(self, reason: str) -> CallResult:
        if not self.edition.stdcall:
            block = struct.pack("<QQQ", self.base, DLL_REASONS[reason], 0)
        else:
            block = struct.pack("<III", self.base, DLL_REASONS[reason], 0)
        return self.call_raw(self.base + self.entry, block, "int", kinds="iii")

    def free(self):
        self.host.free(self.base)

    def close(self):
        if self.own_host:
            self.host.close()


__all__ = ["Kept", "Trap", "WineDll", "WineHost", "cannot_start", "keep_running", "unavailable", "environment",
           "program", "CallError", "LoadError"]


def program(edition: editions.Edition, exe: Path, cwd: Path, timeout: float = START_TIMEOUT,
            args: tuple[str, ...] = ()) -> subprocess.CompletedProcess:
    """Runs a Windows program of the edition's kind under Wine with these arguments, in `cwd`, and
    returns what it did."""
    return subprocess.run([edition.wine_loader, str(exe), *args], cwd=cwd, capture_output=True,
                          text=True, env=environment(), timeout=timeout)
