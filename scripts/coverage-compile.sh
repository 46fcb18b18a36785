#!/bin/bash
# The compiler launcher of the coverage build (scripts/coverage.sh): compiles as the
# normal build does, then instruments for gcov with the least optimisation that keeps the
# build linking (-O0 keeps every unused namespace constant, and with it references to
# build-time text slots that test programs do not define), so that lines and branches of
# the source stand for themselves. The options come last and so win over the targets' -O2.
exec "$@" -Og --coverage
