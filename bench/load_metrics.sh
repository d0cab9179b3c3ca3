#!/usr/bin/env bash
# Load on /metrics: wrk with many connections against a running gantrel, resident memory before
# and after, whether thousands of idle open connections slow a scrape down, and hostile clients
# (bench/hostile_clients.py): connections that never read their answers, connections holding big
# unfinished request heads, slowloris connections, idle connections past a descriptor limit of
# 1 024, a bare-LF request line.
#
#   bench/load_metrics.sh GANTREL_BIN NODELIST [ENDPOINT]
#
#   GANTREL_BIN  the gantrel binary
#   NODELIST     a node list file for -config, or "bulk:N" for the test peer's N Bulk nodes
#                (ns=1;s=Bulk.0 .. Bulk.<N-1>, each as gauge bulk_<i>)
#   ENDPOINT     the opc.tcp endpoint to connect to; without it the test peer (tests/peer) is
#                started on 127.0.0.1 with as many Bulk nodes as NODELIST names (bulk:N), or
#                1000
#
# Environment: DURATION (seconds of wrk load, default 20), CONNECTIONS (default 64), THREADS
# (wrk threads, default 4), IDLE (idle connections for the second check, default 5000),
# SCRAPES (timed scrapes per measurement, default 30), HOSTILE (0 skips the hostile clients),
# UNREAD (connections and scrapes each for the unread case, default "200 12"; its answers pile
# up in gantrel only when they outgrow the socket buffers, as with bulk:10000), BIG_HEADS (connection counts for the big-head case, default "300 2000"), HEAD_BYTES (bytes of
# each unfinished head, default 1000000), SLOWLORIS (connections, default 200), SLOW_SECONDS
# (how long they are watched, default 45).
#
# Everything runs on loopback; gantrel and the peer are stopped at the end (SIGTERM, then
# SIGKILL). Some slowdown with idle connections is expected and reported: every scrape counts
# the open descriptors (process_open_fds), about a microsecond each. Exits 1 when the idle
# connections slow the median scrape by more than half and by more than listing the descriptors
# plus 5 ms, when gantrel does not hold all of them open, when wrk sees errors, or when a
# hostile-client case misses its bound (see bench/hostile_clients.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

die() {
  printf 'load_metrics: %s\n' "$*" >&2
  exit 1
}
say() { printf 'load_metrics: %s\n' "$*"; }

[ $# -ge 2 ] && [ $# -le 3 ] || die "usage: $0 GANTREL_BIN NODELIST [ENDPOINT]"
bin=$1
nodelist=$2
endpoint=${3:-}
duration=${DURATION:-20}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}
idle=${IDLE:-5000}
scrapes=${SCRAPES:-30}
[ -x "$bin" ] || die "no gantrel binary at $bin"

if ! command -v wrk >/dev/null 2>&1; then
  [ "$(id -u)" -eq 0 ] || die "wrk is missing: apt-get install wrk"
  say "installing wrk"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk >/dev/null ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk >/dev/null; }
fi

tmp=$(mktemp -d -t gantrel-load.XXXXXX)
peer_pid=
gantrel_pid=

# SIGTERM, then SIGKILL after 5 s; reaps the child.
stop() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$gantrel_pid"
  stop "$peer_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The node list.
bulk=1000
bulk_nodes=
case $nodelist in
  bulk:*)
    bulk=${nodelist#bulk:}
    bulk_nodes=$bulk
    [[ $bulk =~ ^[0-9]+$ ]] && [ "$bulk" -gt 0 ] || die "bad node count in $nodelist"
    config=$tmp/nodes.yaml
    for ((i = 0; i < bulk; i++)); do
      printf -- '- nodeName: ns=1;s=Bulk.%d\n  metricName: bulk_%d\n' "$i" "$i"
    done >"$config"
    ;;
  *)
    [ -r "$nodelist" ] || die "cannot read node list $nodelist"
    config=$nodelist
    ;;
esac

# The OPC UA server.
if [ -z "$endpoint" ]; then
  [ -d "$root/tests/peer/node_modules/node-opcua" ] ||
    die "the test peer's packages are missing (run scripts/install-deps test)"
  node "$root/tests/peer/server.js" --pki "$tmp/pki" --bulk "$bulk" >"$tmp/peer.out" \
    2>"$tmp/peer.err" &
  peer_pid=$!
  for i in $(seq 300); do
    grep -q '^ready ' "$tmp/peer.out" && break
    kill -0 "$peer_pid" 2>/dev/null || die "the test peer ended: $(tail -n 5 "$tmp/peer.err")"
    sleep 0.1
  done
  endpoint=$(sed -n 's/^ready .*"endpoint":"\([^"]*\)".*/\1/p' "$tmp/peer.out")
  [ -n "$endpoint" ] || die "the test peer did not get ready in 30 s"
  say "test peer with $bulk Bulk nodes at $endpoint"
fi

# gantrel on a free port with the descriptor limits set by the given ulimit arguments (none:
# the shell's); sets gantrel_pid, port and url and waits for its first answer.
start_gantrel() {
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  url=http://127.0.0.1:$port/metrics
  (
    [ $# -eq 0 ] || ulimit "$@"
    exec "$bin" -endpoint "$endpoint" -config "$config" -port "$port"
  ) 2>"$tmp/gantrel.err" &
  gantrel_pid=$!
  for i in $(seq 300); do
    kill -0 "$gantrel_pid" 2>/dev/null || die "gantrel ended: $(tail -n 5 "$tmp/gantrel.err")"
    curl -sf -o /dev/null "$url" && break
    sleep 0.1
  done
  curl -sf -o "$tmp/first.txt" "$url" || die "no answer on $url in 30 s"
  # With the test peer's Bulk nodes, every gauge holds its value before anything is measured.
  [ -n "$bulk_nodes" ] || return 0
  for i in $(seq 600); do
    [ "$(grep -c '^bulk_' "$tmp/first.txt")" -ge "$bulk_nodes" ] && return 0
    sleep 0.1
    curl -sf -o "$tmp/first.txt" "$url" || true
  done
  die "not every Bulk gauge has a value after 60 s"
}

# gantrel, with room for the idle connections.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -gt $((idle + 100)) ] || die "open file limit $(ulimit -n) too low for $idle"
start_gantrel

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$gantrel_pid/status"; }
open_fds() { find "/proc/$gantrel_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }

say "gantrel pid $gantrel_pid on $url: $(wc -c <"$tmp/first.txt") bytes per scrape," \
  "$(grep -vc '^#' "$tmp/first.txt") series"

# Median time of sequential scrapes, each on a new connection, while the given number of idle
# connections is held open; prints it with gantrel's descriptor count and resident KiB then.
measure() {
  python3 - "$port" "$scrapes" "$1" "$gantrel_pid" <<'EOF'
import os, resource, socket, statistics, sys, time, http.client
port, scrapes, idle, pid = (int(a) for a in sys.argv[1:])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def scrape_ms():
    times = []
    for _ in range(scrapes):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        t = time.perf_counter()
        c.request("GET", "/metrics")
        r = c.getresponse()
        r.read()
        times.append((time.perf_counter() - t) * 1000)
        c.close()
        if r.status != 200:
            sys.exit("scrape answered %d" % r.status)
    return statistics.median(times)

held = []
for _ in range(idle):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    held.append(s)
# The server has them all once its descriptor count says so (or after 30 s).
deadline = time.monotonic() + 30
fds = 0
while idle and time.monotonic() < deadline:
    fds = len(os.listdir("/proc/%d/fd" % pid))
    if fds >= idle:
        break
    time.sleep(0.1)
rss = [l.split()[1] for l in open("/proc/%d/status" % pid) if l.startswith("VmRSS:")][0]
# A scrape counts gantrel's open descriptors (process_open_fds): list them once to show that
# share of the scrape time.
listing = []
for _ in range(10):
    t = time.perf_counter()
    os.listdir("/proc/%d/fd" % pid)
    listing.append((time.perf_counter() - t) * 1000)
print("%.2f %d %s %.2f" % (scrape_ms(), fds, rss, statistics.median(listing)))
for s in held:
    s.close()
EOF
}

rss_before=$(rss_kib)
say "wrk: $connections connections, $threads threads, ${duration}s"
# Resident memory each second meanwhile.
(while sleep 1; do rss_kib; done) >"$tmp/rss.txt" 2>/dev/null &
sampler=$!
wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$url" | tee "$tmp/wrk.txt" |
  sed 's/^/  /'
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
rss_after=$(rss_kib)
say "resident memory: before ${rss_before} KiB, after ${rss_after} KiB" \
  "($(awk -v a="$rss_after" -v b="$rss_before" 'BEGIN {printf "%.2f", a / b}')x);" \
  "during the run (each second from the 5th on): $(awk 'NR >= 5 {if (!n++ || $1 < lo) lo = $1; if ($1 > hi) hi = $1} END {printf "%d to %d KiB", lo, hi}' "$tmp/rss.txt")"

read -r base_ms _ _ _ < <(measure 0)
say "median scrape, no other connections: $base_ms ms"
read -r idle_ms idle_fds idle_rss list_ms < <(measure "$idle")
say "median scrape with $idle idle connections open: $idle_ms ms" \
  "($(awk -v a="$idle_ms" -v b="$base_ms" 'BEGIN {printf "%.2f", a / b}')x);" \
  "gantrel held $idle_fds descriptors, resident ${idle_rss} KiB" \
  "(+$(((idle_rss - rss_after) * 1024 / idle)) bytes per connection)"
say "of which listing gantrel's $idle_fds descriptors (process_open_fds) takes $list_ms ms"
sleep 1
say "after closing them: $(open_fds) descriptors, resident $(rss_kib) KiB"

status=0
if grep -Eq 'Socket errors|Non-2xx' "$tmp/wrk.txt"; then
  say "FAIL: wrk saw errors"
  status=1
fi
if [ "$idle_fds" -lt "$idle" ]; then
  say "FAIL: gantrel held only $idle_fds of $idle connections"
  status=1
fi
if awk -v a="$idle_ms" -v b="$base_ms" -v l="$list_ms" 'BEGIN {exit !(a > 1.5 * b && a - b > l + 5)}'; then
  say "FAIL: idle connections slowed the scrape from $base_ms ms to $idle_ms ms"
  status=1
fi

# Hostile clients; each case prints one line and exits 1 when it misses its bound.
hostile() {
  local out rc=0
  out=$(python3 "$root/bench/hostile_clients.py" "$port" "$gantrel_pid" "$@") || rc=$?
  say "$out"
  [ $rc -eq 0 ] || status=1
}
if [ "${HOSTILE:-1}" != 0 ]; then
  # A fresh gantrel, so that memory figures do not carry what the idle connections left.
  stop "$gantrel_pid"
  start_gantrel
  hostile barelf
  # shellcheck disable=SC2086
  hostile unread ${UNREAD:-200 12}
  for n in ${BIG_HEADS:-300 2000}; do
    hostile bigheads "$n" "${HEAD_BYTES:-1000000}"
  done
  hostile slowloris "${SLOWLORIS:-200}" 3 "${SLOW_SECONDS:-45}"

  # 1 100 idle connections against a soft limit of 1 024 (as systemd gives by default), then
  # against a hard limit of 1 024 as well, which gantrel cannot raise.
  for limits in "-Sn 1024" "-n 1024"; do
    stop "$gantrel_pid"
    # shellcheck disable=SC2086
    start_gantrel $limits
    say "gantrel started under ulimit $limits: process_max_fds" \
      "$(awk '$1 == "process_max_fds" {print $2}' "$tmp/first.txt")"
    hostile idle 1100
  done
fi

[ $status -eq 0 ] && say "ok"
exit $status
