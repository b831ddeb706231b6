#!/usr/bin/env bash
# A published port's forwarder against socat relaying the same box port of the
# same box, in one run: bulk throughput (a 1 GiB download from busybox httpd in
# the box), connection rate and set-up latency (small requests, one connection
# each), the resident memory of an idle forwarder, and of 200 idle connections
# held open and then closed. Not a test: it only
# reports numbers. Goals: throughput >= 0.9x socat, set-up latency <= 1.2x
# socat, idle forwarder < 4 MiB resident.
#
#   bench/ports.sh [path/to/tavrin]    (default: build-release/tavrin, else build/tavrin)
#
# Needs the test environment's engine (tests/env/testenv.sh up); installs the
# socat package when it is missing. Traffic goes only to 127.0.0.1 and to the
# box this script makes, in bounded loops.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary "ports" "${1:-}"
bench_testenv ports
bench_install ports socat

bytes=${PORTS_BENCH_BYTES:-1073741824}   # size of the download
rounds=${PORTS_BENCH_ROUNDS:-3}          # downloads per relay (best one counts)
conns=${PORTS_BENCH_CONNS:-2000}         # sequential connections per relay

work=$(mktemp -d)
name=bench-$$-$RANDOM
container=tavrin-$name
socat_pid=
export TAVRIN_HOME=$work/home
cleanup() {
  [[ -n $socat_pid ]] && kill "$socat_pid" 2>/dev/null || true
  "$bin" port unpublish "$name" 8080 >/dev/null 2>&1 || true
  "$engine" rm -f -v "$container" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The box: the tool's own container form and a record for it.
"$engine" run -d --name "$container" --hostname "$name" --label tavrin.managed=1 \
  --label "tavrin-name=$name" docker.io/library/debian:bookworm-slim \
  sh -c 'mkdir -p /data/home && exec sleep 2147483647' >/dev/null
mkdir -p "$TAVRIN_HOME/boxes"
printf '{"name":"%s","template":"default","image":"docker.io/library/debian:bookworm-slim"}' \
  "$name" >"$TAVRIN_HOME/boxes/$name.json"
# A sparse file: httpd sends it from the page cache, so the box side is not
# what limits the transfer.
"$engine" exec "$container" sh -c "mkdir -p /srv && truncate -s $bytes /srv/big &&
  echo hello > /srv/small && httpd -p 8080 -h /srv"
ip=$("$engine" inspect --format '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}' "$container")

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

fwd_port=$(free_port)
"$bin" port publish "$name" 8080 --host "$fwd_port" --private >/dev/null
fwd_pid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' \
  "$TAVRIN_HOME/ports/$name-8080.json")
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
idle_rss=$(rss_kib "$fwd_pid")

socat_port=$(free_port)
socat "TCP-LISTEN:$socat_port,bind=127.0.0.1,reuseaddr,fork" "TCP:$ip:8080" &
socat_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$socat_port/small" && break
  sleep 0.1
done

python3 - "$fwd_port" "$socat_port" "$ip" "$bytes" "$rounds" "$conns" <<'PY'
import socket, statistics, sys, time

fwd, soc, ip, size, rounds, conns = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], *map(int, sys.argv[4:7])
targets = [("tavrin forwarder", "127.0.0.1", fwd), ("socat", "127.0.0.1", soc), ("direct to box", ip, 8080)]

def get(host, port, path, bufsize=1 << 20):
    s = socket.create_connection((host, port), timeout=30)
    s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
    buf = bytearray(bufsize)
    view = memoryview(buf)
    total = 0
    while True:
        n = s.recv_into(view)
        if n == 0:
            break
        total += n
    s.close()
    return total

def download(host, port):
    start = time.perf_counter()
    got = get(host, port, "/big")
    took = time.perf_counter() - start
    if got < size:
        raise SystemExit(f"short download from {host}:{port}: {got} bytes")
    return got / took / 2**20

def latencies(host, port):
    out = []
    for _ in range(conns):
        start = time.perf_counter()
        got = get(host, port, "/small", 4096)
        out.append(time.perf_counter() - start)
        if got == 0:
            raise SystemExit(f"empty reply from {host}:{port}")
    return out

results = {}
# Alternate the relays round by round, so drift of the machine hits both alike.
for r in range(rounds):
    for label, host, port in targets:
        results.setdefault(label, {"mib": []})["mib"].append(download(host, port))
for label, host, port in targets:
    get(host, port, "/small", 4096)  # warm
    lat = latencies(host, port)
    results[label]["lat"] = statistics.median(lat) * 1000
    results[label]["p90"] = statistics.quantiles(lat, n=10)[-1] * 1000
    results[label]["rate"] = len(lat) / sum(lat)

print(f"{'relay':18} {'throughput MiB/s':>17} {'median ms/conn':>15} {'p90 ms':>8} {'conns/s':>9}")
for label, _, _ in targets:
    x = results[label]
    print(f"{label:18} {max(x['mib']):17.0f} {x['lat']:15.3f} {x['p90']:8.3f} {x['rate']:9.0f}")
f, s = results["tavrin forwarder"], results["socat"]
tp = max(f["mib"]) / max(s["mib"])
lat = f["lat"] / s["lat"]
print(f"\nthroughput {tp:.2f}x socat (goal >= 0.9x): {'ok' if tp >= 0.9 else 'UNDER'}")
print(f"set-up latency {lat:.2f}x socat (goal <= 1.2x): {'ok' if lat <= 1.2 else 'OVER'}")
PY

busy_rss=$(rss_kib "$fwd_pid")
echo "idle forwarder resident memory: $((idle_rss)) KiB before traffic, $((busy_rss)) KiB after it" \
  "(goal < 4096 KiB): $([[ $idle_rss -lt 4096 ]] && echo ok || echo OVER)"

# Idle connections: 200 opened and held without a byte sent, then closed.
# Goals: at most 16 KiB per idle connection; back within 1 MiB of the figure
# before them once they are closed.
held=${PORTS_BENCH_IDLE:-200}
python3 - "$fwd_port" "$fwd_pid" "$held" <<'PY'
import socket, sys, time
port, pid, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
before = rss()
conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
time.sleep(1.0)
during = rss()
for c in conns:
    c.close()
time.sleep(1.0)
after = rss()
per = (during - before) / n
print(f"{n} idle connections: {before} KiB before, {during} KiB while open ({per:.1f} KiB each,"
      f" goal <= 16: {'ok' if per <= 16 else 'OVER'}), {after} KiB after closing"
      f" ({after - before:+d} KiB, goal within 1024: {'ok' if after - before <= 1024 else 'OVER'})")
PY
