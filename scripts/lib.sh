# Shared by scripts/build and scripts/test: install what is missing, then build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the build and the tests need; apt-get runs only when one is missing.
packages=(cmake ninja-build g++ googletest libgtest-dev
          g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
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

# Both editions, and dist/ as released: the win32 DLLs and import libraries at the top (callers
# load dist/kelmora.dll), the x64 edition's in dist/win64/, one archive per edition, SHA256SUMS.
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
  (cd "$root/dist" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
}
