#!/usr/bin/env bash
# Build every variant of quob, or run the whole test suite.
#   ./build.sh         install missing Debian packages (as root), build
#                      build/quob (release) first, then the rest of build/
#                      (tests, tools), build-novorbis/ (no Ogg Vorbis),
#                      build-asan/ (AddressSanitizer + UBSan), and, after
#                      building the static libsndfile into deps/sndfile/
#                      once, build-sndfile/ (PCM input through libsndfile)
#   ./build.sh test    build the test program under ThreadSanitizer in
#                      build-tsan/, run the test suite of every build (of
#                      build-tsan/ the suites whose names start with
#                      "Threads") and print a summary
#   ./build.sh fuzz [SECONDS]
#                      build the libFuzzer targets of fuzz/ into build-fuzz/
#                      (clang), and the sound-file reader's target into
#                      build-fuzz-sndfile/ when the static libsndfile is
#                      there, write their seed corpora once and run every
#                      target for SECONDS (default 60), at most six at a
#                      time (QUOB_FUZZ_PARALLEL), printing per target the
#                      executions, coverage and findings. QUOB_FUZZ_KNOWN_EXITS=1
#                      lets the decoder targets get past a known exit() of
#                      the decoder (fuzz/exit_trap.h)
# Options (before or after the command):
#   -j N, -jN          run N compile and test jobs at a time (default: the
#                      number of processors; also JOBS=N ./build.sh)
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  echo "usage: $0 [-j N] [test | fuzz [SECONDS]]" >&2
  exit 2
}

JOBS=${JOBS:-}
args=()
while [ $# -gt 0 ]; do
  case $1 in
    -j) [ $# -ge 2 ] || usage; JOBS=$2; shift 2 ;;
    -j*) JOBS=${1#-j}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- "${args[@]+"${args[@]}"}"
[ -n "$JOBS" ] || JOBS=$(nproc 2>/dev/null || echo 2)
case $JOBS in
  ''|*[!0-9]*|0) echo "$0: the job count must be a positive number, not '$JOBS'" >&2; exit 2 ;;
esac

VARIANTS="build build-novorbis build-asan build-sndfile"
# The ThreadSanitizer build: only the test program, and of its tests only
# the suites that run encoders and decoders in several threads.
TSAN_DIR=build-tsan
TSAN_TESTS='^Threads'

packages="g++ cmake make pkg-config patch xz-utils libgtest-dev libncurses-dev libvorbis-dev libogg-dev libmad0-dev python3 python3-numpy python3-mutagen tar gzip vorbis-tools man-db groff-base"

# The fuzz targets need clang and its fuzzer and sanitizer runtimes.
fuzz_packages="clang libclang-rt-14-dev"

# libsndfile for the sound-file variant, built from Debian's source tarball
# without any external codec library. Debian's binary package is not used:
# it pulls in an MP3 encoder library. The source comes through apt itself:
# source entries derived from the machine's own apt sources, in a private
# apt state under deps/, so nothing of the machine's apt set-up changes.
# The upstream tarball is pinned by its SHA-256; Debian's patch series of
# the same version (security fixes for hostile files among them) is applied
# on top, as Debian's own build does.
SNDFILE_VERSION=1.2.0
SNDFILE_SOURCE_PACKAGE=libsndfile
SNDFILE_SHA256=62dc4e2bcd45f6f0e89cbc3522cc90eb174dca0eef0a0d19ead289833b390cd7
SNDFILE_PREFIX="$PWD/deps/sndfile"
SNDFILE_STAMP="$SNDFILE_PREFIX/.installed"

install_missing() {
  local missing=()
  for p in $packages ${1:-}; do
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

configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

# Configures and builds directory $1 (the cmake options after it) and says
# how long that took.
configure_and_build() {
  local dir=$1; shift
  local start=$SECONDS
  echo "== $dir"
  configure "$dir" "$@"
  cmake --build "$dir" -j "$JOBS"
  echo "== $dir built in $((SECONDS - start)) s"
}

build_tsan() {
  local start=$SECONDS
  echo "== $TSAN_DIR (ThreadSanitizer; the test program only)"
  configure "$TSAN_DIR" -DQUOB_TSAN=ON
  cmake --build "$TSAN_DIR" -j "$JOBS" --target quob_tests
  echo "== $TSAN_DIR built in $((SECONDS - start)) s"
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
# and checksum checks; keeps the upstream tarball and Debian's patches.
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
    find "$dest" -maxdepth 1 -type f -name "${SNDFILE_SOURCE_PACKAGE}_${SNDFILE_VERSION}-*.debian.tar.*" -delete
    (cd "$dest" && apt-get "${opts[@]}" -q source --download-only "$SNDFILE_SOURCE_PACKAGE=$version") || rc=1
    # Of the packaging only the patch series is used.
    find "$dest" -maxdepth 1 -type f -name "${SNDFILE_SOURCE_PACKAGE}_*.dsc" -delete
  fi
  rm -rf "$state"
  return $rc
}

# Fetches, verifies, builds and installs the static libsndfile into
# deps/sndfile/ unless that version is already there. Returns 1 (after a
# message) when the source cannot be had; a failing build stops the script.
build_sndfile() {
  if [ -f "$SNDFILE_STAMP" ] && [[ "$(cat "$SNDFILE_STAMP")" == "$SNDFILE_VERSION $SNDFILE_SHA256 patched "* ]] &&
     [ -f "$SNDFILE_PREFIX/lib/libsndfile.a" ] && [ -f "$SNDFILE_PREFIX/include/sndfile.h" ]; then
    return 0
  fi
  local work="$PWD/deps/src"
  local tarball="$work/libsndfile_${SNDFILE_VERSION}.orig.tar.gz"
  mkdir -p "$work"
  local patches
  patches=$(find "$work" -maxdepth 1 -type f -name "libsndfile_${SNDFILE_VERSION}-*.debian.tar.*" | sort | tail -n 1)
  if [ ! -f "$tarball" ] || [ -z "$patches" ] || ! echo "$SNDFILE_SHA256  $tarball" | sha256sum -c --status; then
    rm -f "$tarball"
    echo "Fetching the libsndfile $SNDFILE_VERSION source through apt (log: deps/src/sndfile-fetch.log)"
    if ! fetch_sndfile_source "$work" >"$work/sndfile-fetch.log" 2>&1 || [ ! -f "$tarball" ]; then
      tail -n 5 "$work/sndfile-fetch.log"
      echo "NOTE: apt could not fetch the source of $SNDFILE_SOURCE_PACKAGE $SNDFILE_VERSION;"
      echo "      the sound-file variant build-sndfile/ is skipped."
      return 1
    fi
    patches=$(find "$work" -maxdepth 1 -type f -name "libsndfile_${SNDFILE_VERSION}-*.debian.tar.*" | sort | tail -n 1)
    if [ -z "$patches" ]; then
      echo "NOTE: apt gave no Debian patches for $SNDFILE_SOURCE_PACKAGE $SNDFILE_VERSION;"
      echo "      the sound-file variant build-sndfile/ is skipped."
      return 1
    fi
  fi
  if ! echo "$SNDFILE_SHA256  $tarball" | sha256sum -c --status; then
    echo "ERROR: $tarball does not have the expected SHA-256 $SNDFILE_SHA256; refusing to build it." >&2
    rm -f "$tarball"
    exit 1
  fi
  echo "Building libsndfile $SNDFILE_VERSION with Debian's patches into deps/sndfile/ (log: deps/src/sndfile-build.log)"
  local src="$work/libsndfile-$SNDFILE_VERSION"
  : >"$work/sndfile-build.log"
  rm -rf "$src" "$work/sndfile-build" "$SNDFILE_PREFIX"
  tar -xzf "$tarball" -C "$work" || { echo "ERROR: cannot unpack $tarball" >&2; exit 1; }
  tar -xf "$patches" -C "$src" debian/patches || { echo "ERROR: cannot unpack $patches" >&2; exit 1; }
  local p revision
  revision=$(basename "$patches" | sed -E "s/^libsndfile_${SNDFILE_VERSION}-(.*)\.debian\.tar\..*/\1/")
  if [ -f "$src/debian/patches/series" ]; then
    while read -r p _; do
      case "$p" in ''|'#'*) continue ;; esac
      if ! patch -d "$src" -p1 -N --batch --quiet <"$src/debian/patches/$p" >>"$work/sndfile-build.log" 2>&1; then
        echo "ERROR: Debian's patch $p does not apply to libsndfile $SNDFILE_VERSION (see deps/src/sndfile-build.log)" >&2
        exit 1
      fi
    done <"$src/debian/patches/series"
  fi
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
         cmake --install "$work/sndfile-build"; } >>"$work/sndfile-build.log" 2>&1; then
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
  echo "$SNDFILE_VERSION $SNDFILE_SHA256 patched $revision" >"$SNDFILE_STAMP"
}

# Runs the ctest suite of directory $1 (with the extra ctest arguments
# after it) and adds its counts to `passed` and `failed`.
run_ctest() {
  local dir=$1; shift
  local log="$dir/ctest.log" out f t
  echo "== $dir"
  if (cd "$dir" && "$@" ctest --output-on-failure -j "$JOBS" ${CTEST_ARGS:-} >"ctest.log" 2>&1); then :; fi
  tail -n 40 "$log" | grep -E "tests passed|Failed|\*\*\*|Not Run|Total Test time" || true
  out=$(grep -E "^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+" "$log" | tail -n 1 || true)
  if [ -z "$out" ]; then
    echo "$dir: no test summary (see $log)"
    failed=$((failed + 1))
    return
  fi
  f=$(echo "$out" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+)/\1/')
  t=$(echo "$out" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+)/\2/')
  passed=$((passed + t - f))
  failed=$((failed + f))
  [ "$f" -ne 0 ] && grep -A200 "The following tests FAILED" "$log" || true
}

run_tests() {
  passed=0 failed=0
  local dir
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
    run_ctest "$dir"
  done
  if [ ! -x "$TSAN_DIR/tests/quob_tests" ]; then
    echo "$TSAN_DIR: not built"
    failed=$((failed + 1))
  elif [ -z "$(cd "$TSAN_DIR" && ctest -N -R "$TSAN_TESTS" | grep -E '^ *Test +#' || true)" ]; then
    echo "== $TSAN_DIR"
    echo "$TSAN_DIR: no Threads tests (no test suite's name starts with \"Threads\")"
  else
    # Without address-space randomisation: ThreadSanitizer cannot map its
    # shadow memory under some kernels' randomised layouts.
    local norandom=()
    setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
    CTEST_ARGS="-R $TSAN_TESTS" run_ctest "$TSAN_DIR" env TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1}" \
      "${norandom[@]}"
  fi
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# ---- fuzzing

FUZZ_DIR=build-fuzz
# The sound-file build of the targets: only its own reader's target is run
# from it (the others are the same code as in build-fuzz/).
FUZZ_SNDFILE_DIR=build-fuzz-sndfile
FUZZ_SNDFILE_TARGETS="sndfile_input"

# The program of a target.
fuzz_binary() {
  case " $FUZZ_SNDFILE_TARGETS " in
    *" $1 "*) echo "$FUZZ_SNDFILE_DIR/fuzz/fuzz_$1" ;;
    *) echo "$FUZZ_DIR/fuzz/fuzz_$1" ;;
  esac
}

# Seed corpora, written again when the script or the encoder changed.
make_seeds() {
  local stamp="$FUZZ_DIR/seeds/.made"
  if [ -f "$stamp" ] && [ "$stamp" -nt fuzz/make_corpus.py ] && [ "$stamp" -nt build/quob ]; then
    return 0
  fi
  echo "Writing the seed corpora into $FUZZ_DIR/seeds/"
  /usr/bin/python3 fuzz/make_corpus.py --quob build/quob --vectors "$(vectors_dir)" --out "$FUZZ_DIR/seeds"
  touch "$stamp"
}

# The conformance bitstreams beside the repository, as the tests find them.
vectors_dir() {
  if [ -d ../shared/ref/vectors ]; then echo ../shared/ref/vectors
  elif [ -d /work/shared/ref/vectors ]; then echo /work/shared/ref/vectors
  fi
}

# Runs one target for $2 seconds. The fuzzer goes on after a finding
# (fork mode), keeps every new input in $FUZZ_DIR/corpus/<target>/ and
# every finding in $FUZZ_DIR/findings/<target>/.
fuzz_one() {
  local t=$1 seconds=$2
  local corpus="$FUZZ_DIR/corpus/$t" findings="$FUZZ_DIR/findings/$t" log="$FUZZ_DIR/logs/$t.log"
  mkdir -p "$corpus" "$findings" "$FUZZ_DIR/logs"
  local dict=""
  case $t in
    mp3_*) dict=fuzz/mp3.dict ;;
    sndfile_input) dict=fuzz/pcm_input.dict ;;
    *) [ -f "fuzz/$t.dict" ] && dict="fuzz/$t.dict" ;;
  esac
  local dirs=("$corpus" "$FUZZ_DIR/seeds/$t")
  [ -d "tests/fuzz_regressions/$t" ] && dirs+=("tests/fuzz_regressions/$t")
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$(fuzz_binary "$t")" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
      -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -close_fd_mask=3 \
      -artifact_prefix="$findings/" ${dict:+-dict="$dict"} "${dirs[@]}" >"$log" 2>&1 || true
}

# One line per target: executions, coverage, findings of this run.
fuzz_report() {
  local t=$1 since=$2 status=0
  local log="$FUZZ_DIR/logs/$t.log" findings="$FUZZ_DIR/findings/$t"
  local line execs cov ft corp new
  line=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -n 1 || true)
  new=$(find "$findings" -type f -newer "$since" | wc -l)
  if [ -z "$line" ]; then
    printf '%-13s did not run (see %s)\n' "$t" "$log"
    return 1
  fi
  execs=$(echo "$line" | sed -E 's/^#([0-9]+):.*/\1/')
  cov=$(echo "$line" | sed -E 's/.* cov: ([0-9]+).*/\1/')
  ft=$(echo "$line" | sed -E 's/.* ft: ([0-9]+).*/\1/')
  corp=$(echo "$line" | sed -E 's/.* corp: ([0-9]+).*/\1/')
  printf '%-13s %10s execs  cov %6s  ft %6s  corpus %6s  findings %s' "$t" "$execs" "$cov" "$ft" "$corp" "$new"
  if [ "$new" -gt 0 ]; then
    printf '  (%s)' "$findings"
    status=1
  fi
  printf '\n'
  return $status
}

run_fuzzers() {
  local seconds=$1
  local parallel=${QUOB_FUZZ_PARALLEL:-6}
  [ "$parallel" -gt "$JOBS" ] && parallel=$JOBS
  local targets=() t
  for t in "$FUZZ_DIR"/fuzz/fuzz_*; do
    [ -x "$t" ] && targets+=("${t##*/fuzz_}")
  done
  for t in $FUZZ_SNDFILE_TARGETS; do
    [ -x "$FUZZ_SNDFILE_DIR/fuzz/fuzz_$t" ] && targets+=("$t")
  done
  local since="$FUZZ_DIR/logs/.start"
  mkdir -p "$FUZZ_DIR/logs"
  touch "$since"
  echo "Fuzzing ${#targets[@]} targets for $seconds s each, $parallel at a time"
  for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    fuzz_one "$t" "$seconds" &
  done
  wait
  local failed=0
  for t in "${targets[@]}"; do
    fuzz_report "$t" "$since" || failed=1
  done
  [ "$failed" -eq 0 ] || echo "Findings are kept in $FUZZ_DIR/findings/; fuzz/triage.sh groups them by fault."
  return $failed
}

case "${1:-}" in
  test)
    [ $# -eq 1 ] || usage
    build_tsan
    run_tests
    ;;
  fuzz)
    [ $# -le 2 ] || usage
    seconds=${2:-60}
    case $seconds in
      ''|*[!0-9]*) echo "usage: $0 fuzz [SECONDS]" >&2; exit 2 ;;
    esac
    install_missing "$fuzz_packages"
    [ -x build/quob ] || configure_and_build build
    CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -DCMAKE_BUILD_TYPE=Release -DQUOB_FUZZ=ON -DQUOB_TESTS=OFF >/dev/null
    cmake --build "$FUZZ_DIR" -j "$JOBS"
    if [ -f "$SNDFILE_STAMP" ] && [ -f "$SNDFILE_PREFIX/lib/libsndfile.a" ]; then
      CC=clang CXX=clang++ cmake -S . -B "$FUZZ_SNDFILE_DIR" -DCMAKE_BUILD_TYPE=Release -DQUOB_FUZZ=ON -DQUOB_TESTS=OFF \
        -DQUOB_SNDFILE=ON -DQUOB_SNDFILE_PREFIX="$SNDFILE_PREFIX" >/dev/null
      for t in $FUZZ_SNDFILE_TARGETS; do cmake --build "$FUZZ_SNDFILE_DIR" -j "$JOBS" --target "fuzz_$t"; done
    else
      echo "NOTE: no static libsndfile in deps/sndfile/ (run ./build.sh): the sound-file reader's target is skipped."
    fi
    make_seeds
    run_fuzzers "$seconds"
    ;;
  "")
    install_missing
    # The program first, so that it can be used while the rest builds.
    start=$SECONDS
    echo "== build"
    configure build
    cmake --build build -j "$JOBS" --target quob
    echo "== build/quob is ready: $PWD/build/quob (try: build/quob --help); building the rest with $JOBS jobs"
    cmake --build build -j "$JOBS"
    echo "== build built in $((SECONDS - start)) s"
    configure_and_build build-novorbis -DQUOB_VORBIS=OFF
    # The sanitizer build is a Debug-free optimised build so the suite
    # stays quick; the checks do not depend on the optimisation level.
    configure_and_build build-asan -DQUOB_SANITIZE=ON
    built="build/ build-novorbis/ build-asan/"
    if build_sndfile; then
      configure_and_build build-sndfile -DQUOB_SNDFILE=ON -DQUOB_SNDFILE_PREFIX="$SNDFILE_PREFIX"
      built="$built build-sndfile/"
    fi
    echo "== built $built; the program is $PWD/build/quob; ./build.sh test runs the tests"
    ;;
  *)
    usage
    ;;
esac
