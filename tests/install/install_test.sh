#!/usr/bin/env bash
# An installed copy is what a host author picks up: it installs into a scratch
# prefix, moves the whole tree (nothing may point back at the old place),
# checks the layout, compiles every public header on its own, builds the
# example host with find_package and with pkg-config, and plays the bundled
# sample through both and a track of the simulated CD drive, byte for byte
# what the installed tool decodes and rips, and under memcheck with nothing
# left behind.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# The file the run-time linker picks for the library when PROGRAM starts.
resolved_library() { readlink -f "$(ldd "$1" | awk '/libzorvaiff.so.1 =>/ { print $3 }')"; }
step() { echo "== $*"; }

step "install and move the prefix"
cmake --install "$build" --prefix "$work/first" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
mv "$work/first" "$work/prefix"
prefix=$work/prefix

step "layout"
for f in lib/libzorvaiff.so.1.1.0 lib/libzorvaiff.so.1 lib/libzorvaiff.so include/zorvaiff/zorvaiff.h \
         lib/pkgconfig/zorvaiff.pc lib/cmake/ZORVAiff/ZORVAiffConfig.cmake \
         lib/cmake/ZORVAiff/ZORVAiffConfigVersion.cmake lib/cmake/ZORVAiff/ZORVAiffTargets.cmake bin/zorv \
         share/man/man1/zorv.1 share/bash-completion/completions/zorv; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
[ "$(readlink "$prefix/lib/libzorvaiff.so")" = libzorvaiff.so.1 ] || fail "libzorvaiff.so does not link to the SONAME"
soname=$(readelf -d "$prefix/lib/libzorvaiff.so.1.1.0" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libzorvaiff.so.1 ] || fail "SONAME is '$soname'"
readelf -h "$prefix/lib/libzorvaiff.so.1.1.0" | grep -q 'ELF32' || fail "the library is not 32-bit"
# OpenSSL is loaded when the first https stream opens, so that the library
# loads and plays everything else on a machine without it.
if readelf -d "$prefix/lib/libzorvaiff.so.1.1.0" | grep NEEDED | grep -Eq 'libssl|libcrypto'; then
  fail "the library links OpenSSL"
fi
for private in os_misc/os_lock.h base/thread_checker.h base/debug_check.h os_misc/os_tls.h os_misc/os_tls_library.h \
               os_misc/os_tunnel.h net/input.h net/head.h net/body.h net/location.h net/request.h \
               base/cpu_features.h memory/block_bitmap.h memory/pool_blocks.h memory/pool_callback.h \
               memory/pool_counters.h memory/run_bounds.h; do
  [ ! -e "$prefix/include/zorvaiff/$private" ] || fail "private header $private is installed"
done
if grep -rq "$work/first\|$build" "$prefix/lib/pkgconfig" "$prefix/lib/cmake"; then
  fail "package files name the build or the first prefix"
fi

step "the tool's manual page and bash completion"
man_page=$prefix/share/man/man1/zorv.1
head -1 "$man_page" | grep -q '^\.TH ZORV 1 ' || fail "zorv.1 does not start with its title line"
# A page for users: the usual sections in the usual order, found by man
# through the prefix's MANPATH, every command's usage in the SYNOPSIS and
# every option its help lists described.
[ "$(MANPATH=$prefix/share/man man -w zorv 2>/dev/null)" = "$man_page" ] || fail "man does not find zorv.1 under the prefix's MANPATH"
rendered=$(MANWIDTH=200 MANPATH=$prefix/share/man man zorv 2>/dev/null | sed 's/^ *//')
headings=$(grep -xE 'NAME|SYNOPSIS|DESCRIPTION|COMMANDS|OPTIONS|ENVIRONMENT|EXIT STATUS|EXAMPLES|SEE ALSO' <<<"$rendered" | tr '\n' ,)
[ "$headings" = "NAME,SYNOPSIS,DESCRIPTION,COMMANDS,OPTIONS,ENVIRONMENT,EXIT STATUS,EXAMPLES,SEE ALSO," ] ||
  fail "the manual page's sections are '$headings'"
! grep -qiE 'fenced|test' <<<"$rendered" || fail "the manual page talks about its own making"
for command in describe info decode stream cd help; do
  "$prefix/bin/zorv" "$command" --help | sed -n '/^usage:/,/^$/p' | sed 's/^usage: //; s/^ *//' | grep -v '^$' |
    while IFS= read -r line; do
      grep -qxF -- "$line" <<<"$rendered" || fail "the manual page's synopsis lacks '$line'"
    done
  "$prefix/bin/zorv" "$command" --help | sed -n '/^options/,/^$/p' | grep -oE '^  -[^ ]+(, --[^ ]+)?( [A-Z]+)?' |
    sed 's/^ *//' | while IFS= read -r option; do
      grep -qxF -- "$option" <<<"$rendered" || grep -qF -- "$option " <<<"$rendered" ||
        fail "the manual page does not describe $command's '$option'"
    done
done
completions=$(bash -c 'source "$1"; COMP_WORDS=(zorv dec); COMP_CWORD=1; _zorv; echo "${COMPREPLY[*]}";
                      COMP_WORDS=(zorv stream --ti); COMP_CWORD=2; _zorv; echo "${COMPREPLY[*]}"' \
              bash "$prefix/share/bash-completion/completions/zorv")
[ "$completions" = $'decode\n--timeout' ] || fail "bash completion gives '$completions'"

step "every public header compiles on its own"
(cd "$prefix/include/zorvaiff" && find . -name '*.h' | sort) | while read -r header; do
  printf '#include "%s"\n#include "%s"\nint main() { return 0; }\n' "$header" "$header" |
    g++ -m32 -std=c++17 -Wall -Wextra -Wshadow -Werror -fsyntax-only -I "$prefix/include/zorvaiff" -x c++ - ||
    fail "$header does not compile alone"
done

# The guide's recipe NAME: the indented block after its "<!-- recipe: NAME -->"
# line, run word for word in a copy of the example host's folder beside a sound,
# with the scratch prefix for /opt/zorvaiff and no loader path of its own.
run_recipe() {
  local name=$1 dir=$2 script
  script=$(awk -v mark="<!-- recipe: $name -->" '
    $0 == mark { inside = 1; next }
    inside && /^    / { print substr($0, 5); next }
    inside { exit }' "$source/docs/host-integration.md")
  [ -n "$script" ] || fail "the guide has no $name recipe"
  script=${script//\/opt\/zorvaiff/$prefix}
  mkdir -p "$dir"
  cp "$source/examples/minimal_host/host.cpp" "$source/examples/minimal_host/CMakeLists.txt" "$dir/"
  cp "$source/samples/chord.aiff" "$dir/sound.aiff"
  (cd "$dir" && env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH bash -euo pipefail -c "$script") >"$dir/recipe.log" 2>&1 ||
    { cat "$dir/recipe.log"; fail "the guide's $name recipe"; }
  grep -q '^codec ZORV AIFF Codec 1.1.0$' "$dir/recipe.log" || { cat "$dir/recipe.log"; fail "$name recipe: the host did not play"; }
  grep -q "warning" "$dir/recipe.log" && { cat "$dir/recipe.log"; fail "the $name recipe builds with warnings"; }
  return 0
}

step "the guide's CMake recipe"
run_recipe cmake "$work/cmake-host"
cmake_host=$work/cmake-host/build/minimal_host

step "the guide's pkg-config recipe"
run_recipe pkg-config "$work/pc"
pc_host=$work/pc/host
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkgconf --modversion zorvaiff)" = 1.1.0 ] || fail "pkg-config version"
# Built the same way with every warning on, as a careful host author would.
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Wshadow -Werror -fsyntax-only "$source/examples/minimal_host/host.cpp" \
  $(pkgconf --cflags zorvaiff) || fail "the example host has warnings"

step "a 64-bit consumer is refused at configure time"
if cmake -S "$source/examples/minimal_host" -B "$work/host64" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake64.log" 2>&1; then
  fail "a 64-bit configure found the 32-bit package"
fi
# CMake folds the message over lines.
tr -s ' \n' '  ' <"$work/cmake64.log" | grep -q "32-bit x86 library, and this configure builds 64-bit code: add -m32," ||
  { cat "$work/cmake64.log"; fail "the refusal does not say to add -m32"; }

step "both hosts play the sample as the installed tool decodes it"
sample=$source/samples/chord.aiff
"$prefix/bin/zorv" decode --raw "$sample" "$work/tool.raw" 2>/dev/null || fail "installed zorv decode"
installed=$(readlink -f "$prefix/lib/libzorvaiff.so.1")
[ "$(resolved_library "$prefix/bin/zorv")" = "$installed" ] || fail "installed zorv does not use the installed library"
for host in "$cmake_host" "$pc_host"; do
  [ "$(resolved_library "$host")" = "$installed" ] || fail "$host does not use the installed library"
  for readAhead in 0 8192; do
    out=$work/host-$readAhead.raw
    "$host" "$sample" --read-ahead "$readAhead" --raw "$out" >"$work/host.txt" || { cat "$work/host.txt"; fail "$host failed"; }
    grep -q '^codec ZORV AIFF Codec 1.1.0$' "$work/host.txt" || fail "$host: no codec line"
    grep -q '^format 2 channels 2 rate 44100 frames 22050 bytes 88200$' "$work/host.txt" || fail "$host: wrong format"
    cmp -s "$out" "$work/tool.raw" || fail "$host (read-ahead $readAhead) delivered other bytes than zorv decode"
  done
done

step "a CD track on the simulated drive, as the installed tool rips it"
printf 'dev cdrom\ndrive cdrom\ntracks 0 1000\nleadout 1500\ncontent noise 7\njitter 3 64 11\n' >"$work/disc.txt"
simulated() { ZORV_CDSIM_CONFIG="$work/disc.txt" LD_PRELOAD="$build/lib/libzorvcdsim.so" "$@"; }
simulated "$prefix/bin/zorv" cd rip /dev/cdrom 2 "$work/track.wav" >/dev/null || fail "installed zorv cd rip"
tail -c +45 "$work/track.wav" >"$work/track.raw"
simulated "$pc_host" /dev/cdrom --track 2 --read-ahead 32768 --raw "$work/cd.raw" >"$work/cd.txt" ||
  { cat "$work/cd.txt"; fail "the host could not play track 2"; }
grep -q '^tag CDTOC: 1204 bytes$' "$work/cd.txt" || fail "no CDTOC tag"
cmp -s "$work/cd.raw" "$work/track.raw" || fail "the host's track 2 differs from zorv cd rip"

step "the calling order the guide gives leaves nothing behind (valgrind memcheck)"
if command -v valgrind >/dev/null; then
  for source_args in "$sample --read-ahead 8192" "/dev/cdrom --track 1"; do
    # shellcheck disable=SC2086
    simulated valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
      --show-leak-kinds=definite --suppressions="$source/.ci/valgrind.supp" \
      "$pc_host" $source_args >"$work/memcheck.txt" 2>&1 || { cat "$work/memcheck.txt"; fail "memcheck: $source_args"; }
  done
else
  echo "valgrind is not installed: skipped"
fi

step "a file that is not a sound fails with status 1"
printf 'not a sound' >"$work/noise.aiff"
status=0
"$pc_host" "$work/noise.aiff" >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "status $status for a file that is not AIFF"
echo "install test passed"
