# Sourced by scripts/dump and scripts/trace-live: which process maps the
# thread library.
#
# vorn_library_of PID: the path at which process PID maps libvornthreads.so,
# or nothing.
vorn_library_of() {
  awk '$6 ~ /\/libvornthreads[^\/]*\.so[^\/]*$/ { print $6; exit }' "/proc/$1/maps" 2>/dev/null
}

# vorn_program_of PID: the name of the program that process PID runs (its
# kernel name is its main thread's, which the program may have changed).
vorn_program_of() {
  local argv0
  argv0=$(tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | head -n1)
  basename "${argv0:-$(cat "/proc/$1/comm" 2>/dev/null)}"
}

# vorn_library_relative PID: for a process that has not loaded the library,
# "; its parent P (PROGRAM) has" (or an ancestor further up, or a child), or
# nothing when no relative has.  A program's child made by fork before it
# loaded the library, or by fork and exec, has no library of its own.
vorn_library_relative() {
  local pid=$1 p=$1 up="parent" child stat
  while p=$(awk '/^PPid:/ { print $2 }' "/proc/$p/status" 2>/dev/null) && [ -n "$p" ] && [ "$p" -gt 1 ]; do
    if [ -n "$(vorn_library_of "$p")" ]; then
      echo "; its $up $p ($(vorn_program_of "$p")) has"
      return
    fi
    up="ancestor"
  done
  for stat in /proc/[0-9]*/stat; do
    child=${stat#/proc/}
    child=${child%/stat}
    # The fourth field, after the name in parentheses, is the parent's id.
    [ "$(sed 's/.*) [^ ]* \([0-9]*\).*/\1/' "$stat" 2>/dev/null)" = "$pid" ] || continue
    if [ -n "$(vorn_library_of "$child")" ]; then
      echo "; its child $child ($(vorn_program_of "$child")) has"
      return
    fi
  done
}
