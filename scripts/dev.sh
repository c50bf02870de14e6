#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine, builds, then starts the program ("run") or runs
# every test ("test"). Safe to repeat: packages already present are not installed again, and the
# build is incremental. "sample" writes the synthetic sample plate, "package" builds the Debian
# package, "screenshots" renews the pictures of docs/.
set -euo pipefail

usage() {
  echo "usage: $0 run [program arguments] | test | bench | fuzz [SECONDS] | sample FILE.bmp | package | screenshots" >&2
  exit 2
}
[ $# -ge 1 ] || usage
cmd=$1; shift
caller_dir=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

build_packages=(cmake g++ make pkg-config qt6-base-dev qt6-qpa-plugins
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libgtest-dev libbenchmark-dev fonts-dejavu-core fonts-wine qt6-svg-dev libcfitsio-dev
  libtiff-dev libeigen3-dev nlohmann-json3-dev libbz2-dev zlib1g-dev liburing-dev)
test_packages=(locales clang-format ccache desktop-file-utils clang-14 libclang-rt-14-dev
  python3-specutils)
# dpkg-shlibdeps (dpkg-dev) finds the package's dependencies; lintian and appstreamcli check the
# package.
package_packages=(dpkg-dev lintian appstream)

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

configure() {
  # ccache, when present, makes repeated builds (and several checkouts on one machine) cheap.
  local launcher=()
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$root"
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  # The prefix of the package: the programs load their plugins from <prefix>/lib/densoscan only.
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    "${launcher[@]}" "$@" >/dev/null
}

build() {
  configure "$@"
  cmake --build "$root/build" -j"$(nproc)"
}

# Builds only the given targets of the same tree. A tree configured before is not configured again
# (the build reruns CMake by itself when a CMakeLists.txt changed), so that a second "run" starts
# within seconds.
build_targets() {
  if [ -f "$root/build/CMakeCache.txt" ]; then
    command -v ccache >/dev/null && export CCACHE_BASEDIR="$root"
  else
    configure
  fi
  cmake --build "$root/build" -j"$(nproc)" --target "$@"
}

require_display() {
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display found (DISPLAY and WAYLAND_DISPLAY are unset): start this from a desktop session." >&2
    exit 1
  fi
}

# The Debian package, from the programs and manual pages of the normal build tree. Prints its path.
make_package() {
  (cd "$root/build" && cpack -G DEB >/dev/null)
  local deb
  deb=$(ls -t "$root"/build/package/densoscan_*.deb | head -n 1)
  echo "$deb"
}

# Unpacks the package into a temporary root and runs its programs from there on the sample plate,
# as an installed copy would run.
check_package() (
  local deb=$1 version tmp
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/build/CMakeCache.txt")
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  dpkg -x "$deb" "$tmp/root"
  local cli="$tmp/root/usr/bin/densoscan-cli"
  [ "$("$cli" --version)" = "densoscan-cli $version" ] || { echo "package: wrong --version" >&2; return 1; }
  [ "$("$tmp/root/usr/bin/densoscan" --version)" = "densoscan $version" ] ||
    { echo "package: wrong densoscan --version" >&2; return 1; }
  "$root/build/samples/make_sample_plate" "$tmp/plate.bmp"
  "$cli" straighten "$tmp/plate.bmp" --angle -1.57 --output "$tmp/in_rot.bmp"
  "$cli" measure "$tmp/in_rot.bmp" --section 1 --dispersion 810 --noise 220 --output "$tmp/s1n.dat" >/dev/null
  [ -s "$tmp/s1n.dat" ] || { echo "package: measure wrote no profile" >&2; return 1; }
  # FITS goes through the plugin library, which the installed program loads from /usr/lib/densoscan
  # only; here DENSOSCAN_PLUGIN_DIR names the unpacked folder instead (under the same checks).
  # (The compiler may build that folder's name from pieces, so the build tree's setting is read.)
  grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$root/build/CMakeCache.txt" ||
    { echo "package: not built for /usr/lib/densoscan" >&2; return 1; }
  DENSOSCAN_PLUGIN_DIR="$tmp/root/usr/lib/densoscan" \
    "$cli" measure "$tmp/in_rot.bmp" --section 1 --dispersion 810 --noise 220 --output "$tmp/s1n.fits" >/dev/null
  [ -s "$tmp/s1n.fits" ] || { echo "package: measure wrote no FITS profile" >&2; return 1; }
  for f in usr/share/applications/densoscan.desktop \
           usr/share/icons/hicolor/scalable/apps/densoscan.svg \
           usr/share/icons/hicolor/{16x16,22x22,24x24,32x32,48x48,64x64,128x128,256x256}/apps/densoscan.png \
           usr/share/metainfo/org.example.densoscan.metainfo.xml \
           usr/share/doc/densoscan/copyright usr/share/doc/densoscan/changelog.Debian.gz \
           usr/share/man/man1/densoscan-cli.1.gz usr/share/man/man1/densoscan.1.gz \
           usr/share/bash-completion/completions/densoscan-cli \
           usr/share/densoscan/linelists/{fear.dat,henear.dat,README.md} \
           usr/share/densoscan/python/densoscan_fits.py \
           usr/lib/densoscan/libdensoscan_codecs.so usr/lib/densoscan/libdensoscan_tiff.so \
           usr/lib/densoscan/libdensoscan_fits.so; do
    [ -f "$tmp/root/$f" ] || { echo "package: $f is missing" >&2; return 1; }
  done
  # The change log and the software centre's release list name the version packaged.
  local changelog_version
  changelog_version=$(gzip -dc "$tmp/root/usr/share/doc/densoscan/changelog.Debian.gz" |
    sed -n '1s/^densoscan (\([^)]*\)).*/\1/p')
  [ "$changelog_version" = "$(dpkg-deb -f "$deb" Version)" ] ||
    { echo "package: data/changelog.Debian starts at $changelog_version, not at the package's version" >&2; return 1; }
  grep -q "<release version=\"$version\"" "$root/data/densoscan.metainfo.xml" ||
    { echo "package: data/densoscan.metainfo.xml lists no release $version" >&2; return 1; }
  echo "Package checked: $deb ($(dpkg-deb -f "$deb" Depends))"
)

# Debian's own checks: lintian on the package (any error or warning fails), and the AppStream
# validator on the unpacked package's tree (the software centre's file, the menu entry and icons
# it names; offline: the screenshots' addresses are not fetched).
lint_package() (
  local deb=$1 tmp
  lintian --fail-on error,warning "$deb"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  dpkg -x "$deb" "$tmp"
  appstreamcli validate-tree --no-net "$tmp"
  echo "Package linted: no lintian error or warning, AppStream metadata valid"
)

# The sanitizer builds compile at -O1: the sanitizers' own advice, and -O3 with AddressSanitizer
# takes four times as long to compile. ccache, when present, shares whatever compiles the same.
sanitizer_configure() {
  local dir=$1; shift
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
    "${launcher[@]}" -DDENSOSCAN_HARDENING=OFF -DDENSOSCAN_BUILD_GUI=OFF -DDENSOSCAN_BUILD_BENCH=OFF \
    "$@" >/dev/null
}

# One clang tree with AddressSanitizer and UndefinedBehaviorSanitizer on everything serves both
# the engine's and the command line's tests and the libFuzzer targets (whose coverage hooks,
# -fsanitize=fuzzer-no-link, cost the tests nothing), so that the engine is compiled once for
# both. Builds the given targets.
address_tree() {
  local clang=clang++-14
  command -v "$clang" >/dev/null || clang=clang++
  sanitizer_configure "$root/build-san" -DCMAKE_CXX_COMPILER="$clang" -DDENSOSCAN_BUILD_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer -g1"
  cmake --build "$root/build-san" -j"$(nproc)" --target "$@"
}
test_targets=(core_tests cli_tests densoscan-cli)
fuzz_targets=(bitmap_fuzz deep_fuzz measure_fuzz)

# The given engine's test binary and the command line's tests of a sanitizer tree, side by side:
# one process per binary (not one per test, as CTest does), so the sanitizer's start-up is paid
# twice instead of hundreds of times. Further arguments go to both binaries.
run_sanitized_tests() {
  local dir=$1 engine_tests=$2; shift 2
  local status=0 pid
  "$dir/tests/$engine_tests" --gtest_brief=1 "$@" >"$dir/$engine_tests.log" 2>&1 &
  pid=$!
  "$dir/tests/cli_tests" --gtest_brief=1 "$@" || status=1
  wait "$pid" || { cat "$dir/$engine_tests.log"; status=1; }
  return $status
}

# AddressSanitizer and UndefinedBehaviorSanitizer: any report fails the test.
sanitizer_test() {
  UBSAN_OPTIONS=print_stacktrace=1 run_sanitized_tests "$root/build-san" core_tests &&
    echo "Sanitizer build: core and command-line tests passed"
}

# ThreadSanitizer on the engine's threads (the batch's workers and the FITS files they build, the
# straightening helpers, the command line's digest), through the tests of the code that starts
# them (thread_tests) and the command line's; any report fails the run. OpenCV and its TBB thread pool are not built
# with it: their loops run in the calling thread in this build (tests/opencv_serial_under_tsan.cpp)
# and what TSan sees of their internals is suppressed by tests/tsan.supp. The test that ends a
# writing child with SIGTERM, SIGINT or SIGHUP is left out: TSan delivers a signal only at its own
# safe points, which a child waiting in pause() never reaches, so the test would wait forever.
thread_sanitizer_test() {
  sanitizer_configure "$root/build-tsan" -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer -g1"
  cmake --build "$root/build-tsan" -j"$(nproc)" --target thread_tests cli_tests densoscan-cli
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 history_size=7 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    run_sanitized_tests "$root/build-tsan" thread_tests \
      --gtest_filter=-SafeFileTest.AnEndedProcessLeavesNoTemporaryFile &&
    echo "ThreadSanitizer build: thread and command-line tests passed"
}

# The libFuzzer targets of the address tree, each run for a third of the given number of seconds:
# the picture loader seeded from the bitmap corpus, the full-depth readers and the measurement
# from their own growing corpora. Findings are written to build-san/findings/ and fail the run.
fuzz() {
  local seconds=${1:-60} dir="$root/build-san"
  local corpus="$root/tests/data/bmpsuite" third=$(((seconds + 2) / 3))
  mkdir -p "$dir/fuzz-corpus" "$dir/deep-fuzz-corpus" "$dir/measure-corpus" "$dir/findings"
  echo "Fuzzing the picture loader for $third s"
  "$dir/tests/fuzz/bitmap_fuzz" -max_total_time="$third" -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" "$dir/fuzz-corpus" "$corpus/g" "$corpus/q" "$corpus/b"
  echo "Fuzzing the full-depth readers (FITS, TIFF, PNG, PNM) for $third s"
  "$dir/tests/fuzz/deep_fuzz" -max_total_time="$third" -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" "$dir/deep-fuzz-corpus"
  echo "Fuzzing the measurement for $third s"
  "$dir/tests/fuzz/measure_fuzz" -max_total_time="$third" -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" "$dir/measure-corpus"
}

case "$cmd" in
  run)
    # Without a display the window cannot start: say so before installing or building anything.
    require_display
    install_missing "${build_packages[@]}"
    build_targets densoscan densoscan-cli
    cd "$caller_dir"
    exec "$root/build/src/gui/densoscan" "$@"
    ;;
  sample)
    [ $# -eq 1 ] || usage
    install_missing "${build_packages[@]}"
    build_targets make_sample_plate
    cd "$caller_dir"
    "$root/build/samples/make_sample_plate" "$1"
    echo "Wrote the sample plate $1 (300 x 900 pixels)"
    ;;
  test)
    install_missing "${build_packages[@]}" "${test_packages[@]}" "${package_packages[@]}"
    ensure_comma_locale
    build
    export QT_QPA_PLATFORM=offscreen
    ctest_log=$(mktemp)
    ctest --test-dir "$root/build" --output-on-failure -j"$(nproc)" --timeout 600 | tee "$ctest_log"
    deb=$(make_package)
    check_package "$deb"
    lint_package "$deb"
    address_tree "${test_targets[@]}" "${fuzz_targets[@]}"
    sanitizer_test
    fuzz 60
    thread_sanitizer_test
    # The closing line of the whole run: CTest's count (every later step stops the run on a
    # failure).
    total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$ctest_log" | tail -n 1)
    rm -f "$ctest_log"
    echo "${total:-0} passed, 0 failed"
    ;;
  fuzz)
    install_missing "${build_packages[@]}" "${test_packages[@]}"
    address_tree "${fuzz_targets[@]}"
    fuzz "${1:-60}"
    ;;
  bench)
    install_missing "${build_packages[@]}"
    build
    bash "$root/bench/run_all.sh" "$root/build"
    ;;
  package)
    install_missing "${build_packages[@]}" "${package_packages[@]}"
    build_targets densoscan densoscan-cli densoscan_manpages densoscan_icons densoscan_changelog
    deb=$(make_package)
    lint_package "$deb"
    echo "Built $deb"
    ;;
  screenshots)
    # The pictures of the README, taken from the real window offscreen on the sample plate.
    install_missing "${build_packages[@]}"
    build_targets densoscan_screenshots
    QT_QPA_PLATFORM=offscreen "$root/build/tests/screenshots/densoscan_screenshots" "$root/docs"
    ;;
  *) usage ;;
esac
