# Shared by scripts/build and scripts/test: install what is missing, then build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}

# Debian packages the build and the tests need; apt-get runs only when one is missing.
packages=(cmake ninja-build g++ googletest libgtest-dev
          g++-mingw-w64-i686 binutils-mingw-w64-i686
          python3 python3-pefile python3-unicorn python3-capstone python3-pytest python3-hypothesis
          python3-pytest-xdist)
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

build_dlls() {
  cmake --preset win32 >/dev/null
  cmake --build --preset win32
  mkdir -p "$root/dist"
  # The DLLs, their import libraries and the release archive.
  cp "$root"/build/win32/dist/* "$root/dist/"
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
