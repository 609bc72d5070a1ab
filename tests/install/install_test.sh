#!/usr/bin/env bash
# Installs the finished build tree into a temporary prefix and uses it as a
# user would, from a directory outside the source tree:
#  - the installed layout: programs, versioned libraries with their sonames,
#    the module and host runtime below lib/<multiarch>/vyr, the public headers
#    and nothing else in include/vyr, no run path that points into the build;
#  - the installed tools run with no library path set: vyr-shape info on a
#    sample (same text as the build tree's tool), vyr-module-info on the
#    installed module, vyr-gmem writing and reading a variable;
#  - a C program built against the installed libvyr_gmem, once through
#    pkg-config and once through find_package(vyr_gmem), writes a variable
#    and checks every value it reads back;
#  - the installed Python module vyr_gmem, imported by /usr/bin/python3 from
#    lib/python3/dist-packages, writes and reads an array (not in sanitizer
#    builds, whose module needs the sanitizer's runtime in Python);
#  - the Debian package: its files, its Depends and the prefix of its
#    pkg-config file.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR LIBDIR C_COMPILER [SANITIZER_FLAGS]
# LIBDIR is the installed library directory relative to the prefix
# (lib/<multiarch>); SANITIZER_FLAGS are the compile and link flags of a
# sanitizer build, which the consumer programs need as well.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
libdir=$3
cc=$4
sanitize=${5:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/vyr-install-test.XXXXXX")
prefix=$work/prefix
segment="vyr_install_test_$$"
cleanup() {
  if [ -x "$prefix/bin/vyr-gmem" ]; then
    "$prefix/bin/vyr-gmem" destroy "$segment" >/dev/null 2>&1 || true
    "$prefix/bin/vyr-gmem" destroy "${segment}_pc" >/dev/null 2>&1 || true
    "$prefix/bin/vyr-gmem" destroy "${segment}_cm" >/dev/null 2>&1 || true
    "$prefix/bin/vyr-gmem" destroy "${segment}_py" >/dev/null 2>&1 || true
  fi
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
for f in bin/recode bin/vyr-shape bin/vyr-gmem bin/vyr-module-info \
         "$libdir/vyr/vyr_shape.so" "$libdir/vyr/libvyr_host.so" \
         "$libdir/pkgconfig/vyr-gmem.pc" "$libdir/cmake/vyr_gmem/vyr_gmemConfig.cmake"; do
  check "$f installed" test -f "$prefix/$f"
done
for lib in vyr_gmem vyr_ipcclient; do
  link=$prefix/$libdir/lib$lib.so
  check "lib$lib.so is a link to the versioned file" test -L "$link"
  target=$(readlink "$link" || true)
  check "lib$lib.so points at lib$lib.so.<version> ($target)" \
    bash -c "[[ '$target' =~ ^lib$lib\\.so\\.[0-9]+\\.[0-9]+\\.[0-9]+$ ]] && test -f '$prefix/$libdir/$target'"
  check "soname of lib$lib.so" test "$(soname "$link")" = "lib$lib.so"
done
check "soname of vyr_shape.so" test "$(soname "$prefix/$libdir/vyr/vyr_shape.so")" = "vyr_shape.so"
headers=$(cd "$prefix/include/vyr" && ls | tr '\n' ' ')
check "public headers are exactly vyr_gmem.h and vyr_variable.h (found: $headers)" \
  test "$headers" = "vyr_gmem.h vyr_variable.h "
while IFS= read -r -d '' f; do
  if readelf -d "$f" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$f has a run path into the build tree"
  fi
done < <(find "$prefix/bin" "$prefix/$libdir" -type f -print0)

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
pc() { PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config "$@" vyr-gmem; }
mkdir "$work/pc"
# shellcheck disable=SC2046,SC2086
if (cd "$work/pc" && "$cc" -std=c11 -Wall -Werror $sanitize "$consumer" -o consumer \
      $(pc --cflags) $(pc --libs) -Wl,-rpath,"$(pc --variable=libdir)") >"$work/pc.log" 2>&1; then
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

echo "== the Debian package"
if (cd "$build" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1; then
  deb=$(ls "$work"/deb/vyr_*.deb)
  dpkg-deb -c "$deb" | awk '{print $6}' >"$work/deb.files"
  for f in ./usr/bin/recode ./usr/bin/vyr-shape ./usr/bin/vyr-gmem ./usr/bin/vyr-module-info \
           "./usr/$libdir/libvyr_gmem.so" "./usr/$libdir/libvyr_ipcclient.so" \
           "./usr/$libdir/vyr/vyr_shape.so" "./usr/$libdir/vyr/libvyr_host.so" \
           ./usr/include/vyr/vyr_gmem.h ./usr/include/vyr/vyr_variable.h \
           "./usr/$libdir/pkgconfig/vyr-gmem.pc" "./usr/$libdir/cmake/vyr_gmem/vyr_gmemConfig.cmake"; do
    check "package holds $f" grep -qxF "$f" "$work/deb.files"
  done
  check "package holds the Python module" \
    grep -qE '^\./usr/lib/python3/dist-packages/vyr_gmem\.cpython-[^/]*\.so$' "$work/deb.files"
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  # Package names alone, one a line.
  names=$(tr ',' '\n' <<<"$depends" | sed -e 's/^ *//' -e 's/[ (].*//')
  for p in libshp2 libstdc++6 libc6; do
    check "Depends names $p" grep -qxF "$p" <<<"$names"
  done
  pcfile=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/$libdir/pkgconfig/vyr-gmem.pc")
  check "the package's vyr-gmem.pc has prefix /usr" grep -qx 'prefix=/usr' <<<"$pcfile"
else
  fail "cpack: $(cat "$work/cpack.log")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install test: all checks passed"
