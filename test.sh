#!/bin/bash
# Does all set-up, builds, and runs every test: the packer's on the host, the launcher's
# under Wine (inside a virtual X display, for the splash screen).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
bash scripts/build.sh
exec bash scripts/run-tests.sh "$@"
