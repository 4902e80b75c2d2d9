#!/usr/bin/env bash
# The installed package as an embedder meets it.  One step a call:
#   install            installs the build tree into a fresh prefix
#   example-cmake      builds examples/embed with find_package(vorn) and runs it
#   whitebox           builds and runs a program linked with vorn::threads_static
#   example-pkgconfig  builds it with pkg-config and one compiler command, runs it
#   headers            compiles every installed header alone and all of them
#                      together, in C++20 and, for the C-facing ones, in C11,
#                      with -Wall -Wextra -Wpedantic -Werror, by the compilers
#                      VORN_HEADERS_CXX and VORN_HEADERS_CC (skipped, status
#                      77, when they are not installed); and the C-facing ones
#                      together with the library's internal declarations
#   exports            the module exports exactly the names of its export list,
#                      which are the names the README documents; the runtime
#                      carries its soname
# A second argument names a variant of the step (headers gnu, headers clang),
# with a work directory of its own.
# The settings come from the environment (see tests/package/CMakeLists.txt).
set -euo pipefail

prefix=$VORN_PREFIX
libdir=$prefix/$VORN_LIBDIR
includedir=$prefix/$VORN_INCLUDEDIR
module=$libdir/vorn/$VORN_MODULE_FILE
work=$VORN_WORK_DIR/$1${2:+-$2}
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
    [ -n "${VORN_HEADERS_CXX:-}" ] && [ -n "${VORN_HEADERS_CC:-}" ] || {
      echo "skipped: the compilers for this check are not installed (scripts/prerequisites installs them)"
      exit 77
    }
    fresh_work_dir
    strict=("${warnings[@]}" -Wpedantic)
    cxx() { "$VORN_HEADERS_CXX" -std=c++20 "${strict[@]}" -fsyntax-only -I"$includedir" "$@"; }
    cc() { "$VORN_HEADERS_CC" -std=c11 "${strict[@]}" -pedantic-errors -fsyntax-only -I"$includedir" "$@"; }
    names=()
    while IFS= read -r header; do names+=("${header#"$includedir"/}"); done < <(
      find "$includedir/vorn" -maxdepth 1 \( -name '*.h' -o -name '*.hpp' \) | sort)
    [ ${#names[@]} -gt 0 ] || fail "no headers installed under $includedir/vorn"
    for name in "${names[@]}"; do
      printf '#include <%s>\n' "$name" >"$work/alone.cpp"
      cxx "$work/alone.cpp" || fail "$name does not compile alone in C++ with $VORN_HEADERS_CXX"
    done
    printf '#include <%s>\n' "${names[@]}" >"$work/together.cpp"
    cxx "$work/together.cpp" || fail "the headers do not compile together in C++ with $VORN_HEADERS_CXX"
    : >"$work/together.c"
    for name in $VORN_C_HEADERS; do
      [ -f "$includedir/vorn/$name" ] || fail "vorn/$name is not installed"
      printf '#include <vorn/%s>\n' "$name" >"$work/alone.c"
      cc "$work/alone.c" || fail "vorn/$name does not compile alone in C with $VORN_HEADERS_CC"
      printf '#include <vorn/%s>\n' "$name" >>"$work/together.c"
    done
    cc "$work/together.c" || fail "the C-facing headers do not compile together in C with $VORN_HEADERS_CC"
    # The C-facing declarations agree with the library's own: C++ refuses two
    # different declarations of one C function or variable.
    {
      echo '#include <vorn/whitebox/threads.h>'
      for name in $VORN_C_HEADERS; do printf '#include <vorn/%s>\n' "$name"; done
    } >"$work/agree.cpp"
    "$VORN_HEADERS_CXX" -std=c++20 "${warnings[@]}" -fsyntax-only -I"$includedir" "$work/agree.cpp" ||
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
