#!/usr/bin/env bash
# Builds the fuzz preset (afl-g++) and runs each fuzz target with AFL++ for a bounded time,
# one after the other. Usage: scripts/fuzz.sh [seconds-per-target] [target ...]
# Prints one "fuzz-result:" line per target (executions, corpus paths, crashes, hangs) and
# the inputs of every crash; exits non-zero when any target crashed or could not run.
# A crashing input goes into tests/fuzz/regressions/<target>/ together with its fix.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_bridge_call fuzz_strip_ansi fuzz_output_split fuzz_metrics
  fuzz_sftp_reply fuzz_chat_stream fuzz_mcp_request fuzz_update_manifest fuzz_shell_rating
  fuzz_socks_request fuzz_known_hosts fuzz_ssh_config)

if ! command -v afl-fuzz >/dev/null || ! command -v afl-g++ >/dev/null; then
  echo "fuzz: afl-fuzz/afl-g++ not found (Debian package afl++, installed by scripts/setup.sh)" >&2
  exit 2
fi

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 AFL_QUIET=1
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${VELMORA_JOBS:-$(nproc)}" --target "${targets[@]}"

# afl-fuzz on a shared machine: no CPU binding or frequency checks, no screen UI, and the
# core-dump handler of the system left as it is.
export AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 \
  AFL_NO_AFFINITY=1 AFL_SKIP_CRASHES=1
runs=build/fuzz/runs
crashed=0
for t in "${targets[@]}"; do
  bin=build/fuzz/tests/fuzz/$t
  out=$runs/$t
  rm -rf "$out" "$runs/$t.in"
  mkdir -p "$runs/$t.in"
  # Seeds and earlier failures together form the starting corpus.
  find "tests/fuzz/seeds/$t" "tests/fuzz/regressions/$t" -maxdepth 1 -type f \
    ! -name '.*' ! -name 'README*' -exec cp {} "$runs/$t.in/" \;
  dict=()
  [ -f "tests/fuzz/dicts/$t.dict" ] && dict=(-x "tests/fuzz/dicts/$t.dict")
  echo "== fuzz $t for ${seconds}s"
  rc=0
  afl-fuzz -i "$runs/$t.in" -o "$out" -V "$seconds" "${dict[@]}" -- "$bin" \
    >"$runs/$t.log" 2>&1 || rc=$?
  stats=$out/default/fuzzer_stats
  if [ $rc -ne 0 ] || [ ! -f "$stats" ]; then
    echo "fuzz-result: $t failed-to-run (afl-fuzz exit $rc)"
    tail -n 20 "$runs/$t.log" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g'
    crashed=$((crashed + 1))
    continue
  fi
  field() { sed -nE "s/^$1 +: (.*)$/\1/p" "$stats"; }
  crashes=$(find "$out/default/crashes" -type f -name 'id:*' 2>/dev/null | wc -l)
  hangs=$(find "$out/default/hangs" -type f -name 'id:*' 2>/dev/null | wc -l)
  verdict=clean
  [ "$crashes" -eq 0 ] || verdict=crashed
  echo "fuzz-result: $t $verdict execs=$(field execs_done) execs_per_sec=$(field execs_per_sec)" \
    "paths=$(field corpus_count) crashes=$crashes hangs=$hangs stability=$(field stability)"
  if [ "$crashes" -gt 0 ]; then
    crashed=$((crashed + 1))
    for f in "$out"/default/crashes/id:*; do
      echo "-- crashing input $f ($(wc -c <"$f") bytes):"
      od -A d -c "$f" | head -n 20
      "$bin" "$f" 2>&1 | tail -n 5 || true
    done
  fi
done
[ "$crashed" -eq 0 ]
