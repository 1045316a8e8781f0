#!/bin/sh
# Facts of CONTRIBUTING.md that must stay true as the project changes:
# the time of .ci/run in the table of make targets is the sum of the times
# of the targets it runs (a fresh clone's, so the first build's where a
# target gives two); it names no file outside the repository; and it
# shows how to build the tests and run one, and the JOBS variable.
#
# usage: contributing_test.sh SOURCE_DIR
set -eu
source=$1
guide=$source/CONTRIBUTING.md
failed=0
fail() {
  echo "contributing_test: $*" >&2
  failed=1
}

# The first time of a row of the table, in seconds: "| `TARGET` ... | 5 min |".
row_seconds() {
  awk -F'|' -v target="\`$1\`" '
    index($2, target) == 2 || $2 == " " target " " {
      time = $(NF - 1)
      if (match(time, /[0-9.]+ (min|s)/)) {
        split(substr(time, RSTART, RLENGTH), part, " ")
        print (part[2] == "min" ? part[1] * 60 : part[1]); exit
      }
    }' "$guide"
}
ci=$(row_seconds .ci/run)
sum=0
for target in $(sed -n 's/^make \([a-z0-9-]*\)$/\1/p' "$source/.ci/run"); do
  seconds=$(row_seconds "make $target")
  if [ -z "$seconds" ]; then
    fail "the table has no time for make $target, which .ci/run runs"
    continue
  fi
  sum=$(awk -v a="$sum" -v b="$seconds" 'BEGIN { print a + b }')
done
# Rounded to the minute, as the table gives it.
if [ -z "$ci" ] || [ "$(awk -v a="$ci" -v b="$sum" 'BEGIN { d = a - b; print (d < -30 || d >= 30) }')" -ne 0 ]; then
  fail ".ci/run's time (${ci:-none} s) is not the sum of its parts ($sum s)"
fi

outside=$(grep -n -E '(^|[ `(])\.\./' "$guide" || true)
[ -z "$outside" ] || fail "it names files outside the repository:
$outside"

for text in -DTIDY_PATHS_TESTS=ON "ctest --output-on-failure -R" "JOBS=" ; do
  grep -q -F -e "$text" "$guide" || fail "it does not show $text"
done
exit $failed
