#!/usr/bin/env bash
# Install and status benchmark for large packs: a fresh install of a game pack
# (1 GiB by default) served by nginx on loopback, beside the floor of the
# machine measured in the same run, and what an unchanged installation costs
# afterwards with 1 GiB and 8 GiB packs.
#
#   floor            each resource the install needs, alone: the network
#                    (curl -o /dev/null), one SHA-256 pass over the cached pack
#                    (openssl dgst), writing and flushing it (dd oflag=direct
#                    conv=fsync, 4 MiB blocks); perfectly overlapped, an
#                    install takes the slowest of the three
#   fresh install    duskharbor-launcher --update-only into an empty folder
#                    (download, SHA-256, flush, rename, post-install check,
#                    install state), wall time and peak memory
#   up-to-date check duskharbor-launcher --update-only on the installed folder
#                    (start, manifest fetch, check, install state), with the
#                    known-digest record the install left and, once, without it
#   GET /api/status  against a windowed launcher (--no-open) on the installed
#                    folder, through the page's session: the first request of
#                    a launcher that never hashed the pack, then the rest
#
# The 8 GiB pack is a sparse file (its holes read as zeros), published with
# --no-index; only the check and the status use it. Variants rotate order each
# round; every install starts from an empty folder and a flushed disk.
# Medians of ROUNDS; the ratios come from the same run.
#
# usage: bench/install_bench.sh [BUILD_DIR]   (SIZE_MIB=1024, BIG_MIB=8192,
#        ROUNDS=3; BIG_MIB=0 leaves the large pack out)
set -euo pipefail

. "$(dirname "$0")/nginx_bench.sh"
build="${1:-$bench_root/build-bench}"
export SIZE_MIB="${SIZE_MIB:-1024}"
export BIG_MIB="${BIG_MIB:-8192}"
export ROUNDS="${ROUNDS:-3}"
bench_setup install_bench "$build" nginx curl openssl dd /usr/bin/time python3

python3 - "$build" "$work" <<'PY'
import http.client, os, re, shutil, signal, socket, statistics, subprocess, sys, time

from nginx_bench import free_port, start_nginx

build, work = sys.argv[1:3]
size_mib, big_mib, rounds = (int(os.environ[k]) for k in ("SIZE_MIB", "BIG_MIB", "ROUNDS"))
launcher = os.path.join(build, "duskharbor-launcher")
tool = os.path.join(build, "duskharbor-release")
www, logs, tmp, home = (os.path.join(work, d) for d in ("www", "logs", "tmp", "home"))
for d in (www, logs, tmp, home, os.path.join(www, "big")):
    os.makedirs(d, exist_ok=True)
MiB = 1 << 20

env = dict(os.environ, HOME=home)
for k in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "DISPLAY", "WAYLAND_DISPLAY"):
    env.pop(k, None)

port = free_port()
start_nginx(work, www, [(port, "")])
base = f"http://127.0.0.1:{port}"

pack = os.path.join(www, "duskharbor.pck")
with open("/dev/urandom", "rb") as src, open(pack, "wb") as dst:
    for _ in range(size_mib):
        dst.write(src.read(MiB))
subprocess.run([tool, "manifest", "--out", os.path.join(www, "manifest.json"), "--version", "1.0",
                "--pck", pack, "--no-index"], check=True, stdout=subprocess.DEVNULL)
subprocess.run(["cat", pack], stdout=subprocess.DEVNULL)  # the server's copy is cached

def timed(argv):
    """(wall seconds, peak MiB) of one run; fails the benchmark on error."""
    tfile = os.path.join(work, "time.out")
    r = subprocess.run(["/usr/bin/time", "-o", tfile, "-f", "%e %M"] + argv,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    if r.returncode != 0:
        sys.exit(f"install_bench: {' '.join(argv)} failed:\n{r.stderr.decode(errors='replace')}")
    wall, rss = open(tfile).read().split()[-2:]
    return float(wall), int(rss) / 1024

def stopwatch(argv):
    t = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, env=env)
    return time.monotonic() - t

def update_only(inst, manifest):
    return [launcher, "--update-only", "--skip-self-update", "--dir", inst, "--manifest", manifest]

inst = os.path.join(work, "inst")
scratch = os.path.join(work, "dd.out")
def fresh_install():
    shutil.rmtree(inst, ignore_errors=True)
    subprocess.run(["sync"])
    return timed(update_only(inst, base + "/manifest.json"))

def dd_pass():
    if os.path.exists(scratch):
        os.remove(scratch)
    subprocess.run(["sync"])
    t = stopwatch(["dd", "if=" + pack, "of=" + scratch, "bs=4M", "oflag=direct", "conv=fsync",
                   "status=none"])
    os.remove(scratch)
    return t

variants = {
    "curl": lambda: stopwatch(["curl", "-sS", "-o", "/dev/null", base + "/duskharbor.pck"]),
    "openssl": lambda: stopwatch(["openssl", "dgst", "-sha256", pack]),
    "dd": dd_pass,
    "install": fresh_install,
}
runs = {k: [] for k in variants}
for r in range(rounds):
    order = list(variants)
    order = order[r % len(order):] + order[:r % len(order)]
    for k in order:
        runs[k].append(variants[k]())
with open(pack, "rb") as a, open(os.path.join(inst, "duskharbor.pck"), "rb") as b:
    while True:
        x, y = a.read(64 * MiB), b.read(64 * MiB)
        assert x == y, "install_bench: the installed pack differs from the published one"
        if not x:
            break

med = {k: statistics.median(v if k != "install" else [w for w, _ in v]) for k, v in runs.items()}
floor = max(med["curl"], med["openssl"], med["dd"])
peak = max(m for _, m in runs["install"])
print(f"\n== fresh install of a {size_mib} MiB pack, nginx on loopback ({rounds} rounds, medians) ==")
print(f"  network   curl -o /dev/null            {med['curl']:6.2f} s   runs {' '.join(f'{x:.2f}' for x in runs['curl'])}")
print(f"  hash      openssl dgst -sha256 (cached) {med['openssl']:6.2f} s   runs {' '.join(f'{x:.2f}' for x in runs['openssl'])}")
print(f"  write     dd oflag=direct conv=fsync   {med['dd']:6.2f} s   runs {' '.join(f'{x:.2f}' for x in runs['dd'])}")
print(f"  floor     the slowest of the three     {floor:6.2f} s")
print(f"  launcher  --update-only, empty folder  {med['install']:6.2f} s   runs {' '.join(f'{w:.2f}' for w, _ in runs['install'])}"
      f"   peak {peak:.1f} MiB")
print(f"  install / floor: {med['install'] / floor:.2f} (goal <= 1.25); peak memory {peak:.1f} MiB (goal < 32)")

def check_runs(inst_dir, manifest, n=5):
    return [stopwatch(update_only(inst_dir, manifest)) for _ in range(n)]

def open_launcher(inst_dir, manifest):
    p = subprocess.Popen([launcher, "--no-open", "--skip-self-update", "--dir", inst_dir,
                          "--manifest", manifest], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=env, text=True)
    line = p.stdout.readline()
    m = re.search(r"listening at (http://127\.0\.0\.1:(\d+)(/\S*))", line)
    if not m:
        p.kill()
        sys.exit(f"install_bench: no address from the windowed launcher: {line!r}")
    lport, target = int(m.group(2)), m.group(3)
    c = http.client.HTTPConnection("127.0.0.1", lport, timeout=120)
    c.request("GET", target)
    r = c.getresponse()
    r.read()
    cookie = r.getheader("Set-Cookie", "").split(";")[0]
    token = r.getheader("Location", "").split("#session=")[-1]
    if r.status != 303 or not cookie or not token:
        p.kill()
        sys.exit(f"install_bench: no page session ({r.status})")
    return p, lport, {"Cookie": cookie, "X-Duskharbor-Session": token}

def status_ms(lport, headers):
    c = http.client.HTTPConnection("127.0.0.1", lport, timeout=300)
    t = time.monotonic()
    c.request("GET", "/api/status", headers=headers)
    r = c.getresponse()
    body = r.read()
    ms = (time.monotonic() - t) * 1000
    c.close()
    if r.status != 200 or b"local_pck_sha256" not in body:
        sys.exit(f"install_bench: GET /api/status answered {r.status}")
    return ms

def measure(label, inst_dir, manifest, dgst_s, prime):
    record = os.path.join(inst_dir, ".duskharbor-digests.json")
    print(f"\n== {label} ==")
    if prime:
        if os.path.exists(record):
            os.remove(record)
        cold = timed(update_only(inst_dir, manifest))[0]
        print(f"  up-to-date check without a record (hashes the pack, then records it): {cold:.2f} s")
    warm = check_runs(inst_dir, manifest)
    print(f"  up-to-date check with the record: {statistics.median(warm) * 1000:.0f} ms (median of "
          f"{len(warm)}, whole headless run)   runs {' '.join(f'{x * 1000:.0f}' for x in warm)} ms")
    print(f"  check / openssl dgst ({dgst_s:.2f} s): {statistics.median(warm) / dgst_s:.3f} (goal <= 0.1)")
    if os.path.exists(record):
        os.remove(record)
    p, lport, headers = open_launcher(inst_dir, manifest)
    try:
        first = status_ms(lport, headers)
        times = [status_ms(lport, headers) for _ in range(20)]
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=10)
    print(f"  GET /api/status: first request (no record yet: hashes the pack) {first:.0f} ms; "
          f"then {statistics.median(times):.2f} ms median, {max(times):.2f} ms max of {len(times)}")
    return statistics.median(times)

measure(f"an unchanged {size_mib} MiB pack", inst, base + "/manifest.json", med["openssl"], False)

if big_mib:
    big = os.path.join(www, "big", "duskharbor.pck")
    with open(big, "wb") as f:
        f.truncate(big_mib * MiB)
    subprocess.run([tool, "manifest", "--out", os.path.join(www, "big", "manifest.json"), "--version",
                    "1.0", "--pck", big, "--no-index"], check=True, stdout=subprocess.DEVNULL)
    big_dgst = statistics.median(stopwatch(["openssl", "dgst", "-sha256", big]) for _ in range(1))
    inst8 = os.path.join(work, "inst8")
    os.makedirs(inst8)
    os.link(big, os.path.join(inst8, "duskharbor.pck"))
    st = measure(f"an unchanged {big_mib} MiB pack (sparse)", inst8, base + "/big/manifest.json", big_dgst, True)
    print(f"  GET /api/status with {big_mib} MiB: {st:.2f} ms (goal < 20)")
PY
