#!/bin/sh
# Run by ctest after the tests (CTestCustom.cmake): says why each skipped
# test was skipped, from what the test itself printed, which ctest keeps in
# its log but shows only for a failure. GoogleTest's skips print the place,
# "Skipped", the reason and "[  SKIPPED ]"; the other tests print
# "SKIPPED: reason". Says nothing where no test was skipped, and always
# exits 0: a summary never turns a run into a failure.
#   skip_reasons.sh BUILD_DIR
# The log of the run that has just ended is still open under a .tmp name;
# after it, the last run's.
log=
for f in "$1"/Testing/Temporary/LastTest.log.tmp "$1"/Testing/Temporary/LastTest_*.log.tmp \
         "$1"/Testing/Temporary/LastTest.log; do
  if [ -f "$f" ]; then
    log=$f
    break
  fi
done
[ -n "$log" ] || exit 0
reasons=$(awk '
  function add(reason) {
    if (reason == "") reason = "no reason given"
    print "  " name ": " reason
  }
  /^[0-9]+\/[0-9]+ Testing: / { name = substr($0, index($0, ": ") + 2); inside = 0; next }
  /^SKIPPED: / { add(substr($0, 10)); next }
  /: Skipped$/ { inside = 1; text = ""; next }
  inside && /^\[  SKIPPED \]/ { add(text); inside = 0; next }
  inside { text = (text == "") ? $0 : text " " $0 }
' "$log" | sort)
if [ -n "$reasons" ]; then
  printf '\nWhy tests were skipped:\n%s\n' "$reasons"
fi
exit 0
