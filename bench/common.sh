# Sourced by the benchmark scripts: Windows paths of Linux files, fields of the timer's
# report, and the statistics of the tables.
windows_path() { local p=${1//\//\\}; echo "Z:$p"; }
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) {print $(i + 1); exit}}'; }
stats() {  # numbers on stdin -> "median min max"
  sort -g | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR]}'
}
fmt() { awk '{printf "%.0f (%.0f–%.0f)", $1, $2, $3}'; }
