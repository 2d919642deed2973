#!/usr/bin/env bash
# Build every variant of quob, or run the whole test suite.
#   ./build.sh         install missing Debian packages (as root), build the
#                      static libsndfile into deps/sndfile/ once, then build
#                      build/ (release), build-novorbis/ (no Ogg Vorbis),
#                      build-asan/ (AddressSanitizer + UBSan) and
#                      build-sndfile/ (PCM input through libsndfile)
#   ./build.sh test    run the test suite of every build and print a summary
set -euo pipefail
cd "$(dirname "$0")"

JOBS=$(nproc 2>/dev/null || echo 2)
VARIANTS="build build-novorbis build-asan build-sndfile"

packages="g++ cmake make pkg-config libgtest-dev libncurses-dev libvorbis-dev libogg-dev libmad0-dev python3 python3-numpy python3-mutagen tar gzip vorbis-tools"

# libsndfile for the sound-file variant, built from Debian's source tarball
# without any external codec library. Debian's binary package is not used:
# it pulls in an MP3 encoder library. The source comes through apt itself:
# source entries derived from the machine's own apt sources, in a private
# apt state under deps/, so nothing of the machine's apt set-up changes.
SNDFILE_VERSION=1.2.0
SNDFILE_SOURCE_PACKAGE=libsndfile
SNDFILE_SHA256=62dc4e2bcd45f6f0e89cbc3522cc90eb174dca0eef0a0d19ead289833b390cd7
SNDFILE_PREFIX="$PWD/deps/sndfile"
SNDFILE_STAMP="$SNDFILE_PREFIX/.installed"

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

# A deb-src entry for every deb entry that apt is configured with: the
# one-line entries (sources.list, *.list) go to standard output, the deb822
# stanzas (*.sources) into the file $1.
derive_source_entries() {
  local sl sp f
  eval "$(apt-config shell sl Dir::Etc::sourcelist/f sp Dir::Etc::sourceparts/d)"
  : >"$1"
  for f in "$sl" "$sp"*.list; do
    [ -f "$f" ] || continue
    sed -n -E 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "$f"
  done
  for f in "$sp"*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush(   i) {
        if (n && deb && !off) { print "Types: deb-src"; for (i = 1; i <= n; i++) print field[i]; print "" }
        n = 0; deb = 0; off = 0
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      /^Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) deb = 1; next }
      /^Enabled:[[:space:]]*[Nn][Oo]/ { off = 1 }
      { field[++n] = $0 }
      END { flush() }' "$f" >>"$1"
  done
}

# Downloads the source package of libsndfile $SNDFILE_VERSION (any Debian
# revision of it) into directory $1 through apt, with apt's own signature
# and checksum checks; keeps only the upstream tarball.
fetch_sndfile_source() {
  local dest=$1
  command -v apt-get >/dev/null && command -v apt-config >/dev/null || { echo "apt is not available"; return 1; }
  local state
  state=$(mktemp -d "$PWD/deps/apt.XXXXXX")
  mkdir -p "$state/parts" "$state/lists/partial" "$state/cache/archives/partial"
  derive_source_entries "$state/parts/derived.sources" >"$state/derived.list"
  local opts=(-o Dir::Etc::SourceList="$state/derived.list" -o Dir::Etc::SourceParts="$state/parts"
              -o Dir::State::Lists="$state/lists" -o Dir::Cache="$state/cache")
  # As root apt hands downloads to its own unprivileged user, which has
  # no access to deps/.
  [ "$(id -u)" -ne 0 ] || opts+=(-o APT::Sandbox::User=root)
  local rc=0 version
  # An entry without source indices only warns; the package decides.
  apt-get "${opts[@]}" -q update || true
  version=$(apt-cache "${opts[@]}" showsrc "$SNDFILE_SOURCE_PACKAGE" 2>/dev/null |
            awk -v want="$SNDFILE_VERSION-" '$1 == "Version:" { u = $2; sub(/^[0-9]+:/, "", u)
                                               if (index(u, want) == 1) { print $2; exit } }')
  if [ -z "$version" ]; then
    echo "no source of $SNDFILE_SOURCE_PACKAGE $SNDFILE_VERSION in the apt sources"
    rc=1
  else
    (cd "$dest" && apt-get "${opts[@]}" -q source --download-only "$SNDFILE_SOURCE_PACKAGE=$version") || rc=1
    # The Debian packaging files are not used.
    find "$dest" -maxdepth 1 -type f \( -name "${SNDFILE_SOURCE_PACKAGE}_*.dsc" -o -name "${SNDFILE_SOURCE_PACKAGE}_*.debian.tar.*" \) -delete
  fi
  rm -rf "$state"
  return $rc
}

# Fetches, verifies, builds and installs the static libsndfile into
# deps/sndfile/ unless that version is already there. Returns 1 (after a
# message) when the source cannot be had; a failing build stops the script.
build_sndfile() {
  if [ -f "$SNDFILE_STAMP" ] && [ "$(cat "$SNDFILE_STAMP")" = "$SNDFILE_VERSION $SNDFILE_SHA256" ] &&
     [ -f "$SNDFILE_PREFIX/lib/libsndfile.a" ] && [ -f "$SNDFILE_PREFIX/include/sndfile.h" ]; then
    return 0
  fi
  local work="$PWD/deps/src"
  local tarball="$work/libsndfile_${SNDFILE_VERSION}.orig.tar.gz"
  mkdir -p "$work"
  if [ ! -f "$tarball" ] || ! echo "$SNDFILE_SHA256  $tarball" | sha256sum -c --status; then
    rm -f "$tarball"
    echo "Fetching the libsndfile $SNDFILE_VERSION source through apt (log: deps/src/sndfile-fetch.log)"
    if ! fetch_sndfile_source "$work" >"$work/sndfile-fetch.log" 2>&1 || [ ! -f "$tarball" ]; then
      tail -n 5 "$work/sndfile-fetch.log"
      echo "NOTE: apt could not fetch the source of $SNDFILE_SOURCE_PACKAGE $SNDFILE_VERSION;"
      echo "      the sound-file variant build-sndfile/ is skipped."
      return 1
    fi
  fi
  if ! echo "$SNDFILE_SHA256  $tarball" | sha256sum -c --status; then
    echo "ERROR: $tarball does not have the expected SHA-256 $SNDFILE_SHA256; refusing to build it." >&2
    rm -f "$tarball"
    exit 1
  fi
  echo "Building libsndfile $SNDFILE_VERSION into deps/sndfile/ (log: deps/src/sndfile-build.log)"
  local src="$work/libsndfile-$SNDFILE_VERSION"
  rm -rf "$src" "$work/sndfile-build" "$SNDFILE_PREFIX"
  tar -xzf "$tarball" -C "$work" || { echo "ERROR: cannot unpack $tarball" >&2; exit 1; }
  # No external codecs and no MPEG support: nothing is linked but libm.
  # The find_package calls of the codec libraries are switched off as well
  # so that no such library on the machine can be picked up.
  if ! { cmake -S "$src" -B "$work/sndfile-build" -DCMAKE_BUILD_TYPE=Release \
           -DCMAKE_INSTALL_PREFIX="$SNDFILE_PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
           -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF -DBUILD_PROGRAMS=OFF \
           -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF \
           -DENABLE_CPACK=OFF -DINSTALL_MANPAGES=OFF -DBUILD_REGTEST=OFF \
           -DCMAKE_DISABLE_FIND_PACKAGE_FLAC=ON -DCMAKE_DISABLE_FIND_PACKAGE_Ogg=ON \
           -DCMAKE_DISABLE_FIND_PACKAGE_Vorbis=ON -DCMAKE_DISABLE_FIND_PACKAGE_Opus=ON \
           -DCMAKE_DISABLE_FIND_PACKAGE_Speex=ON -DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON &&
         cmake --build "$work/sndfile-build" -j "$JOBS" &&
         cmake --install "$work/sndfile-build"; } >"$work/sndfile-build.log" 2>&1; then
    tail -n 30 "$work/sndfile-build.log" >&2
    echo "ERROR: building libsndfile failed (see deps/src/sndfile-build.log)" >&2
    exit 1
  fi
  # Every object of the archive must link against the C and math
  # libraries alone: no codec library of any kind is needed.
  printf 'int main(void) { return 0; }\n' >"$work/link-check.c"
  if ! cc "$work/link-check.c" -o "$work/link-check" -Wl,--whole-archive "$SNDFILE_PREFIX/lib/libsndfile.a" \
         -Wl,--no-whole-archive -lm >>"$work/sndfile-build.log" 2>&1 ||
     grep -q -E '^(Requires|Libs)\.private: *[^ ]' "$SNDFILE_PREFIX/lib/pkgconfig/sndfile.pc"; then
    echo "ERROR: the libsndfile build needs other libraries (see deps/src/sndfile-build.log)" >&2
    rm -rf "$SNDFILE_PREFIX"
    exit 1
  fi
  rm -rf "$src" "$work/sndfile-build" "$work/link-check.c" "$work/link-check"
  echo "$SNDFILE_VERSION $SNDFILE_SHA256" >"$SNDFILE_STAMP"
}

run_tests() {
  local passed=0 failed=0 out
  for dir in $VARIANTS; do
    if [ "$dir" = build-sndfile ] && [ ! -f "$SNDFILE_STAMP" ]; then
      echo "$dir: skipped (the libsndfile source could not be fetched, see ./build.sh)"
      continue
    fi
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
    if build_sndfile; then
      configure_and_build build-sndfile -DQUOB_SNDFILE=ON -DQUOB_SNDFILE_PREFIX="$SNDFILE_PREFIX"
    fi
    ;;
  *)
    echo "usage: $0 [test]" >&2
    exit 2
    ;;
esac
