#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine, builds, then starts the program ("run") or runs
# every test ("test"). Safe to repeat: packages already present are not installed again, and the
# build is incremental.
set -euo pipefail

usage() { echo "usage: $0 run [program arguments] | test | bench" >&2; exit 2; }
[ $# -ge 1 ] || usage
cmd=$1; shift
caller_dir=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

build_packages=(cmake g++ make pkg-config qt6-base-dev qt6-qpa-plugins
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libgtest-dev libbenchmark-dev fonts-dejavu-core libcfitsio-dev)
test_packages=(locales clang-format ccache python3-specutils)

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

ensure_comma_locale() {
  # The tests prove that numbers keep "." as the separator under a comma locale.
  locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$' && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  "${sudo[@]}" locale-gen >/dev/null
}

build() {
  # ccache, when present, makes repeated builds (and several checkouts on one machine) cheap.
  local launcher=()
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$root"
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" "$@" >/dev/null
  cmake --build "$root/build" -j"$(nproc)"
}

case "$cmd" in
  run)
    install_missing "${build_packages[@]}"
    build
    cd "$caller_dir"
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
      echo "No display found (DISPLAY and WAYLAND_DISPLAY are unset): start this from a desktop session." >&2
      exit 1
    fi
    exec "$root/build/src/gui/densoscan" "$@"
    ;;
  test)
    install_missing "${build_packages[@]}" "${test_packages[@]}"
    ensure_comma_locale
    build
    export QT_QPA_PLATFORM=offscreen
    ctest --test-dir "$root/build" --output-on-failure -j"$(nproc)" --timeout 600
    ;;
  bench)
    install_missing "${build_packages[@]}"
    build
    bash "$root/bench/run_all.sh" "$root/build"
    ;;
  *) usage ;;
esac
