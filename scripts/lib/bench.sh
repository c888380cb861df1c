# Helpers the bench scripts (scripts/bench-*.sh) share. Sourced by each after
# `set -euo pipefail`, from the repository root.

# Exits with HINT unless the SDK and every PROGRAM are built.
require_build() {  # HINT PROGRAM...
  local hint=$1 program
  shift
  for program in "$@"; do
    if [[ ! -x $program || ! -d build/sdk ]]; then
      echo "no build of $program: $hint" >&2
      exit 1
    fi
  done
}

# Sets $work to a scratch directory removed on exit, holding the device
# model's configuration image as $work/model.cfg.
make_work_dir() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  build/bin/vyx-config-image samples/k7m0-model.cfg.txt "$work/model.cfg"
}

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# "median M ms   mean N ms" of the microsecond counts on standard input.
stats() { sort -n | awk '{ v[NR] = $1; s += $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                                                   printf "median %8.1f ms   mean %8.1f ms", m / 1000, s / NR / 1000 }'; }

# For the vyx-diag benchmarks on the device model: exits unless vyx-diag and
# every further PROGRAM are built, makes $work, and runs every vyx-diag of
# the script on a faultless model with its kernel cache in $work.
use_model_diag() {  # PROGRAM...
  require_build "run ./scripts/setup-and-run.sh and build vyx-diag first" build/bin/vyx-diag "$@"
  make_work_dir
  export VYX_DEVICE=sim VYX_KERNEL_CACHE="$work/cache"
  unset VYX_LOG VYX_SIM_FAULTS
}
