#!/usr/bin/env bash
# Installs the finished build tree into a temporary prefix and uses it as a
# user would, from a directory outside the source tree:
#  - the installed layout: programs (recode as vyr-recode), each library one
#    file under its soname, the module and host runtime below
#    lib/<multiarch>/vyr, the public headers and nothing else in include/vyr, a
#    manual page and bash completion for every program, no run path that
#    points into the build;
#  - the installed tools run with no library path set: vyr-shape info on a
#    sample (same text as the build tree's tool), vyr-module-info on the
#    installed module, vyr-gmem writing and reading a variable, vyr-recode
#    recoding an image and naming itself in --version;
#  - `man` finds and shows the manual pages under the prefix, and bash
#    completes the programs' subcommands and options;
#  - a C program built against the installed libvyr_gmem, once through
#    pkg-config and once through find_package(vyr_gmem), writes a variable
#    and checks every value it reads back; after the whole tree is moved, the
#    pkg-config build and the tools still work;
#  - the installed Python module vyr_gmem, imported by /usr/bin/python3 from
#    lib/python3/dist-packages, writes and reads an array (not in sanitizer
#    builds, whose module needs the sanitizer's runtime in Python);
#  - the Debian packages: their files, Depends and ldconfig trigger, lintian
#    (nothing but the tags the design implies), and an unpack beside Debian's
#    own recode package in a scratch dpkg root.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR LIBDIR C_COMPILER VERSION [SANITIZER_FLAGS]
# LIBDIR is the installed library directory relative to the prefix
# (lib/<multiarch>); VERSION the project version; SANITIZER_FLAGS are the
# compile and link flags of a sanitizer build, which the consumer programs
# need as well.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
libdir=$3
cc=$4
version=$5
sanitize=${6:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/vyr-install-test.XXXXXX")
prefix=$work/prefix
segment="vyr_install_test_$$"
programs="vyr-shape vyr-gmem vyr-module-info vyr-recode"
cleanup() {
  for gmem in "$prefix/bin/vyr-gmem" "$work/moved/bin/vyr-gmem"; do
    if [ -x "$gmem" ]; then
      for s in "$segment" "${segment}_pc" "${segment}_cm" "${segment}_mv" "${segment}_py"; do
        "$gmem" destroy "$s" >/dev/null 2>&1 || true
      done
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if ! "$@"; then fail "$what"; fi
}
# Programs run with no library path, as on a user's machine.
run() { env -u LD_LIBRARY_PATH -u VYR_SHAPE_MODULE "$@"; }
soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }

echo "== cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

echo "== installed layout"
for p in $programs; do
  check "bin/$p installed" test -f "$prefix/bin/$p"
  check "manual page of $p installed" test -f "$prefix/share/man/man1/$p.1.gz"
  check "bash completion of $p installed" \
    test -f "$prefix/share/bash-completion/completions/$p"
done
check "the build tree's recode is installed as vyr-recode only" test ! -e "$prefix/bin/recode"
for f in "$libdir/vyr/vyr_shape.so" "$libdir/vyr/libvyr_host.so" \
         "$libdir/pkgconfig/vyr-gmem.pc" "$libdir/cmake/vyr_gmem/vyr_gmemConfig.cmake"; do
  check "$f installed" test -f "$prefix/$f"
done
for lib in vyr_gmem vyr_ipcclient; do
  file=$prefix/$libdir/lib$lib.so
  check "lib$lib.so is one file, not a link" test -f "$file" -a ! -L "$file"
  check "soname of lib$lib.so" test "$(soname "$file")" = "lib$lib.so"
done
check "soname of vyr_shape.so" test "$(soname "$prefix/$libdir/vyr/vyr_shape.so")" = "vyr_shape.so"
headers=$(cd "$prefix/include/vyr" && ls | tr '\n' ' ')
check "public headers are exactly vyr_gmem.h and vyr_variable.h (found: $headers)" \
  test "$headers" = "vyr_gmem.h vyr_variable.h "
check "the packages' documentation is not installed by a plain install" \
  test ! -e "$prefix/share/doc"
while IFS= read -r -d '' f; do
  if readelf -d "$f" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$f has a run path into the build tree"
  fi
done < <(find "$prefix/bin" "$prefix/$libdir" "$prefix/lib/python3" -type f -print0)

echo "== installed tools, no library path"
sample=$work/sample
mkdir "$sample"
"$build/bin/vyr-shape-sample" "$sample" >/dev/null
if run "$prefix/bin/vyr-shape" info "$sample/sample.shp" >"$work/info.installed" 2>&1; then
  "$build/bin/vyr-shape" info "$sample/sample.shp" >"$work/info.build" 2>&1
  check "installed vyr-shape info prints what the build tree's prints" \
    cmp -s "$work/info.installed" "$work/info.build"
  check "vyr-shape info names the file" grep -q 'sample' "$work/info.installed"
else
  fail "installed vyr-shape info: $(cat "$work/info.installed")"
fi
if run "$prefix/bin/vyr-module-info" "$prefix/$libdir/vyr/vyr_shape.so" >"$work/modinfo" 2>&1; then
  check "vyr-module-info lists the module's routines" grep -q 'VYRFFSHAPE::' "$work/modinfo"
else
  fail "installed vyr-module-info: $(cat "$work/modinfo")"
fi
if run "$prefix/bin/vyr-gmem" write "$segment" --type long --dims 3 7 80 9 >"$work/gmem" 2>&1 &&
   run "$prefix/bin/vyr-gmem" read "$segment" --json >"$work/gmem" 2>&1; then
  check "vyr-gmem reads back the values written ($(tr -d '\n' <"$work/gmem"))" \
    grep -Eq '\[ *7, *80, *9 *\]' "$work/gmem"
  run "$prefix/bin/vyr-gmem" destroy "$segment" >/dev/null
else
  fail "installed vyr-gmem: $(cat "$work/gmem")"
fi
check "vyr-recode --version names the installed program" \
  test "$(run "$prefix/bin/vyr-recode" --version)" = "vyr-recode $version"
check "vyr-gmem --version names the installed program" \
  test "$(run "$prefix/bin/vyr-gmem" --version)" = "vyr-gmem $version"
mkdir "$work/recode"
printf '1 10\n3 300\n' >"$work/recode/recode.txt"
printf 'rows 1\ncolumns 3\n' >"$work/recode/recsize.txt"
printf '\001\002\003' >"$work/recode/recinput"
if (cd "$work/recode" && run "$prefix/bin/vyr-recode") >"$work/recode.log" 2>&1; then
  check "vyr-recode writes 10 2 44 (300 modulo 256)" \
    test "$(od -An -tu1 "$work/recode/recoutput" | tr -s ' ')" = " 10 2 44"
else
  fail "installed vyr-recode: $(cat "$work/recode.log")"
fi

echo "== manual pages and completion"
for p in $programs; do
  if page=$(MANPATH="$prefix/share/man" man -w "$p" 2>&1); then
    check "man finds $p's page under the prefix ($page)" \
      test "$page" = "$prefix/share/man/man1/$p.1.gz"
  else
    fail "man -w $p: $page"
  fi
done
for p in vyr-shape vyr-gmem vyr-module-info vyr-recode; do
  MANPATH="$prefix/share/man" MANWIDTH=80 man "$p" >"$work/man.$p" 2>&1 || true
  check "man $p shows its name and exit statuses" \
    grep -q -e "^EXIT STATUS" "$work/man.$p"
  check "man $p lists the usage error status 64" grep -Eq '^ +64 ' "$work/man.$p"
  check "man $p names the program" grep -q "^ *$p - " "$work/man.$p"
done
check "man vyr-shape documents VYR_SHAPE_MODULE" grep -q VYR_SHAPE_MODULE "$work/man.vyr-shape"
# Completes the last of the words given, as bash would on TAB, with the
# installed programs and completion; prints the candidates on one line.
complete_words() {
  env -u LD_LIBRARY_PATH PATH="$prefix/bin:$PATH" bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1/share/bash-completion/completions/$2"
    shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _vyr_tool "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    echo "${COMPREPLY[*]}"' complete "$prefix" "$@"
}
check "bash completes vyr-shape's subcommands" test "$(complete_words vyr-shape d)" = "dump"
check "bash completes a subcommand's options" \
  test "$(complete_words vyr-shape dump x.shp --at)" = "--attributes"
check "bash completes vyr-gmem's subcommands" test "$(complete_words vyr-gmem wr)" = "write"
check "bash completes vyr-recode's options" test "$(complete_words vyr-recode --v)" = "--version"

echo "== the Python module"
pymodule=$(ls "$prefix"/lib/python3/dist-packages/vyr_gmem.cpython-*.so 2>/dev/null || true)
check "vyr_gmem module installed under lib/python3/dist-packages" test -n "$pymodule"
if [ -n "$pymodule" ] && [ -z "$sanitize" ]; then
  if ! (cd "$work" && run env PYTHONPATH="$prefix/lib/python3/dist-packages" /usr/bin/python3 -c "
import numpy, vyr_gmem
vyr_gmem.write('${segment}_py', numpy.arange(6, dtype='int32').reshape(2, 3))
assert vyr_gmem.read('${segment}_py').tolist() == [[0, 1, 2], [3, 4, 5]]
vyr_gmem.destroy('${segment}_py')") >"$work/python.log" 2>&1; then
    fail "installed Python module: $(cat "$work/python.log")"
  fi
elif [ -n "$sanitize" ]; then
  echo "(sanitizer build: the installed module is not imported)"
fi

echo "== a C program built through pkg-config"
consumer=$source_dir/tests/install/gmem_consumer.c
# build_pc PREFIX DIR: builds the consumer in DIR against the tree at PREFIX.
build_pc() {
  local pc=(env PKG_CONFIG_PATH="$1/$libdir/pkgconfig" pkg-config)
  mkdir "$2"
  # shellcheck disable=SC2046,SC2086
  (cd "$2" && "$cc" -std=c11 -Wall -Werror $sanitize "$consumer" -o consumer \
      $("${pc[@]}" --cflags vyr-gmem) $("${pc[@]}" --libs vyr-gmem) \
      -Wl,-rpath,"$("${pc[@]}" --variable=libdir vyr-gmem)") >"$2.log" 2>&1
}
if build_pc "$prefix" "$work/pc"; then
  check "pkg-config consumer writes and reads a variable" run "$work/pc/consumer" "${segment}_pc"
else
  fail "pkg-config consumer does not build: $(cat "$work/pc.log")"
fi

echo "== a C program built through find_package(vyr_gmem)"
mkdir "$work/cm"
cp "$consumer" "$work/cm/"
cat >"$work/cm/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(gmem_consumer LANGUAGES C)
find_package(vyr_gmem 1.0 REQUIRED)
add_executable(consumer gmem_consumer.c)
target_compile_options(consumer PRIVATE -Wall -Werror)
target_link_libraries(consumer PRIVATE vyr::gmem)
CMAKE
if (cmake -S "$work/cm" -B "$work/cm/build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$sanitize" \
      -DCMAKE_EXE_LINKER_FLAGS="$sanitize" &&
    cmake --build "$work/cm/build") >"$work/cm.log" 2>&1; then
  check "find_package consumer writes and reads a variable" \
    run "$work/cm/build/consumer" "${segment}_cm"
else
  fail "find_package consumer does not build: $(cat "$work/cm.log")"
fi

echo "== the tree moved elsewhere"
mv "$prefix" "$work/moved"
moved=$work/moved
check "pkg-config finds the moved headers" \
  test -f "$(PKG_CONFIG_PATH="$moved/$libdir/pkgconfig" pkg-config --variable=includedir \
             vyr-gmem)/vyr_gmem.h"
if build_pc "$moved" "$work/pc_moved"; then
  check "pkg-config consumer of the moved tree writes and reads a variable" \
    run "$work/pc_moved/consumer" "${segment}_mv"
else
  fail "pkg-config consumer of the moved tree does not build: $(cat "$work/pc_moved.log")"
fi
check "the moved vyr-shape still reads a shapefile" \
  run "$moved/bin/vyr-shape" info "$sample/sample.shp" >/dev/null

echo "== the Debian packages"
if (cd "$build" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1; then
  deb() { ls "$work"/deb/"$1"_*.deb; }
  # contains PACKAGE FILE...: the package holds each file.
  contains() {
    local package=$1 list
    shift
    list=$(dpkg-deb -c "$(deb "$package")" | awk '{print $6}')
    for f in "$@"; do
      check "$package holds $f" grep -qxF "$f" <<<"$list"
    done
  }
  contains vyr ./usr/bin/vyr-recode ./usr/bin/vyr-shape ./usr/bin/vyr-gmem \
    ./usr/bin/vyr-module-info "./usr/$libdir/vyr/vyr_shape.so" "./usr/$libdir/vyr/libvyr_host.so" \
    ./usr/share/man/man1/vyr-shape.1.gz ./usr/share/man/man1/vyr-recode.1.gz \
    ./usr/share/bash-completion/completions/vyr-shape ./usr/share/doc/vyr/copyright \
    ./usr/share/doc/vyr/changelog.gz
  contains libvyr-gmem "./usr/$libdir/libvyr_gmem.so" ./usr/share/doc/libvyr-gmem/copyright
  contains libvyr-ipcclient "./usr/$libdir/libvyr_ipcclient.so"
  contains libvyr-gmem-dev ./usr/include/vyr/vyr_gmem.h ./usr/include/vyr/vyr_variable.h \
    "./usr/$libdir/pkgconfig/vyr-gmem.pc" "./usr/$libdir/cmake/vyr_gmem/vyr_gmemConfig.cmake"
  # depends PACKAGE NAME...: the package's Depends name each package.
  depends() {
    local package=$1 names
    shift
    names=$(dpkg-deb -f "$(deb "$package")" Depends | tr ',' '\n' |
            sed -e 's/^ *//' -e 's/ *$//' -e 's/ *(.*//')
    for p in "$@"; do
      check "$package Depends names $p ($(tr '\n' ' ' <<<"$names"))" grep -qxF "$p" <<<"$names"
    done
  }
  depends vyr libvyr-gmem libshp2 libstdc++6 libc6
  depends libvyr-gmem libvyr-ipcclient libstdc++6 libc6
  depends libvyr-gmem-dev libvyr-gmem
  pymodule_deb=./usr/lib/python3/dist-packages/$(basename "${pymodule:-vyr_gmem.so}")
  contains python3-vyr-gmem "$pymodule_deb" ./usr/share/doc/python3-vyr-gmem/copyright
  depends python3-vyr-gmem libvyr-gmem python3 python3-numpy libstdc++6 libc6
  check "vyr Depends on libvyr-gmem of exactly this version" \
    grep -qF "libvyr-gmem (= $version)" <<<"$(dpkg-deb -f "$(deb vyr)" Depends)"
  for package in libvyr-gmem libvyr-ipcclient; do
    dpkg-deb -e "$(deb "$package")" "$work/control.$package"
    check "$package activates the ldconfig trigger" \
      grep -qx 'activate-noawait ldconfig' "$work/control.$package/triggers"
    check "$package has no maintainer scripts" \
      test ! -e "$work/control.$package/postinst" -a ! -e "$work/control.$package/postrm"
  done

  # lintian: nothing but the tags the design implies. A sanitizer build's
  # packages are not what anyone ships, and differ (recode linked
  # dynamically, instrumented binaries): lintian looks at plain builds only.
  if [ -z "$sanitize" ]; then
    lintian "$work"/deb/*.deb >"$work/lintian" 2>&1 || true
    # recode is static by design; the sonames are unversioned by design, so
    # each library file is the link itself.
    allowed='^E: vyr: statically-linked-binary \[usr/bin/vyr-recode\]$
^W: libvyr-(gmem|ipcclient): shared-library-lacks-version usr/lib/[^ ]+/libvyr_(gmem|ipcclient)\.so libvyr_(gmem|ipcclient)\.so$
^W: libvyr-gmem: lacks-unversioned-link-to-shared-library example: usr/lib/[^ ]+/libvyr_gmem\.so \[usr/lib/[^ ]+/libvyr_gmem\.so\]$'
    unexpected=$(grep -E '^[EW]: ' "$work/lintian" | grep -Ev "$allowed" || true)
    check "lintian reports nothing beyond the tags by design: $unexpected" test -z "$unexpected"
    check "lintian ran (it names the static recode)" \
      grep -q 'statically-linked-binary' "$work/lintian"
  fi

  # Unpacked with Debian's recode package into a scratch dpkg database: dpkg
  # refuses any file that two packages claim.
  recode_cache=$build/test-cache/debian-recode
  if "$source_dir/tests/fetch-debian-packages.sh" "$recode_cache" recode; then
    root=$work/root
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
    force=(--force-depends)
    [ "$(id -u)" -eq 0 ] || force+=(--force-not-root)
    if dpkg --root="$root" "${force[@]}" --unpack "$recode_cache"/debs/recode_*.deb \
         "$work"/deb/*.deb >"$work/dpkg.log" 2>&1; then
      check "Debian's recode owns /usr/bin/recode" \
        test "$(dpkg --root="$root" -S /usr/bin/recode 2>/dev/null)" = "recode: /usr/bin/recode"
      check "vyr owns /usr/bin/vyr-recode" \
        test "$(dpkg --root="$root" -S /usr/bin/vyr-recode 2>/dev/null)" = "vyr: /usr/bin/vyr-recode"
      pc=(env PKG_CONFIG_PATH="$root/usr/$libdir/pkgconfig" pkg-config)
      check "the package's vyr-gmem.pc leads to /usr/include/vyr" \
        test "$(realpath "$("${pc[@]}" --variable=includedir vyr-gmem)")" = "$root/usr/include/vyr"
    else
      fail "the packages do not unpack beside Debian's recode: $(cat "$work/dpkg.log")"
    fi
  else
    fail "Debian's recode package could not be fetched (see above)"
  fi
else
  fail "cpack: $(cat "$work/cpack.log")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install test: all checks passed"
