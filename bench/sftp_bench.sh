#!/usr/bin/env bash
# SFTP throughput of the application's transfer path (bench/sftp_bench.cpp) beside OpenSSH's own
# sftp (batch mode, key login) against the same sshd: on loopback, then over a veth pair between
# two network namespaces with tc netem delays of 20 and 50 ms round trip. Prints a table and
# the progress-event rate; asserts nothing.
#
#   bench/sftp_bench.sh [BUILD_DIR]        (default build/release)
#
# Environment: FILE_MIB (1024), FILES (2000), DELAYED_FILE_MIB (FILE_MIB), DELAYED_FILES (FILES),
# DELAYS ("20 50", round trips in ms; "" skips the delayed links).
# The delayed links need root (network namespaces, veth, netem). Where the kernel has no netem
# the same delays come from bench/delay_relay.py on loopback (the script says so); without
# namespaces either, likewise.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/release}
bin=$build/bench/sftp_bench
[ -x "$bin" ] || { echo "sftp_bench not built: cmake --build $build --target sftp_bench" >&2; exit 1; }
command -v sftp >/dev/null || { echo "OpenSSH sftp not found (openssh-client)" >&2; exit 1; }

FILE_MIB=${FILE_MIB:-1024}
FILES=${FILES:-2000}
DELAYED_FILE_MIB=${DELAYED_FILE_MIB:-$FILE_MIB}
DELAYED_FILES=${DELAYED_FILES:-$FILES}
DELAYS=${DELAYS-"20 50"}

work=$(mktemp -d /tmp/velmora-sftp-bench.XXXXXX)
chmod 755 "$work"
results=$work/results.tsv
: > "$results"
ns_srv="velm-sftp-s-$$"
ns_cli="velm-sftp-c-$$"
veth_cli="vsc$$"
veth_srv="vss$$"
ns_sshd_pid=""

cleanup() {
  set +e
  [ -n "$ns_sshd_pid" ] && kill "$ns_sshd_pid" 2>/dev/null && wait "$ns_sshd_pid" 2>/dev/null
  [ -n "${relay_pid:-}" ] && kill "$relay_pid" 2>/dev/null
  ip netns del "$ns_cli" 2>/dev/null
  ip netns del "$ns_srv" 2>/dev/null
  [ -d "$work/sshd" ] && "$repo/tests/fixtures/sshd/stop.sh" "$work/sshd" >/dev/null 2>&1
  [ -n "${rhome:-}" ] && rm -rf "$rhome/velmora-bench-$$" "$rhome/openssh-bench-$$"
  rm -rf "$work"
}
trap cleanup EXIT

export VELMORA_SSHD_ONLY=main
eval "$("$repo/tests/fixtures/sshd/start.sh" "$work/sshd")"
user=$VELMORA_SSHD_USER
key=$VELMORA_SSHD_KEY_ED25519
chmod 600 "$key"
rhome=$(getent passwd "$user" | cut -d: -f6)
data=$work/data
mkdir -p "$data"
chmod 755 "$data"

# OpenSSH's sftp: one batch, timed; prints a row like sftp_bench's.
openssh() {  # label case bytes host port batch-text [netns]
  local label=$1 what=$2 bytes=$3 host=$4 port=$5 batch=$6 ns=${7:-}
  local pre=()
  [ -n "$ns" ] && pre=(ip netns exec "$ns")
  local t0 t1
  t0=$(date +%s.%N)
  if printf '%s\n' "$batch" | "${pre[@]}" sftp -q -b - -i "$key" -P "$port" \
      -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
      -o LogLevel=ERROR "$user@$host" >/dev/null; then
    t1=$(date +%s.%N)
    [ "$bytes" = 0 ] && { awk -v a="$t0" -v z="$t1" 'BEGIN { printf "%.3f", z - a }'; return; }
    # Less the time to connect and log in (an empty batch), which the application's figures
    # do not contain either: its session is open before the copy starts.
    awk -v l="$label" -v w="$what" -v b="$bytes" -v a="$t0" -v z="$t1" -v c="${connect_s:-0}" \
      'BEGIN { s = z - a - c; if (s < 0.001) s = 0.001
               printf "openssh\t%s\t%s\t%.2f s\t%.1f MB/s\t-\n", l, w, s, b / 1e6 / s }'
  else
    printf 'openssh\t%s\t%s\tFAILED\n' "$label" "$what"
  fi
}

# One set of cases against host:port, from the given namespace (or none).
run_set() {  # label host port file-mib files [netns]
  local label=$1 host=$2 port=$3 mib=$4 nfiles=$5 ns=${6:-}
  local pre=()
  [ -n "$ns" ] && pre=(ip netns exec "$ns")
  local vdir="$rhome/velmora-bench-$$" odir="$rhome/openssh-bench-$$"
  local skip=()
  [ "$nfiles" -gt 0 ] || skip=(--skip-folder)
  rm -rf "$data/small"  # the folder is made for this set's file count
  "${pre[@]}" "$bin" --host "$host" --port "$port" --user "$user" --key "$key" --work "$data" \
    --remote "$vdir" --label "$label" --file-mib "$mib" --files "$nfiles" "${skip[@]}" | tee -a "$results"
  local big=$((mib * 1048576))
  connect_s=$(openssh "$label" connect 0 "$host" "$port" "pwd" "$ns")
  echo "(openssh connect and login: ${connect_s} s, taken off its figures)"
  openssh "$label" "upload file $mib MiB" "$big" "$host" "$port" \
    "-mkdir $odir
put $data/big.bin $odir/big.bin" "$ns" | tee -a "$results"
  openssh "$label" "download file $mib MiB" "$big" "$host" "$port" \
    "get $odir/big.bin $data/big.oback" "$ns" | tee -a "$results"
  rm -f "$data/big.oback"
  if [ "$nfiles" -gt 0 ]; then
    local fbytes
    fbytes=$(find "$data/small" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
    openssh "$label" "upload folder $nfiles files" "$fbytes" "$host" "$port" \
      "put -r $data/small $odir/small" "$ns" | tee -a "$results"
    rm -rf "$data/small.oback"
    openssh "$label" "download folder $nfiles files" "$fbytes" "$host" "$port" \
      "get -r $odir/small $data/small.oback" "$ns" | tee -a "$results"
    rm -rf "$data/small.oback"
  fi
  rm -rf "$vdir" "$odir"
}

echo "== loopback (127.0.0.1), file $FILE_MIB MiB, folder $FILES files"
run_set loopback 127.0.0.1 "$VELMORA_SSHD_PORT_MAIN" "$FILE_MIB" "$FILES"

setup_link() {
  ip netns add "$ns_srv" && ip netns add "$ns_cli" || return 1
  ip link add "$veth_cli" type veth peer name "$veth_srv" || return 1
  ip link set "$veth_cli" netns "$ns_cli"
  ip link set "$veth_srv" netns "$ns_srv"
  ip -n "$ns_cli" addr add 10.213.0.1/24 dev "$veth_cli"
  ip -n "$ns_srv" addr add 10.213.0.2/24 dev "$veth_srv"
  for ns in "$ns_cli" "$ns_srv"; do ip -n "$ns" link set lo up; done
  ip -n "$ns_cli" link set "$veth_cli" up
  ip -n "$ns_srv" link set "$veth_srv" up
  # The same server configuration, listening on the server namespace's address.
  sed -e "s/^ListenAddress .*/ListenAddress 10.213.0.2:22/" -e "s#^PidFile .*#PidFile $work/ns_sshd.pid#" \
    "$work/sshd/sshd_main.conf" > "$work/ns_sshd.conf"
  ip netns exec "$ns_srv" "$(command -v sshd || echo /usr/sbin/sshd)" -D -f "$work/ns_sshd.conf" \
    -E "$work/ns_sshd.log" </dev/null >/dev/null 2>&1 &
  ns_sshd_pid=$!
  for _ in $(seq 1 50); do
    ip netns exec "$ns_cli" bash -c 'exec 3<>/dev/tcp/10.213.0.2/22' 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

set_delay() {  # round trip in ms: half on each side; a queue long enough for the window
  local half_us=$(($1 * 500))
  for pair in "$ns_cli $veth_cli" "$ns_srv $veth_srv"; do
    set -- $pair
    tc -n "$1" qdisc replace dev "$2" root netem delay "${half_us}us" limit 100000
  done
}

relay_pid=""
if [ -n "$DELAYS" ]; then
  if [ "$(id -u)" -ne 0 ] || ! setup_link 2>"$work/netns.err"; then
    echo "== veth between namespaces not possible here ($(head -c 200 "$work/netns.err" 2>/dev/null))"
    use_netns=0
  elif ! set_delay 1 2>"$work/netem.err"; then
    echo "== tc netem is not available in this kernel ($(head -c 120 "$work/netem.err")):" \
      "the delayed links use bench/delay_relay.py on loopback instead"
    use_netns=0
  else
    use_netns=1
  fi
  for d in $DELAYS; do
    if [ "$use_netns" = 1 ]; then
      set_delay "$d"
      echo "== veth between namespaces, netem ${d} ms round trip, file $DELAYED_FILE_MIB MiB, folder $DELAYED_FILES files"
      run_set "rtt ${d}ms" 10.213.0.2 22 "$DELAYED_FILE_MIB" "$DELAYED_FILES" "$ns_cli"
    else
      rport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
      python3 "$repo/bench/delay_relay.py" "$rport" "$VELMORA_SSHD_PORT_MAIN" "$d" > "$work/relay.out" 2>&1 &
      relay_pid=$!
      for _ in $(seq 1 50); do grep -q ready "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
      echo "== loopback through a ${d} ms round-trip delay relay, file $DELAYED_FILE_MIB MiB, folder $DELAYED_FILES files"
      run_set "rtt ${d}ms" 127.0.0.1 "$rport" "$DELAYED_FILE_MIB" "$DELAYED_FILES"
      kill "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null || true
      relay_pid=""
    fi
  done
fi

echo
echo "== summary (MB/s; velmora / openssh; events per MiB of the velmora run)"
awk -F'\t' '
  { key = $2 "\t" $3; if ($1 == "velmora") { v[key] = $5; e[key] = $6 } else { o[key] = $5 }
    if (!(key in seen)) { seen[key] = 1; order[n++] = key } }
  END {
    printf "%-12s %-28s %14s %14s %7s %12s\n", "link", "case", "velmora", "openssh", "ratio", "events/MiB"
    for (i = 0; i < n; i++) {
      k = order[i]; split(k, p, "\t"); vv = v[k] + 0; oo = o[k] + 0
      r = (oo > 0 && vv > 0) ? sprintf("%.2fx", vv / oo) : "-"
      printf "%-12s %-28s %14s %14s %7s %12s\n", p[1], p[2], v[k], o[k], r, e[k]
    }
  }' "$results"
