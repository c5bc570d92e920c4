# Shared by scripts/build and scripts/test: install what is missing, then build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the build and the tests need; apt-get runs only when one is missing.
packages=(cmake ninja-build g++ googletest libgtest-dev
          g++-mingw-w64-i686 binutils-mingw-w64-i686
          python3 python3-pefile python3-unicorn python3-capstone python3-pytest python3-hypothesis)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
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
