"""The CPU a figure was measured on, as the benchmarks name it."""
import platform
from pathlib import Path


def cpu_model() -> str:
    """/proc/cpuinfo's model name (Linux), else what Python knows of the processor."""
    cpuinfo = Path("/proc/cpuinfo")
    if cpuinfo.exists():
        for line in cpuinfo.read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown CPU"
