#!/bin/bash
# Runs one Windows program under the project's Wine prefix (CTest's cross-compiling emulator).
source "$(dirname "$0")/wine-env.sh"
case " $* " in
  *" --gtest_list_tests "*) ;;
  *) exec "$WINE" "$@" ;;
esac
# Test discovery only lists a program's tests. Wine's Linux loader has been seen to assert
# as such a process ended, after the whole listing ("Inconsistency detected by ld.so",
# status 127), which fails every test of the run: a listing that ends so is asked for once
# more. What a test itself does runs only once, above.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2; do
  "$WINE" "$@" >"$out" 2>"$err"
  status=$?
  [ "$status" = 127 ] && grep -q "Inconsistency detected by ld.so" "$err" && [ "$attempt" = 1 ] || break
done
cat "$out"
cat "$err" >&2
exit "$status"
