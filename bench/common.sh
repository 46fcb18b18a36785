# Sourced by the benchmark scripts: Windows paths of Linux files, fields of the timer's
# report, and the statistics of the tables.
windows_path() { local p=${1//\//\\}; echo "Z:$p"; }
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) {print $(i + 1); exit}}'; }
stats() {  # numbers on stdin -> "median min max"
  sort -g | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR]}'
}
fmt() { awk '{printf "%.0f (%.0f–%.0f)", $1, $2, $3}'; }

# A scratch directory below the clone's bench cache (never /tmp), for the Windows programs
# to run in: scratch_directory NAME prints its path; remove_scratch PATH removes it when it
# is one that scratch_directory made.
SCRATCH_PARENT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/cache
scratch_directory() {
  mkdir -p "$SCRATCH_PARENT"
  mktemp -d "$SCRATCH_PARENT/scratch-$1.XXXXXX"
}
remove_scratch() {
  case "$1" in "$SCRATCH_PARENT"/scratch-*.*) rm -rf -- "$1" ;; esac
}
