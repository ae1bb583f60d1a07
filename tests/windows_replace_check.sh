#!/bin/sh
# Replacing a file on Windows, stopped half way. Wine's server makes the
# renames by which a file takes another's place; strace makes them fail from
# a given one on, and each time the name still ends holding the old file or
# the whole new one, a file left beside it is named on standard error, and
# the exit status says which. Then the name taken by another file while the
# run writes, which fails the run, and a file another program holds, which
# is written as a plain open writes it.
#   windows_replace_check.sh FACETOR.EXE NATIVE_FACETOR FILE_ATTRIBUTES.EXE WORK
set -u
exe=$1 native=$2 attributes=$3 work=$4
for tool in strace wine wineserver; do
  if ! command -v $tool >/dev/null; then
    echo "SKIPPED: replacing stopped half way was not checked: $tool is not installed (Debian package $tool)"
    exit 77
  fi
done
rm -rf "$work" && mkdir -p "$work" || exit 1
# A Wine of its own, whose server this script starts and stops.
export WINEPREFIX="$work/wine" WINEDEBUG=-all LC_ALL=C.UTF-8
trap 'wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
wine "$attributes" "$work/nothing" >/dev/null 2>&1
wineserver -w
"$native" "$work/new.dxf" 2 >/dev/null || exit 1
printf 'the file before the run\n' >"$work/old.dxf"
failed=0
expect() {
  if [ "$2" = "$3" ]; then echo "ok: $what: $1"; else echo "FAILED: $what: $1: $2, not $3"; failed=1; fi
}

# Each case: what it is | the renames that fail, in strace's terms | how many
# are tried and fail | the exit status | what the name holds after the run |
# what is left beside it.
while IFS='|' read -r what when failing status holds aside; do
  dir="$work/run"
  rm -rf "$dir" && mkdir "$dir" || exit 1
  cp "$work/old.dxf" "$dir/out.dxf"
  # The server, under strace, is running before any program starts.
  log="$work/strace.log"
  rm -f "$log"
  strace -f --seccomp-bpf -o "$log" -e trace=listen,rename -e inject=rename:error=EACCES:when="$when" \
    wineserver -f -p >/dev/null 2>&1 &
  for i in $(seq 100); do grep -q 'listen(' "$log" 2>/dev/null && break; sleep 0.1; done
  wine "$attributes" "$dir/out.dxf" 6
  wine "$exe" "$dir/out.dxf" 2 >"$work/out.txt" 2>"$work/err.txt"
  got=$?
  attrs=none
  [ -e "$dir/out.dxf" ] && attrs=$(wine "$attributes" "$dir/out.dxf" | tr -d '\r')
  wineserver -k
  wait
  # The server's own renames, of its registry when it stops, are not counted.
  expect "renames that failed" "$(grep INJECTED "$log" | grep -c "$dir/")" "$failing"
  expect "exit status" "$got" "$status"
  if [ "$status" = 0 ]; then
    expect "standard error" "$(cat "$work/err.txt")" ""
  else
    expect "the console says so" "$(grep -c 'Cannot write output file\.' "$work/out.txt")" 1
  fi
  case $holds in
    old) expect "the name holds the old file" "$(cmp "$work/old.dxf" "$dir/out.dxf" 2>&1)" "" ;;
    new) expect "the name holds the whole new file" "$(cmp "$work/new.dxf" "$dir/out.dxf" 2>&1)" "" ;;
    nothing) expect "the name holds nothing" "$(ls -A "$dir" | grep -c '^out\.dxf$')" 0 ;;
  esac
  [ "$holds" = nothing ] || expect "it keeps its attributes, hidden and system" "$attrs" 26
  left=$(ls -A "$dir" | grep -v '^out\.dxf$')
  case $aside in
    "") expect "nothing beside it" "$left" "" ;;
    old)
      expect "the old file beside it, as .out.dxf~XXXXXX" "$(echo "$left" | grep -c '^\.out\.dxf~[0-9a-z]\{6\}$')" 1
      expect "which holds the old file" "$(cmp "$work/old.dxf" "$dir/$left" 2>&1)" ""
      expect "and is named on standard error" \
        "$(grep -c "^facetor: $dir/$left: left behind: the old file" "$work/err.txt")" 1 ;;
  esac
done <<'CASES'
the old file cannot be moved aside|1|1|1|old|
the new file cannot take the name: the old one goes back|2|1|1|old|
nor can the old one go back: the new one takes the name|2..3|2|0|new|
nor can the new one: the old file stays aside|2..4|3|1|nothing|old
CASES

# Another file takes the name while facetor writes. facetor's own process
# is stopped where it gives the new file the old one's attributes, none
# (which Wine keeps as an extended attribute of the file, and removes),
# after the file is decided on and the hidden file made, and the swap is
# made then. Just before the new file takes the name, one look that it
# still holds the old file: it does not, so the run fails, and what is there
# is left as it is: another file, with its attributes, a link, with the
# file it leads to, or nothing. A facetor killed then leaves no hidden file:
# Windows deletes it as the process's handles close.
#
# Each case: what takes the name meanwhile (a file of the attributes hidden
# and system, a link to another file, nothing) | the exit status | what the
# name holds after the run (the file that took it, the link, nothing, the
# old file, put back by the test) | its attributes.
wineserver -p </dev/null >/dev/null 2>&1
wine "$attributes" "$work/nothing" >/dev/null 2>&1
while IFS='|' read -r meanwhile status holds attributes_after; do
  what="the name taken meanwhile by $meanwhile"
  dir="$work/run"
  rm -rf "$dir" && mkdir "$dir" || exit 1
  cp "$work/old.dxf" "$dir/out.dxf"
  # What takes the name is made beforehand: no Windows program starts
  # while facetor is stopped, which Wine would wait for.
  printf 'a file that took the name\n' >"$work/newcomer.dxf"
  cp "$work/newcomer.dxf" "$work/newcomer-copy.dxf"
  wine "$attributes" "$work/newcomer.dxf" 6
  log="$work/stop.log"
  rm -f "$log"
  strace -f -o "$log" -e trace=fremovexattr -e inject=fremovexattr:signal=SIGSTOP:when=1 \
    wine "$exe" "$dir/out.dxf" 2 >"$work/out.txt" 2>"$work/err.txt" &
  run=$!
  stopped=
  for i in $(seq 600); do
    stopped=$(sed -n 's/^\([0-9]*\) *--- stopped by SIGSTOP.*/\1/p' "$log" 2>/dev/null | head -n 1)
    [ -n "$stopped" ] && break
    sleep 0.1
  done
  expect "facetor stopped with its hidden file made" "$(ls -A "$dir" | grep -c '^\.out\.dxf\.')" 1
  rm -f "$dir/out.dxf"
  case $meanwhile in
    "a file") mv "$work/newcomer.dxf" "$dir/out.dxf" ;;
    "a link")
      printf 'the file the link leads to\n' >"$dir/elsewhere.dxf"
      cp "$dir/elsewhere.dxf" "$work/elsewhere.dxf"
      ln -s elsewhere.dxf "$dir/out.dxf" ;;
  esac
  if [ "$meanwhile" = "nothing, facetor killed" ]; then
    [ -n "$stopped" ] && kill -KILL "$stopped"
    cp "$work/old.dxf" "$dir/out.dxf"
  elif [ -n "$stopped" ]; then
    kill -CONT "$stopped"
  fi
  wait $run
  got=$?
  expect "exit status ($(cat "$work/err.txt"))" "$got" "$status"
  left=$(ls -A "$dir" | grep -v '^out\.dxf$')
  [ "$status" = 1 ] && expect "the console says so" "$(grep -c 'Cannot write output file\.' "$work/out.txt")" 1
  case $holds in
    old) expect "the name holds the old file" "$(cmp "$work/old.dxf" "$dir/out.dxf" 2>&1)" "" ;;
    newcomer)
      expect "the name holds the file that took it" "$(cmp "$work/newcomer-copy.dxf" "$dir/out.dxf" 2>&1)" ""
      expect "its attributes" "$(wine "$attributes" "$dir/out.dxf" | tr -d '\r')" "$attributes_after" ;;
    nothing) expect "the name holds nothing" "$(ls -A "$dir" | grep -c '^out\.dxf$')" 0 ;;
    link)
      expect "the name holds the link" "$(readlink "$dir/out.dxf")" elsewhere.dxf
      expect "the file it leads to is as it was" "$(cmp "$work/elsewhere.dxf" "$dir/elsewhere.dxf" 2>&1)" ""
      left=$(echo "$left" | grep -v '^elsewhere\.dxf$') ;;
  esac
  expect "nothing beside it" "$left" ""
done <<'CASES'
a file|1|newcomer|26
a link|1|link|
nothing|1|nothing|
nothing, facetor killed|137|old|
CASES

# A file another program holds open is written as a plain open writes it.
# Letting others only read it, it is refused: nothing is written, beside it
# or in it. Letting others write it but not remove it, it cannot be moved
# aside for a new file, and is written in place. The holder says "held" once
# it has the file, and lets it go when its standard input, a FIFO this
# script holds open, ends.
#
# Each case: how the holder shares the file | what it lets others do | the
# exit status | the console's words | what the name holds after the run.
while IFS='|' read -r hold lets status words holds; do
  what="a file another program holds, letting others $lets"
  dir="$work/run"
  rm -rf "$dir" "$work/hold" && mkdir "$dir" && mkfifo "$work/hold" || exit 1
  cp "$work/old.dxf" "$dir/out.dxf"
  wine "$attributes" "$dir/out.dxf" $hold <"$work/hold" >"$work/held.txt" &
  holder=$!
  exec 3>"$work/hold"
  for i in $(seq 100); do grep -q held "$work/held.txt" 2>/dev/null && break; sleep 0.1; done
  wine "$exe" "$dir/out.dxf" 2 >"$work/out.txt" 2>"$work/err.txt" </dev/null
  got=$?
  exec 3>&-
  wait $holder
  expect "the holder held it" "$(tr -d '\r' <"$work/held.txt")" held
  expect "exit status" "$got" "$status"
  expect "the console says \"$words\"" "$(grep -c "$words" "$work/out.txt")" 1
  if [ "$status" = 1 ]; then
    expect "standard error gives the plain open's reason" "$(tr -d '\r' <"$work/err.txt")" \
      "facetor: $dir/out.dxf: Permission denied"
  fi
  expect "the name holds the $holds file" "$(cmp "$work/$holds.dxf" "$dir/out.dxf" 2>&1)" ""
  expect "nothing beside it" "$(ls -A "$dir" | grep -v '^out\.dxf$')" ""
done <<'CASES'
hold|only read it|1|Cannot open output file\.|old
hold-writable|read and write it|0|Number of Pyramids: 21|new
CASES
exit $failed
