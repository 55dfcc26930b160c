#!/bin/sh
# Runs every fuzz harness in turn, SECONDS each (one at a time):
#   fuzz/run-all.sh SECONDS [TARGET...]
# Configures build/fuzz with clang and RASTRUM_FUZZ=ON when it is not there
# yet (FUZZ_BUILD names another folder), builds it, makes the seed corpora,
# and keeps what each run learns in <build>/fuzz/corpus/<target>/ for the
# next run. A finding (crash, broken invariant, leak, input slower than 10 s,
# one allocation above 512 MiB, memory above 2 GiB) is saved under
# <build>/fuzz/artifacts/<target>/, its report is shown, and the script ends
# with status 1 once every target ran.
# To keep a finding: fix it, then copy the artifact into
# fuzz/reproducers/<target>/ so that the replay test runs it from then on.
set -eu
[ $# -ge 1 ] || { echo "usage: fuzz/run-all.sh SECONDS [TARGET...]" >&2; exit 2; }
seconds=$1
shift
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD:-build/fuzz}
jobs=$(nproc 2>/dev/null || echo 2)

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRASTRUM_FUZZ=ON -DRASTRUM_BUILD_TESTS=OFF
fi
cmake --build "$build" -j "$jobs"
cmake --build "$build" --target fuzz_seeds

dir=$build/fuzz
if [ $# -eq 0 ]; then
  set -- $(cd "$dir" && ls -- *_fuzzer | sed 's/_fuzzer$//')
fi

failed=""
for target in "$@"; do
  fuzzer=$dir/${target}_fuzzer
  [ -x "$fuzzer" ] || { echo "run-all.sh: no harness $fuzzer" >&2; exit 2; }
  mkdir -p "$dir/corpus/$target" "$dir/artifacts/$target" "$dir/logs"
  log=$dir/logs/$target.log
  flags=""
  [ -f "fuzz/dict/$target.dict" ] && flags="-dict=fuzz/dict/$target.dict"
  # Every sphere line of a model adds 480 triangles, each with its latitude
  # band to compute: inputs are kept short so that a run stays fast.
  [ "$target" = eqdepth_model ] && flags="$flags -max_len=1024"
  echo "run-all.sh: $target for $seconds s"
  # stdout and stderr of the harness are closed: the readers' and programs'
  # messages would drown libFuzzer's report, which goes to the log.
  if "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1 \
       -close_fd_mask=3 -artifact_prefix="$dir/artifacts/$target/" $flags \
       "$dir/corpus/$target" "$dir/seeds/$target" > "$log" 2>&1; then
    status=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "  $status; average $rate exec/s; no finding"
  else
    echo "  FINDING: the report follows (whole log: $log)"
    grep -v '^#[0-9]' "$log" | tail -n 60 | sed 's/^/  | /'
    failed="$failed $target"
  fi
done

if [ -n "$failed" ]; then
  echo "run-all.sh: findings in:$failed (inputs under $dir/artifacts/)" >&2
  exit 1
fi
echo "run-all.sh: no findings"
