#!/usr/bin/env bash
# Mirrors and parallel connections: fresh installs of a game pack (1 GiB by
# default, with its block index) served by nginx on loopback, in one run.
#
#   connections   a host limited to 50 MB/s per connection: the install
#                 with download_connections 1 and 4, and aria2c -x4 -s4 -k8M
#                 --checksum=sha-256=... of the same file (goals: 4 connections
#                 at most 0.3x one; not slower than aria2c)
#   two hosts     the release on two hosts, each limited to 50 MB/s in total,
#                 the second named with --mirror, one connection on each
#                 (goal: at most 0.6x the install from one host)
#   dead origin   the manifest's own host closes every connection for the
#                 pack without an answer; the mirror serves it (goal: at most
#                 2 s more than the mirror alone)
#   lying origin  the manifest's own host serves a pack whose middle block is
#                 wrong; the mirror serves the right one (goal: the install
#                 completes, the bytes served in all at most 1.01x the pack)
#   kills         20 SIGKILLs at random moments of a parallel install from two
#                 hosts, then a run to the end (goal: the pack whole, the bytes
#                 served in all at most 1.05x the pack)
#
# The limits are kept by a small proxy in front of nginx (a bucket of 256 KiB
# per connection or per host): nginx's own limit_rate lets every request start
# with a second's worth of bytes, so short range requests would pass
# unlimited. Bytes served are summed from nginx's access logs
# ($body_bytes_sent).
# Every install starts from an empty folder after a sync.
#
# usage: bench/mirror_bench.sh [BUILD_DIR]   (SIZE_MIB=1024, KILLS=20, SEED=1)
set -euo pipefail

. "$(dirname "$0")/nginx_bench.sh"
build="${1:-$bench_root/build-bench}"
export SIZE_MIB="${SIZE_MIB:-1024}"
export KILLS="${KILLS:-20}"
export SEED="${SEED:-1}"
bench_setup mirror_bench "$build" nginx aria2c /usr/bin/time python3

python3 - "$build" "$work" <<'PY'
import json, os, random, shutil, signal, socket, subprocess, sys, threading, time

from nginx_bench import free_port, start_nginx

build, work = sys.argv[1:3]
size_mib, kills, seed = (int(os.environ[k]) for k in ("SIZE_MIB", "KILLS", "SEED"))
launcher = os.path.join(build, "duskharbor-launcher")
tool = os.path.join(build, "duskharbor-release")
MiB = 1 << 20
home = os.path.join(work, "home")
os.makedirs(home)
env = dict(os.environ, HOME=home)
for k in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "DISPLAY", "WAYLAND_DISPLAY"):
    env.pop(k, None)

# Bandwidth limits are kept by a proxy of our own in front of nginx: nginx's
# limit_rate lets every request start with a second's worth of bytes, which
# would let short range requests through unlimited. A bucket holds at most
# 256 KiB; "per connection" gives each connection a bucket of its own, "per
# host" one bucket for all of them.
class Bucket:
    def __init__(self, rate):
        self.rate, self.lock, self.t, self.tokens = rate, threading.Lock(), time.monotonic(), 0.0

    def take(self, n):
        with self.lock:
            now = time.monotonic()
            self.tokens = min(self.tokens + (now - self.t) * self.rate, 256 * 1024)
            self.t = now
            self.tokens -= n
            wait = -self.tokens / self.rate if self.tokens < 0 else 0
        if wait > 0:
            time.sleep(wait)

def proxy(upstream_port, rate, per_connection):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    shared = Bucket(rate)

    def pipe(src, dst, bucket):
        try:
            while True:
                data = src.recv(256 * 1024)
                if not data:
                    break
                if bucket:
                    bucket.take(len(data))
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve():
        while True:
            client, _ = listener.accept()
            up = socket.create_connection(("127.0.0.1", upstream_port))
            bucket = Bucket(rate) if per_connection else shared
            threading.Thread(target=pipe, args=(client, up, None), daemon=True).start()
            threading.Thread(target=pipe, args=(up, client, bucket), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]

# Release folders: "one" without mirrors, "two" naming the second host as its
# mirror, "bad" like "two" with a pack whose middle block is wrong.
one, two, bad = (os.path.join(work, "www", d) for d in ("one", "two", "bad"))
for d in (one, two, bad):
    os.makedirs(d)
ports = {k: free_port() for k in ("u", "dead", "liar")}
rate = 50 * 1000 * 1000
ports["conn"] = proxy(ports["u"], rate, True)   # 50 MB/s per connection
ports["a"] = proxy(ports["u"], rate, False)     # two hosts, 50 MB/s each in total
ports["b"] = proxy(ports["u"], rate, False)
base = {k: f"http://127.0.0.1:{p}" for k, p in ports.items()}

pack = os.path.join(one, "duskharbor.pck")
with open("/dev/urandom", "rb") as src, open(pack, "wb") as dst:
    for _ in range(size_mib):
        dst.write(src.read(MiB))
size = os.path.getsize(pack)
def manifest(folder, *extra):
    subprocess.run([tool, "manifest", "--out", os.path.join(folder, "manifest.json"), "--version",
                    "1.0", "--pck", os.path.join(folder, "duskharbor.pck")] + list(extra),
                   check=True, stdout=subprocess.DEVNULL)
manifest(one)
os.link(pack, os.path.join(two, "duskharbor.pck"))
manifest(two, "--mirror", base["b"] + "/two/")
for name in ("manifest.json", "duskharbor.pck.idx"):
    shutil.copy(os.path.join(two, name), os.path.join(bad, name))
shutil.copy(pack, os.path.join(bad, "duskharbor.pck"))
with open(os.path.join(bad, "duskharbor.pck"), "r+b") as f:
    f.seek(size // 2)
    f.write(b"\xff" * 4096)
sha = json.load(open(os.path.join(one, "manifest.json")))["platforms"]["darwin_arm64"]["pck_sha256"]
for d in (one, bad):
    subprocess.run(["cat", os.path.join(d, "duskharbor.pck")], stdout=subprocess.DEVNULL)

logs = os.path.join(work, "logs")
www = os.path.join(work, "www")
start_nginx(work, www, [
    (ports["u"], f"access_log {logs}/u.log bytes;"),
    # The manifest and index, but no answer at all for the pack.
    (ports["dead"], f"access_log {logs}/dead.log bytes; location ~ [.]pck$ {{ return 444; }}"),
    (ports["liar"], f"limit_rate 50m; access_log {logs}/liar.log bytes; "
                    f"location / {{ root {www}; rewrite ^/two/(.*)$ /bad/$1 break; }}"),
], http_extra="log_format bytes '$body_bytes_sent'; etag on;")

def served(*servers):
    total = 0
    for s in servers:
        path = os.path.join(logs, s + ".log")
        if os.path.exists(path):
            total += sum(int(x) for x in open(path).read().split())
    return total

def reset_logs():
    for s in ("u", "dead", "liar"):
        path = os.path.join(logs, s + ".log")
        if os.path.exists(path):
            open(path, "w").close()
    subprocess.run(["nginx", "-p", work, "-c", os.path.join(work, "nginx.conf"), "-s", "reopen"],
                   check=True, stderr=subprocess.DEVNULL)
    time.sleep(0.3)

inst = os.path.join(work, "inst")
def prepare(manifest_url, connections):
    shutil.rmtree(inst, ignore_errors=True)
    os.makedirs(inst)
    with open(os.path.join(inst, "launcher_config.json"), "w") as f:
        json.dump({"manifest_url": manifest_url, "install_dir": inst, "locale": "en",
                   "download_connections": connections}, f)
    subprocess.run(["sync"])
    return [launcher, "--update-only", "--skip-self-update", "--dir", inst]

def install(manifest_url, connections):
    """(wall seconds, peak MiB) of a fresh install."""
    argv = prepare(manifest_url, connections)
    tfile = os.path.join(work, "time.out")
    r = subprocess.run(["/usr/bin/time", "-o", tfile, "-f", "%e %M"] + argv,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    if r.returncode != 0:
        sys.exit(f"mirror_bench: install from {manifest_url} failed:\n"
                 f"{r.stderr.decode(errors='replace')}")
    check_pack()
    wall, rss = open(tfile).read().split()[-2:]
    return float(wall), int(rss) / 1024

def check_pack():
    with open(pack, "rb") as a, open(os.path.join(inst, "duskharbor.pck"), "rb") as b:
        while True:
            x, y = a.read(64 * MiB), b.read(64 * MiB)
            if x != y:
                sys.exit("mirror_bench: the installed pack differs from the published one")
            if not x:
                break

def aria2():
    out = os.path.join(work, "aria2")
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run(["sync"])
    t = time.monotonic()
    subprocess.run(["aria2c", "-q", "-x4", "-s4", "-k8M", "--file-allocation=none",
                    f"--checksum=sha-256={sha}", "-d", out, "-o", "p.pck",
                    base["conn"] + "/one/duskharbor.pck"], check=True)
    t = time.monotonic() - t
    shutil.rmtree(out)
    return t

print(f"\n== mirrors and parallel connections, a {size_mib} MiB pack, nginx on loopback ==")
t1, m1 = install(base["conn"] + "/one/manifest.json", 1)
t4, m4 = install(base["conn"] + "/one/manifest.json", 4)
ta = aria2()
print(f"  1 connection at 50 MB/s         {t1:6.2f} s   peak {m1:.1f} MiB")
print(f"  4 connections at 50 MB/s each   {t4:6.2f} s   peak {m4:.1f} MiB   ratio {t4 / t1:.2f} (goal <= 0.3)")
print(f"  aria2c -x4 -s4 -k8M --checksum  {ta:6.2f} s   launcher / aria2c {t4 / ta:.2f} (goal <= 1)")

tb, _ = install(base["a"] + "/one/manifest.json", 1)
t2, m2 = install(base["a"] + "/two/manifest.json", 2)
print(f"  one host, 1 connection          {tb:6.2f} s")
print(f"  two hosts, 1 connection each    {t2:6.2f} s   ratio {t2 / tb:.2f} (goal <= 0.6)   peak {m2:.1f} MiB")

tg, _ = install(base["b"] + "/one/manifest.json", 4)
reset_logs()
td, _ = install(base["dead"] + "/two/manifest.json", 4)
print(f"  the mirror alone, 4 connections {tg:6.2f} s")
print(f"  origin gives no answer          {td:6.2f} s   +{td - tg:.2f} s (goal <= 2 s)")

reset_logs()
tl, _ = install(base["liar"] + "/two/manifest.json", 4)
lied = served("liar", "u")
print(f"  origin lies about a block       {tl:6.2f} s   served {lied / size:.4f}x the pack (goal <= 1.01)")

t42, m42 = install(base["a"] + "/two/manifest.json", 4)
print(f"  two hosts, 4 connections        {t42:6.2f} s   peak {m42:.1f} MiB")

# The kills fall over the whole download: each run lives a start-up and a
# random share of the time the download takes.
reset_logs()
rng = random.Random(seed)
argv = prepare(base["a"] + "/two/manifest.json", 4)
for i in range(kills):
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    time.sleep(0.15 + rng.uniform(0, 2 * t42 / kills))
    if p.poll() is None:
        p.send_signal(signal.SIGKILL)
    p.wait()
r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
if r.returncode != 0:
    sys.exit(f"mirror_bench: the run after the kills failed:\n{r.stderr.decode(errors='replace')}")
check_pack()
total = served("u")
print(f"  {kills} SIGKILLs, then a run to the end: the pack whole, served {total / size:.3f}x the pack"
      f" (goal <= 1.05)")
PY
