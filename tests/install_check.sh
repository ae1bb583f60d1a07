#!/bin/sh
# Installs the build into a scratch prefix and checks what lands there: the
# program, which runs and tells its version; the manual page, compressed or
# not, which carries the same version and which groff renders without a
# single warning; and the licence.
#   install_check.sh CMAKE BUILD_DIR CONFIG BINDIR MANDIR DOCDIR VERSION
set -u
cmake=$1 build=$2 config=$3 bindir=$4 mandir=$5 docdir=$6 version=$7
prefix=$(mktemp -d) || exit 1
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --config "$config" --prefix "$prefix" >/dev/null || exit 1
program=$prefix/$bindir/facetor
manual=$prefix/$mandir/man1/facetor.1
[ -f "$manual" ] || manual=$manual.gz
[ -x "$program" ] || { echo "no $program"; exit 1; }
[ -f "$manual" ] || { echo "no $manual"; exit 1; }
[ -f "$prefix/$docdir/LICENSE" ] || { echo "no $prefix/$docdir/LICENSE"; exit 1; }
"$program" --help | grep -q 'Usage: FACETOR' || { echo "installed facetor does not run"; exit 1; }
[ "$("$program" --version)" = "facetor $version" ] || { echo "installed facetor is not version $version"; exit 1; }
gzip -dcf "$manual" | grep -q "^\.TH FACETOR 1 .* \"facetor $version\"" || { echo "the manual page is not of version $version"; exit 1; }

if ! command -v groff >/dev/null; then
  echo "SKIPPED: the manual page was not rendered: groff is not installed (Debian package groff-base)"
  exit 77
fi
warnings=$(gzip -dcf "$manual" | groff -ww -man -z 2>&1)
if [ -n "$warnings" ]; then
  echo "groff warns about the manual page:"
  echo "$warnings"
  exit 1
fi
echo "installed $program and $manual; the manual renders cleanly"
