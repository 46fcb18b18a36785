#!/bin/bash
# The compiler launcher of the coverage build (scripts/coverage.sh): compiles as the
# normal build does, then instruments for gcov without optimisation, so that every line
# and branch of the source stands for itself. The options come last and so win over the
# targets' own -O2.
exec "$@" -O0 --coverage
