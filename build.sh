#!/usr/bin/env bash
# Build every variant of quob, or run the whole test suite.
#   ./build.sh         install missing Debian packages (as root), then build
#                      build/ (release), build-novorbis/ (no Ogg Vorbis) and
#                      build-asan/ (AddressSanitizer + UBSan)
#   ./build.sh test    run the test suite of every build and print a summary
set -euo pipefail
cd "$(dirname "$0")"

JOBS=$(nproc 2>/dev/null || echo 2)
VARIANTS="build build-novorbis build-asan"

packages="g++ cmake make pkg-config libgtest-dev libncurses-dev libvorbis-dev libogg-dev libmad0-dev python3 python3-numpy python3-mutagen"

install_missing() {
  local missing=()
  for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:"
    echo "  apt-get install --no-install-recommends ${missing[*]}"
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

run_tests() {
  local passed=0 failed=0 out
  for dir in $VARIANTS; do
    if [ ! -d "$dir" ]; then
      echo "$dir: not built (run ./build.sh first)"
      failed=$((failed + 1))
      continue
    fi
    echo "== $dir"
    local log="$dir/ctest.log"
    if (cd "$dir" && ctest --output-on-failure -j "$JOBS" >"ctest.log" 2>&1); then :; fi
    tail -n 40 "$log" | grep -E "tests passed|Failed|\*\*\*|Not Run" || true
    out=$(grep -E "^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+" "$log" | tail -n 1 || true)
    if [ -z "$out" ]; then
      echo "$dir: no test summary (see $log)"
      failed=$((failed + 1))
      continue
    fi
    local f t
    f=$(echo "$out" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+)/\1/')
    t=$(echo "$out" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+)/\2/')
    passed=$((passed + t - f))
    failed=$((failed + f))
    [ "$f" -ne 0 ] && grep -A200 "The following tests FAILED" "$log" || true
  done
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

case "${1:-}" in
  test)
    run_tests
    ;;
  "")
    install_missing
    configure_and_build build
    configure_and_build build-novorbis -DQUOB_VORBIS=OFF
    # The sanitizer build is a Debug-free optimised build so the suite
    # stays quick; the checks do not depend on the optimisation level.
    configure_and_build build-asan -DQUOB_SANITIZE=ON
    ;;
  *)
    echo "usage: $0 [test]" >&2
    exit 2
    ;;
esac
