#!/usr/bin/env bash
# Installs a build into a fresh temporary prefix and uses the installed files
# alone, as a packager's user would:
#   - the program, the manual page, the library, its header and quob.pc are
#     where they belong; the installed program runs and man shows the page;
#   - the library exports the names of quob.h and nothing else;
#   - a C++ caller built with `c++ ... $(pkg-config --cflags --libs --static
#     quob)` links, even with its own definitions of every internal name of
#     the encoder library, and encodes one second of a tone that libmad
#     decodes to the right length and level, byte for byte what the
#     installed program makes of the same samples.
#
#   install_check.sh BUILD_DIR SOURCE_DIR LIBDIR MAD_DUMP INTERNAL_ARCHIVE...
#     LIBDIR            the library directory below the prefix (lib)
#     MAD_DUMP          the test tool that decodes with libmad
#     INTERNAL_ARCHIVE  the archives the installed library was made of
set -euo pipefail

build=$1 src=$2 libdir=$3 mad_dump=$4
shift 4
internal=("$@")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

tmp=$(mktemp -d /tmp/quob-install.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "cmake --install"; }
for f in bin/quob share/man/man1/quob.1 "$libdir/libquob.a" include/quob.h "$libdir/pkgconfig/quob.pc"; do
  [ -f "$prefix/$f" ] || fail "the install step left out $f"
done
[ -x "$prefix/bin/quob" ] || fail "bin/quob is not executable"
cmp -s "$src/encoder/quob.h" "$prefix/include/quob.h" || fail "include/quob.h differs from encoder/quob.h"

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
version=$(pkg-config --modversion quob) || fail "pkg-config does not read quob.pc"
banner=$("$prefix/bin/quob" --version | head -n 1)
[[ "$banner" == "QUOB version $version "* ]] || fail "quob.pc says version $version, the program: $banner"
[ "$(pkg-config --variable=prefix quob)" = "$prefix" ] || fail "quob.pc does not name the install prefix"

# The manual page: found by man below the prefix, formatted without a warning.
found=$(MANPATH="$prefix/share/man" man -w quob 2>&1) || fail "man -w quob: $found"
[ "$found" = "$prefix/share/man/man1/quob.1" ] || fail "man finds $found"
page=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/quob.1" 2>"$tmp/man.err") || fail "man -l failed"
[ ! -s "$tmp/man.err" ] || { cat "$tmp/man.err" >&2; fail "man -l warns about the page"; }
grep -q "quob" <<<"$page" || fail "man -l shows no page"

# Exported names. The header's names: every identifier that opens a
# parenthesis or ends an extern declaration on a line starting in column 0
# (comments, types and constants left out).
sed -e 's://.*$::' "$src/encoder/quob.h" |
  grep -E '^[A-Za-z_]' | grep -vE '^(typedef|struct|enum|constexpr|#)' |
  sed -nE -e 's/^extern .*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*;.*/\1/p' \
          -e 't' -e 's/^[^(]*[^A-Za-z0-9_(]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\(.*/\1/p' |
  sort -u >"$tmp/header-names"
[ "$(wc -l <"$tmp/header-names")" -gt 40 ] || fail "read only $(wc -l <"$tmp/header-names") names off quob.h"
archive="$prefix/$libdir/libquob.a"
nm -C --defined-only --extern-only "$archive" | awk 'NF >= 3 { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  sed -E 's/\(.*//' | sort -u >"$tmp/exported"
comm -23 "$tmp/exported" "$tmp/header-names" >"$tmp/extra"
[ ! -s "$tmp/extra" ] || fail "libquob.a exports names that quob.h does not declare: $(tr '\n' ' ' <"$tmp/extra")"
comm -13 "$tmp/exported" "$tmp/header-names" >"$tmp/missing"
[ ! -s "$tmp/missing" ] || fail "libquob.a does not define these names of quob.h: $(tr '\n' ' ' <"$tmp/missing")"

# The caller, once with its own tables and once more with a definition of
# every other global name that the internal archives define.
cxx=${CXX:-c++}
flags=$(pkg-config --cflags --libs --static quob)
# shellcheck disable=SC2086
"$cxx" -Wall -Wextra -o "$tmp/caller" "$src/tests/install/caller.cpp" $flags ||
  fail "the caller does not build with pkg-config's flags"
"$cxx" -std=c++20 -I"$prefix/include" -c -o "$tmp/caller.o" "$src/tests/install/caller.cpp"
nm --defined-only --extern-only --format=posix "$tmp/caller.o" | awk '{ print $1 }' | sort -u >"$tmp/caller-names"
nm --defined-only --extern-only --format=posix "$archive" | awk 'NF >= 2 { print $1 }' | sort -u >"$tmp/exported-mangled"
nm --defined-only --extern-only --format=posix "${internal[@]}" 2>/dev/null |
  awk 'NF >= 2 && $2 ~ /^[TDBRC]$/ { print $1 }' | sort -u |
  comm -23 - "$tmp/exported-mangled" | comm -23 - "$tmp/caller-names" >"$tmp/internal-names"
[ "$(wc -l <"$tmp/internal-names")" -gt 50 ] || fail "found only $(wc -l <"$tmp/internal-names") internal names"
{
  echo "// Generated: one definition per internal name of the encoder library."
  awk '{ printf "extern \"C\" char quob_other_%d[16] __asm__(\"%s\");\nchar quob_other_%d[16];\n", NR, $1, NR }' \
    "$tmp/internal-names"
} >"$tmp/others.cpp"
# shellcheck disable=SC2086
"$cxx" -std=c++20 -o "$tmp/caller-others" "$tmp/caller.o" "$tmp/others.cpp" $flags ||
  fail "the caller with its own definitions of the library's internal names does not link"

# Encoding: both callers write the same bytes, and so does the installed
# program given the same samples.
(cd "$tmp" && ./caller one.mp3 one.wav) || fail "the caller failed"
(cd "$tmp" && ./caller-others two.mp3 two.wav) || fail "the caller with the internal names failed"
cmp -s "$tmp/one.mp3" "$tmp/two.mp3" || fail "the two callers' streams differ"
cmp -s "$tmp/one.wav" "$tmp/two.wav" || fail "the two callers' samples differ"
"$prefix/bin/quob" -S "$tmp/one.wav" "$tmp/program.mp3" >/dev/null 2>&1 || fail "the installed program failed"
cmp -s "$tmp/one.mp3" "$tmp/program.mp3" || fail "the caller's stream differs from the installed program's"

# libmad: every frame decodes; one second plus at most the delay and the
# last frames; the tone keeps its level.
report=$("$mad_dump" -q -o "$tmp/one.raw" "$tmp/one.mp3") || fail "libmad reports errors: $report"
summary=$(grep '^summary ' <<<"$report")
[[ "$summary" == *" errors=0 "* && "$summary" == *" channels=2 "* && "$summary" == *" rate=44100 "* ]] ||
  fail "libmad: $summary"
samples=$(sed -E 's/.* samples=([0-9]+) .*/\1/' <<<"$summary")
[ "$samples" -ge 44100 ] && [ "$samples" -le $((44100 + 3 * 1152)) ] || fail "libmad decodes $samples samples per channel"
/usr/bin/python3 - "$tmp/one.raw" <<'EOF' || fail "the decoded level is off"
import array, math, sys
pcm = array.array('h')
with open(sys.argv[1], 'rb') as f:
    pcm.frombytes(f.read())
if sys.byteorder != 'little':
    pcm.byteswap()
left = pcm[0::2][4000:40000]
rms = math.sqrt(sum(v * v for v in left) / len(left))
want = 16384 / math.sqrt(2)
db = 20 * math.log10(rms / want)
print("decoded level %+.2f dB against the input" % db)
sys.exit(0 if abs(db) < 0.5 else 1)
EOF
echo "install check passed: $prefix"
