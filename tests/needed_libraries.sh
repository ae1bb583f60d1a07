#!/bin/sh
# Reads the shared libraries the built facetor needs, as the loader will
# load them, and fails on any but the C library's: on an ELF host, the
# NEEDED entries that readelf lists, of which only libc.so.* and the dynamic
# loader (ld*.so.*) may be there; for Windows, the DLLs that objdump lists
# in facetor.exe's import tables, of which only Windows' own and its C
# runtime may be there, as the zip's README.txt promises ("it needs nothing
# but Windows itself").
# A build with the sanitizers (the word "sanitizers" after PROGRAM) may also
# need their runtimes, which they link into every program.
#   needed_libraries.sh elf READELF PROGRAM [sanitizers]
#   needed_libraries.sh pe OBJDUMP PROGRAM
set -u
format=$1 tool=$2 program=$3 sanitizers=${4:-}
# The tools' words are read, in English whatever the user's locale.
LC_ALL=C
export LC_ALL

case $format in
  elf) package=binutils ;;
  pe) package=binutils-mingw-w64-x86-64 ;;
  *) echo "unknown format $format"; exit 1 ;;
esac
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "SKIPPED: $tool is not installed (Debian package $package)"
  exit 77
fi
[ -f "$program" ] || { echo "no $program"; exit 1; }

if [ "$format" = elf ]; then
  said=$("$tool" -d "$program") || { echo "$tool -d $program failed"; exit 1; }
  entries=$(printf '%s\n' "$said" | grep -c '(NEEDED)')
  libraries=$(printf '%s\n' "$said" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
else
  said=$("$tool" -p "$program") || { echo "$tool -p $program failed"; exit 1; }
  entries=$(printf '%s\n' "$said" | grep -c 'DLL Name: ')
  libraries=$(printf '%s\n' "$said" | sed -n 's/^[[:space:]]*DLL Name: //p')
  # Every Windows program imports from kernel32.dll: no name read means
  # the import tables were not read.
  [ "$entries" -gt 0 ] || { echo "$tool -p $program lists no DLL"; exit 1; }
fi
read=$(printf '%s\n' "$libraries" | grep -c .)
[ "$read" = "$entries" ] ||
  { echo "$entries libraries listed, $read names read:"; printf '%s\n' "$said"; exit 1; }

others=
for library in $libraries; do
  if [ "$format" = elf ]; then
    case $library in
      libc.so | libc.so.[0-9]* | ld.so.[0-9]* | ld-*.so.[0-9]* | ld64.so.[0-9]*) continue ;;
      libasan.so.[0-9]* | libubsan.so.[0-9]* | liblsan.so.[0-9]* | libtsan.so.[0-9]*)
        [ "$sanitizers" = sanitizers ] && continue ;;
    esac
  else
    case $(printf '%s' "$library" | tr '[:upper:]' '[:lower:]') in
      kernel32.dll | advapi32.dll | shell32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll) continue ;;
    esac
  fi
  others="$others $library"
done
if [ -n "$others" ]; then
  echo "$program needs a shared library beyond the C library's:$others"
  echo "all it needs:" $libraries
  exit 1
fi
echo "$program needs:" ${libraries:-"no shared library"}
