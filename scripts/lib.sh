# Shared by scripts/build and scripts/test: install what is missing, then build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}

# Debian packages the build and the tests need; apt-get runs only when one is missing.
packages=(cmake ninja-build g++ googletest libgtest-dev
          g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
          python3 python3-pefile python3-unicorn python3-capstone python3-pytest python3-hypothesis
          python3-pytest-xdist python3-matplotlib python3-numpy python3-tqdm
          llvm clang lld)  # the MSVC-style import libraries, and the clients that test them
# The real Win32 host runs under Wine; its 32-bit half comes from the i386 architecture.
wine_packages=(wine wine64 wine32:i386)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

install_missing() {
  local missing=() p
  for p in "${packages[@]}" "${wine_packages[@]}"; do
    installed "$p" || missing+=("$p")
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

# Both editions, and dist/: what is published, one archive per edition and a SHA256SUMS of the
# two; beside them, for the tests and kelmora-call, the win32 DLLs and import libraries at the
# top (callers load dist/kelmora.dll) and the x64 edition's in dist/win64/.
build_dlls() {
  local edition version
  for edition in win32 win64; do
    cmake --preset "$edition" >/dev/null
    cmake --build --preset "$edition"
  done
  version=$(sed -n 's/^project(kelmora VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  rm -rf "$root/dist"
  mkdir -p "$root/dist/win64"
  cp "$root"/build/win32/dist/*.dll "$root"/build/win32/dist/*.dll.a "$root/dist/"
  cp "$root"/build/win64/dist/*.dll "$root"/build/win64/dist/*.dll.a "$root/dist/win64/"
  cp "$root/build/win32/dist/kelmora-$version-win32.zip" "$root/build/win64/dist/kelmora-$version-win64.zip" \
     "$root/dist/"
  (cd "$root/dist" && sha256sum "kelmora-$version-win32.zip" "kelmora-$version-win64.zip" >SHA256SUMS)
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
