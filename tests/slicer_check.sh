#!/bin/sh
# facetor's STL and 3MF as the tools of 3D printing read them.
#
#   slicer_check.sh admesh|prusa-slicer FACETOR WORK
#
# admesh: the level-4 STL needs no fix of any kind, has its 1,024 facets in
# 256 parts, the base pyramid's box in millimetres (X -43.3 to 43.3, Y -25
# to 50, Z 0 to 75) and, asked for 120 mm, 120 mm along X.
# prusa-slicer: the 3MF of a model asked for 120 mm is 120 mm wide; sliced,
# the exact model has layers with nothing in them (its pyramids touch only
# at their corners), and the model grown by 1 mm has none, every layer up to
# its apex. Exits 77 (skipped) when the tool is missing.
set -u
tool=$1 facetor=$2 work=$3
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "SKIPPED: $tool is not installed (Debian package $tool)"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
failed=0
fail() { echo "$*"; failed=1; }
# The number after "NAME :" or "NAME =" in a report.
field() { sed -n "s/^$2 *[:=] *\([-0-9.]*\).*/\1/p" "$1" | head -n 1; }
# Whether a and b differ by at most tolerance.
near() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { d = a - b; exit !(a != "" && d <= t && -d <= t) }'; }

case $tool in
admesh)
  "$facetor" model.stl 4 >/dev/null || fail "facetor model.stl 4 failed"
  admesh model.stl >report.txt 2>&1 || fail "admesh failed: $(cat report.txt)"
  for fix in "Degenerate facets" "Edges fixed" "Facets removed" "Facets added" "Facets reversed" \
             "Backwards edges" "Normals fixed"; do
    [ "$(field report.txt "$fix")" = 0 ] || fail "admesh: $fix: $(field report.txt "$fix"), not 0"
  done
  [ "$(field report.txt "Number of facets")" = 1024 ] || fail "admesh: $(field report.txt "Number of facets") facets"
  [ "$(field report.txt "Number of parts")" = 256 ] || fail "admesh: $(field report.txt "Number of parts") parts"
  volume=$(sed -n 's/.*Volume *: *\([-0-9.]*\).*/\1/p' report.txt)
  awk -v v="$volume" 'BEGIN { exit !(v > 0) }' || fail "admesh: volume $volume: the faces turn inward"
  for bound in "Min X -43.3" "Max X 43.3" "Min Y -25" "Max Y 50" "Min Z 0" "Max Z 75"; do
    set -- $bound
    got=$(sed -n "s/.*$1 $2 = *\([-0-9.]*\).*/\1/p" report.txt)
    near "$got" "$3" 0.00001 || fail "admesh: $1 $2 is $got, not $3"
  done
  "$facetor" --size=120 sized.stl 3 >/dev/null || fail "facetor --size=120 sized.stl 3 failed"
  admesh sized.stl >sized.txt 2>&1
  low=$(sed -n 's/.*Min X = *\([-0-9.]*\).*/\1/p' sized.txt)
  high=$(sed -n 's/.*Max X = *\([-0-9.]*\).*/\1/p' sized.txt)
  near "$(awk -v a="$high" -v b="$low" 'BEGIN { print a - b }')" 120 0.001 || fail "admesh: sized model from X $low to $high"
  ;;
prusa-slicer)
  "$facetor" --size=120 sized.3mf 3 >/dev/null || fail "facetor --size=120 sized.3mf 3 failed"
  prusa-slicer --info sized.3mf >info.txt 2>&1 || fail "prusa-slicer --info failed: $(tail -n 5 info.txt)"
  near "$(field info.txt size_x)" 120 0.001 || fail "prusa-slicer: size_x $(field info.txt size_x), not 120"
  near "$(field info.txt size_z)" 103.926 0.001 || fail "prusa-slicer: size_z $(field info.txt size_z), not 103.926"
  [ "$(field info.txt number_of_facets)" = 256 ] || fail "prusa-slicer: $(field info.txt number_of_facets) facets"
  for model in exact grown; do
    options=--size=120
    [ $model = exact ] || options="--size=120 --overlap=1"
    "$facetor" $options $model.3mf 4 >/dev/null || fail "facetor $options $model.3mf 4 failed"
    prusa-slicer --export-gcode $model.3mf -o $model.gcode >$model.txt 2>&1 ||
      fail "prusa-slicer could not slice the $model model: $(tail -n 5 $model.txt)"
    top=$(sed -n 's/^;Z:\([0-9.]*\)$/\1/p' $model.gcode 2>/dev/null | tail -n 1)
    awk -v z="$top" 'BEGIN { exit !(z > 103) }' || fail "prusa-slicer: the $model model's G-code ends at Z $top"
  done
  grep -q "Empty layer between" exact.txt || fail "prusa-slicer found no empty layer in the exact model: $(cat exact.txt)"
  if grep "Empty layer" grown.txt; then
    fail "prusa-slicer found empty layers in the model grown by 1 mm"
  fi
  ;;
esac
[ $failed = 0 ] && echo "$tool: ok"
exit $failed
