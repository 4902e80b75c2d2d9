#!/usr/bin/env bash
# The installed package as an embedder meets it.  One step a call:
#   install            installs the build tree into a fresh prefix
#   example-cmake      builds examples/embed with find_package(vorn) and runs it
#   whitebox           builds and runs a program linked with vorn::threads_static
#   example-pkgconfig  builds it with pkg-config and one compiler command, runs it
#   headers            compiles every installed header alone, in C++ and, for
#                      the C-facing ones, in C, and the C-facing ones together
#                      with the library's internal declarations
#   exports            the module exports exactly the names of its export list,
#                      which are the names the README documents; the runtime
#                      carries its soname
# The settings come from the environment (see tests/package/CMakeLists.txt).
set -euo pipefail

prefix=$VORN_PREFIX
libdir=$prefix/$VORN_LIBDIR
includedir=$prefix/$VORN_INCLUDEDIR
module=$libdir/vorn/$VORN_MODULE_FILE
work=$VORN_WORK_DIR/$1
warnings=(-Wall -Wextra -Werror)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

fresh_work_dir() {
  rm -rf "$work"
  mkdir -p "$work"
}

case "$1" in
  install)
    rm -rf "$prefix"
    cmake --install "$VORN_BUILD_DIR" --prefix "$prefix" >/dev/null
    [ -f "$module" ] || fail "no module at $module"
    ;;

  example-cmake)
    fresh_work_dir
    cmake -S "$VORN_SOURCE_DIR/examples/embed" -B "$work" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$VORN_CXX" -DCMAKE_CXX_FLAGS="${warnings[*]}" >/dev/null
    cmake --build "$work" >/dev/null
    "$work/embed"
    ;;

  whitebox)
    fresh_work_dir
    cmake -S "$VORN_SOURCE_DIR/tests/package/whitebox" -B "$work" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$VORN_CXX" -DCMAKE_CXX_FLAGS="${warnings[*]}" >/dev/null
    cmake --build "$work" >/dev/null
    "$work/whitebox"
    ;;

  example-pkgconfig)
    fresh_work_dir
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    reported=$(pkg-config --variable=threads_module vorn)
    [ "$(realpath "$reported")" = "$(realpath "$module")" ] ||
      fail "pkg-config reports the module at $reported, not $module"
    # shellcheck disable=SC2046  # pkg-config's flags are words
    "$VORN_CXX" -std=c++20 "${warnings[@]}" -DVORN_THREADS_MODULE="\"$reported\"" \
      "$VORN_SOURCE_DIR/examples/embed/main.cpp" $(pkg-config --cflags --libs vorn) \
      -Wl,-rpath,"$(pkg-config --variable=libdir vorn)" -o "$work/embed"
    "$work/embed"
    ;;

  headers)
    fresh_work_dir
    count=0
    while IFS= read -r header; do
      name=${header#"$includedir"/}
      printf '#include <%s>\n' "$name" >"$work/alone.cpp"
      "$VORN_CXX" -std=c++20 "${warnings[@]}" -Wpedantic -fsyntax-only -I"$includedir" "$work/alone.cpp" ||
        fail "$name does not compile alone in C++"
      count=$((count + 1))
    done < <(find "$includedir/vorn" -name '*.h' -o -name '*.hpp')
    [ "$count" -gt 0 ] || fail "no headers installed under $includedir/vorn"
    for name in $VORN_C_HEADERS; do
      [ -f "$includedir/vorn/$name" ] || fail "vorn/$name is not installed"
      printf '#include <vorn/%s>\n' "$name" >"$work/alone.c"
      "$VORN_CC" -std=c11 "${warnings[@]}" -pedantic-errors -fsyntax-only -I"$includedir" "$work/alone.c" ||
        fail "vorn/$name does not compile alone in C"
    done
    # The C-facing declarations agree with the library's own: C++ refuses two
    # different declarations of one C function or variable.
    {
      echo '#include <vorn/whitebox/threads.h>'
      for name in $VORN_C_HEADERS; do printf '#include <vorn/%s>\n' "$name"; done
    } >"$work/agree.cpp"
    "$VORN_CXX" -std=c++20 "${warnings[@]}" -fsyntax-only -I"$includedir" "$work/agree.cpp" ||
      fail "the library's public headers disagree with its definitions"
    ;;

  exports)
    fresh_work_dir
    # The names between "global:" and "local:", comments taken out.
    sed -e 's:/\*.*\*/::g' "$VORN_SOURCE_DIR/threads/exports.map" |
      sed -n '/global:/,/local:/p' | grep -oE '^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*;' |
      tr -d ' ;\t' | sort >"$work/listed"
    [ -s "$work/listed" ] || fail "threads/exports.map lists no names"
    # The names in the first column of the README's interface tables.
    # shellcheck disable=SC2016  # the backquotes are the README's, not the shell's
    sed -n '/^## Interface/,/^## [^I]/p' "$VORN_SOURCE_DIR/README.md" |
      sed -n 's/^| `\([A-Za-z_][A-Za-z0-9_]*\)` |.*/\1/p' | sort >"$work/documented"
    diff -u --label listed "$work/listed" --label documented "$work/documented" ||
      fail "threads/exports.map and the README's interface tables list different names"
    "$VORN_NM" -D --defined-only "$module" | awk '{print $NF}' | sort >"$work/exported"
    diff -u --label listed "$work/listed" --label exported "$work/exported" ||
      fail "the module's dynamic symbols differ from threads/exports.map"
    runtime=$libdir/libvorn.so
    soname=$(readelf -d "$runtime" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "libvorn.so.$VORN_SOVERSION" ] || fail "the runtime's soname is '$soname'"
    [ -f "$libdir/$soname" ] || fail "no $soname beside libvorn.so"
    ;;

  *)
    fail "unknown step $1"
    ;;
esac
