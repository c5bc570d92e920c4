# Shared by scripts/build and scripts/test: install what is missing, then build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}

# Debian packages the build and the tests need; apt-get runs only when one is missing.
packages=(cmake ninja-build g++ googletest libgtest-dev
          g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
          python3 python3-pefile python3-unicorn python3-capstone python3-pytest python3-hypothesis
          python3-pytest-xdist python3-matplotlib python3-tqdm
          python3-pip  # only to check that the tools (pyproject.toml) install
          python3-venv  # the current stack's environment (build/stack-current) and the pip tests' ones
          python3-dev pybind11-dev python3-numpy python3-pandas  # the Python package
          python3-dask python3-distributed  # kelmora.dask and its tests
          python3-numba  # kelmora_bench.package only; the package never imports it
          llvm clang lld  # lld links the DLLs; the MSVC-style import libraries and their clients
          fpc fpc-source)  # Free Pascal, whose Windows targets scripts/install-fpc-cross builds
# The real Win32 host runs under Wine; its 32-bit half comes from the i386 architecture.
wine_packages=(wine wine64 wine32:i386)

install_missing() {
  install_packages
  # Free Pascal's win64 and win32 targets: a toolchain outside the clone, built once (see there).
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  # sudo clears the environment: the place, if set, goes along (empty means the default).
  $sudo env KELMORA_FPC_CROSS="${KELMORA_FPC_CROSS:-}" "$root/scripts/install-fpc-cross"
}

install_packages() {
  # One query for all of them: a package is there when dpkg lists it as installed, under the name
  # asked for (name:arch where the name gives an architecture, the bare name otherwise).
  local missing=() p
  local -A have=()
  for p in $(dpkg-query -W -f='${Package}:${Architecture} ${Package} ${Status}\n' \
               "${packages[@]}" "${wine_packages[@]}" 2>/dev/null | awk '/ install ok installed$/ {print $1; print $2}' || true); do
    have[$p]=1
  done
  for p in "${packages[@]}" "${wine_packages[@]}"; do
    [ -n "${have[$p]:-}" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The registry's current stack (python/constraints.txt) in a virtual environment under build/: the
# package's tests run on it too, and the package is built against its numpy headers so that one
# wheel serves both stacks. It is made again only when the constraints (or the Python) change:
# the stamp holds their hash. CURRENT_PYTHON is its interpreter. Exported, so that the builds a
# run starts in copies of the sources (the reproducibility test) use this one.
export KELMORA_CURRENT_STACK="${KELMORA_CURRENT_STACK:-$root/build/stack-current}"
current_stack=$KELMORA_CURRENT_STACK
CURRENT_PYTHON="$current_stack/bin/python"
prepare_current_stack() {
  local key stamp="$current_stack/constraints.sha256"
  key=$( (sha256sum <"$root/python/constraints.txt"; "$PYTHON" -c 'import sys; print(sys.version)') | sha256sum)
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ] && return 0
  echo "making the current stack in $current_stack (python/constraints.txt)"
  rm -rf "$current_stack"
  "$PYTHON" -m venv "$current_stack"
  "$CURRENT_PYTHON" -m pip install -q --disable-pip-version-check --no-deps -r "$root/python/constraints.txt"
  printf '%s\n' "$key" >"$stamp"
}

# The editions, one CMake preset each, and the native preset (the native edition, the Python
# package and the core's unit tests).
editions=(win32 win64)
# The test host, the benchmark and the core's unit tests are built too (the tests and scripts/bench
# use them); KELMORA_TEST_TOOLS=OFF builds what dist/ holds and nothing else.
test_tools=${KELMORA_TEST_TOOLS:-ON}

# Configures and builds each preset named, all at once: they share nothing but the sources. Each
# one's output goes to build/<preset>.log, whose end is shown where it fails. A folder configured
# with the same options since the presets last changed is not configured again (half a second or
# more of each warm run): its build configures it anew wherever a CMake file has changed.
build_presets() {
  local preset options pids=() started=$SECONDS failed=()
  mkdir -p "$root/build"
  for preset in "$@"; do
    options=(-DPython3_EXECUTABLE="$PYTHON" -DKELMORA_TEST_TOOLS="$test_tools")
    if [ "$preset" = native ]; then
      # The package: numpy 2's headers and pybind11 from the current stack (python/CMakeLists.txt).
      options=(-DPython3_EXECUTABLE="$CURRENT_PYTHON" -DKELMORA_UNIT_TESTS="$test_tools"
               -Dpybind11_DIR="$("$CURRENT_PYTHON" -m pybind11 --cmakedir)")
    fi
    (configure_preset "$preset" "${options[@]}" && cmake --build --preset "$preset") >"$root/build/$preset.log" 2>&1 &
    pids+=($!)
  done
  for preset in "$@"; do
    if wait "${pids[0]}"; then
      echo "built $preset ($((SECONDS - started)) s; its output in build/$preset.log)"
    else
      failed+=("$preset")
    fi
    pids=("${pids[@]:1}")
  done
  for preset in "${failed[@]}"; do
    echo "the build of $preset failed; the end of build/$preset.log:" >&2
    tail -n 40 "$root/build/$preset.log" >&2
  done
  [ ${#failed[@]} -eq 0 ]
}

# configure_preset PRESET OPTION...: `cmake --preset PRESET OPTION...`, unless the folder's
# stamp says it was configured so, since the presets last changed, into a build.ninja; a cache
# written since (by another configure, or by ninja rerunning CMake) makes the stamp stale.
configure_preset() {
  local folder="$root/build/$1" stamp="$root/build/$1/configured-with"
  if [ -f "$stamp" ] && [ -f "$folder/build.ninja" ] && [ -f "$folder/CMakeCache.txt" ] &&
     [ "$stamp" -nt "$root/CMakePresets.json" ] && [ "$stamp" -nt "$folder/CMakeCache.txt" ] &&
     [ "$(cat "$stamp")" = "${*:2}" ]; then
    return 0
  fi
  rm -f "$stamp"
  cmake --preset "$@" && printf '%s\n' "${*:2}" >"$stamp"
}

# Both editions, the native edition and the Python package, then dist/: what is published, one
# archive per edition, a README.txt that says what each is and how to check them, and a
# SHA256SUMS of those three; beside them, for the tests and kelmora-call, the win32 DLLs and
# import libraries at the top (callers load dist/kelmora.dll), the x64 edition's in dist/win64/,
# the native libraries, kelmora.h and the CMake package in dist/native/, and the wheel. The
# package is importable from build/native/python.
build_all() {
  prepare_current_stack
  build_presets "${editions[@]}" native
  local version zips=() folder edition
  version=$(sed -n 's/^project(kelmora VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  rm -rf "$root/dist"
  for edition in "${editions[@]}"; do
    folder="$root/dist"
    [ "$edition" = win32 ] || folder="$root/dist/$edition"
    mkdir -p "$folder"
    cp "$root/build/$edition"/dist/*.dll "$root/build/$edition"/dist/*.dll.a "$folder/"
    cp "$root/build/$edition/dist/kelmora-$version-$edition.zip" "$root/dist/"
    zips+=("kelmora-$version-$edition.zip")
  done
  # The package roots on PYTHONPATH (python.sh), now that Python is installed.
  source "$root/scripts/python.sh"
  "$PYTHON" -m kelmora_codegen readme "$root/dist/README.txt" "$root/tools/release/README.txt.in" "$version"
  # Every published file but the list itself, in one order on every machine.
  (cd "$root/dist" && printf '%s\n' README.txt "${zips[@]}" | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
  mkdir -p "$root/dist/native"
  cp "$root"/build/native/dist/*.so "$root"/build/native/native/package/* "$root/dist/native/"
  cp "$root"/build/native/dist/*.whl "$root/dist/"
}

# Wine keeps its prefix inside the build folder, so nothing lands in the home folder; the first
# start creates it (a few seconds), before parallel test workers could race to do so.
export WINEPREFIX="${WINEPREFIX:-$root/build/wine}" WINEDEBUG="${WINEDEBUG:--all}"
prepare_wine() {
  command -v wine >/dev/null || return 0
  [ -f "$WINEPREFIX/system.reg" ] && return 0
  local started=$SECONDS
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || wine wineboot -i >/dev/null 2>&1 || true
  echo "Wine prefix created in $WINEPREFIX ($((SECONDS - started)) s)"
}
