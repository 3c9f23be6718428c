#!/usr/bin/env bash
# Patch benchmark: a game pack (1 GiB and 4 GiB by default) of which 1 % changes
# in 20 scattered regions, once rewritten in place and once with every region
# 4 KiB longer (so everything after it shifts). nginx on loopback serves the
# new release, unlimited and with `limit_rate 50m`; on the same old file and
# the same server, side by side:
#
#   launcher patch   duskharbor-launcher --update-only with the old pack installed
#                    (the release has a block index: only the ranges that differ travel)
#                    and known: before the timed run, an untimed run against the old
#                    release checks it and records its digest, as the install of the
#                    old release would have
#   zsync            Debian's zsync -i OLD on the control file made by zsyncmake
#   full download    duskharbor-launcher --update-only into an empty folder
#   full update      duskharbor-launcher --update-only with the old pack installed and
#                    known, from the same release published without an index (what a
#                    launcher without block transfers does: check the old pack, download
#                    the new one whole)
#
# Every run is timed with /usr/bin/time (wall time, peak memory); the bytes on
# the wire are what nginx logged as sent ($bytes_sent: headers and bodies of
# the manifest, index or control file, and every range). Medians of ROUNDS.
# Then, on the first size: 10 random kills during a fresh install at 50 MB/s
# (bytes sent in all ÷ pack size), a repair of 5 × 64 KiB of damage, and the
# time to make an index against zsyncmake.
#
# usage: bench/patch_bench.sh [BUILD_DIR]   (SIZES="1024 4096" MiB, ROUNDS=3,
#        OLD_LAUNCHER=path also installs each release with a launcher built
#        before block indexes existed, BIG_MIB=8192 adds one patch of a pack of
#        that size for the launcher's peak memory: the block count, and with it
#        every table, is largest from 8 GiB on, so 8192 stands for any larger
#        pack; its old pack repeats one random 64 MiB piece)
set -euo pipefail

. "$(dirname "$0")/nginx_bench.sh"
root="$bench_root"
build="${1:-$root/build-bench}"
export SIZES="${SIZES:-1024 4096}"
export ROUNDS="${ROUNDS:-3}"
bench_setup patch_bench "$build" nginx zsync zsyncmake /usr/bin/time python3 curl

python3 - "$root" "$build" "$work" <<'PY'
import os, random, re, shutil, signal, socket, statistics, subprocess, sys, time

from nginx_bench import free_port, start_nginx, write_random

root, build, work = sys.argv[1:4]
sizes = [int(s) for s in os.environ["SIZES"].split()]
rounds = int(os.environ["ROUNDS"])
old_launcher = os.environ.get("OLD_LAUNCHER", "")
launcher = os.path.join(build, "duskharbor-launcher")
tool = os.path.join(build, "duskharbor-release")
www = os.path.join(work, "www")
logs = os.path.join(work, "logs")
for d in (www, logs, os.path.join(work, "tmp")):
    os.makedirs(d, exist_ok=True)
MiB = 1 << 20

# The nginx configuration the README's hosting section shows: static files,
# byte ranges (on by default for static files), an ETag for If-Range.
ports = {"unlimited": free_port(), "50m": free_port()}
conf = start_nginx(work, www, [(ports["unlimited"], ""), (ports["50m"], "limit_rate 50m;")],
                   http_extra=f"log_format bytes '$bytes_sent'; access_log {logs}/access.log bytes;\n"
                              "  etag on; max_ranges 64;",
                   connections=256)
access_log = os.path.join(logs, "access.log")

def wire_bytes(action):
    """Runs action(); returns its result and the bytes nginx sent meanwhile."""
    open(access_log, "w").close()
    subprocess.run(["nginx", "-p", work, "-c", conf, "-s", "reopen"], check=True)
    time.sleep(0.05)
    out = action()
    time.sleep(0.1)  # nginx writes its log line when the response is done
    total = 0
    with open(access_log) as f:
        for line in f:
            line = line.strip()
            if line.isdigit():
                total += int(line)
    return out, total

def timed(argv, env=None):
    """(wall seconds, peak MiB) of one run; fails the benchmark on error."""
    tfile = os.path.join(work, "time.out")
    r = subprocess.run(["/usr/bin/time", "-o", tfile, "-f", "%e %M"] + argv,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    if r.returncode != 0:
        sys.exit(f"patch_bench: {' '.join(argv)} failed:\n{r.stderr.decode(errors='replace')}")
    wall, rss = open(tfile).read().split()[-2:]
    return float(wall), int(rss) / 1024

def changed_copy(old, new, size, shifted, seed):
    """new = old with 1 % rewritten in 20 regions (each 4 KiB longer when shifted)."""
    rnd = random.Random(seed)
    region = size // 100 // 20
    slot = size // 20
    starts = [i * slot + rnd.randrange(0, slot - region) for i in range(20)]
    with open(old, "rb") as src, open(new, "wb") as dst:
        at = 0
        for s in starts:
            src.seek(at)
            left = s - at
            while left:
                chunk = src.read(min(left, 64 * MiB))
                dst.write(chunk)
                left -= len(chunk)
            dst.write(rnd.randbytes(region + (4096 if shifted else 0)))
            at = s + region
        src.seek(at)
        shutil.copyfileobj(src, dst, 64 * MiB)

def publish(pack, version):
    """The release tool writes the manifest and the index beside the pack, and
    a second manifest of the same release without the index."""
    subprocess.run([tool, "manifest", "--out", os.path.join(www, "manifest.json"), "--version", version,
                    "--pck", pack], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([tool, "manifest", "--out", os.path.join(www, "plain.json"), "--version", version,
                    "--pck", pack, "--no-index"], check=True, stdout=subprocess.DEVNULL)

def env_home():
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    e = dict(os.environ, HOME=home)
    for k in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
        e.pop(k, None)
    return e

def install_dir_with(old):
    inst = os.path.join(work, "inst")
    shutil.rmtree(inst, ignore_errors=True)
    os.makedirs(inst)
    if old:
        shutil.copyfile(old, os.path.join(inst, "duskharbor.pck"))
    subprocess.run(["sync"])
    return inst

def publish_old(old, name="old.json"):
    """A manifest naming the pack installed before the timed run, which a
    check of that pack finds current."""
    subprocess.run([tool, "manifest", "--out", os.path.join(www, name), "--version", "1.0",
                    "--pck", old, "--no-index"], check=True, stdout=subprocess.DEVNULL)

def known(inst, base, exe, old_manifest):
    """An untimed check against old_manifest, which records the installed
    pack's digest in the install folder, as the launcher that installed (or
    last checked) it would have."""
    subprocess.run([exe, "--update-only", "--skip-self-update", "--dir", inst, "--manifest",
                    base + "/" + old_manifest], check=True, stdout=subprocess.DEVNULL, env=env_home())

def run_launcher(old, base, exe=launcher, manifest="manifest.json", old_manifest="old.json"):
    inst = install_dir_with(old)
    if old:
        known(inst, base, exe, old_manifest)
    argv = [exe, "--update-only", "--skip-self-update", "--dir", inst, "--manifest", base + "/" + manifest]
    (wall, rss), sent = wire_bytes(lambda: timed(argv, env_home()))
    return wall, rss, sent

def run_zsync(old, base):
    out = os.path.join(work, "zsync.out")
    for p in (out, out + ".part", out + ".zs-old"):
        if os.path.exists(p):
            os.remove(p)
    shutil.copyfile(old, os.path.join(work, "zsync.old"))
    subprocess.run(["sync"])
    argv = ["zsync", "-q", "-i", os.path.join(work, "zsync.old"), "-o", out, base + "/new.pck.zsync"]
    (wall, rss), sent = wire_bytes(lambda: timed(argv, env_home()))
    return wall, rss, sent

def median(rows, k):
    return statistics.median(r[k] for r in rows)

report = []
def say(line=""):
    print(line, flush=True)
    report.append(line)

big_mib = int(os.environ.get("BIG_MIB", "0"))
if big_mib:
    old = os.path.join(work, "old.pck")
    piece = random.Random(1).randbytes(64 * MiB)
    with open(old, "wb") as f:
        for _ in range(big_mib // 64):
            f.write(piece)
    new = os.path.join(www, "new.pck")
    changed_copy(old, new, big_mib * MiB, False, 3)
    publish(new, "3.0")
    inst = os.path.join(work, "inst")
    shutil.rmtree(inst, ignore_errors=True)
    os.makedirs(inst)
    os.link(old, os.path.join(inst, "duskharbor.pck"))  # the rename replaces the link only
    argv = [launcher, "--update-only", "--skip-self-update", "--dir", inst, "--manifest",
            f"http://127.0.0.1:{ports['unlimited']}/manifest.json"]
    (wall, rss), sent = wire_bytes(lambda: timed(argv, env_home()))
    say(f"\n== patch of a {big_mib} MiB pack (1 % in 20 regions) ==")
    say(f"  {wall:.2f} s, {sent / 1e6:.2f} MB on the wire, peak memory {rss:.1f} MiB (goal <= 64)")
    shutil.rmtree(inst, ignore_errors=True)
    for p in (old, new, new + ".idx"):
        os.remove(p)

first_size = True
for size_mib in sizes:
    size = size_mib * MiB
    old = os.path.join(work, "old.pck")
    write_random(old, size, size_mib)
    publish_old(old)
    for shifted in (False, True):
        label = f"{size_mib} MiB, 1 % in 20 regions " + ("each 4 KiB longer" if shifted else "in place")
        new = os.path.join(www, "new.pck")
        changed_copy(old, new, size, shifted, size_mib * 7 + shifted)
        publish(new, "2.0")
        t0 = time.monotonic()
        subprocess.run(["zsyncmake", "-o", os.path.join(www, "new.pck.zsync"), "-u", "new.pck", new],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=www)
        zsyncmake_s = time.monotonic() - t0
        t0 = time.monotonic()
        subprocess.run([tool, "index", new, "--out", os.path.join(work, "scratch.idx")], check=True,
                       stdout=subprocess.DEVNULL)
        index_s = time.monotonic() - t0
        digest = subprocess.run(["sha256sum", new], capture_output=True, text=True).stdout.split()[0]
        say(f"\n== {label} ==")
        say(f"  making the index: {index_s:.2f} s ({index_s / (size / (1 << 30)):.2f} s per GiB); zsyncmake {zsyncmake_s:.2f} s")
        for rate, port in ports.items():
            base = f"http://127.0.0.1:{port}"
            rows = {"patch": [], "zsync": [], "full": [], "update": []}
            for r in range(rounds):
                order = ["patch", "zsync", "full", "update"]
                order = order[r % 4:] + order[:r % 4]
                for v in order:
                    if v == "patch":
                        rows[v].append(run_launcher(old, base))
                        got = subprocess.run(["sha256sum", os.path.join(work, "inst", "duskharbor.pck")],
                                             capture_output=True, text=True).stdout.split()[0]
                        assert got == digest, "launcher patch: wrong pack"
                    elif v == "zsync":
                        rows[v].append(run_zsync(old, base))
                    elif v == "full":
                        rows[v].append(run_launcher(None, base))
                    else:
                        rows[v].append(run_launcher(old, base, manifest="plain.json"))
            say(f"  nginx {rate}:")
            for v, name in (("patch", "launcher patch"), ("zsync", "zsync -i old"), ("full", "full download"),
                            ("update", "full update")):
                x = rows[v]
                say(f"    {name:16s} {median(x, 0):7.2f} s  {median(x, 2) / 1e6:9.2f} MB on the wire  peak {max(r[1] for r in x):6.1f} MiB"
                    f"  runs {' '.join(f'{r[0]:.2f}' for r in x)}")
            p, z, fl, up = (median(rows[k], 0) for k in ("patch", "zsync", "full", "update"))
            pb, zb = median(rows["patch"], 2), median(rows["zsync"], 2)
            say(f"    bytes patch / zsync: {pb / zb:.2f} (goal <= 1.1)")
            if rate == "50m":
                say(f"    time patch / zsync at 50 MB/s: {p / z:.2f} (goal <= 0.5)")
            else:
                say(f"    time patch / full download unlimited: {p / fl:.2f} (goal <= 1.1); "
                    f"patch / full update {p / up:.2f}")
        if old_launcher and not shifted:
            base = f"http://127.0.0.1:{ports['unlimited']}"
            wall, _, sent = run_launcher(None, base, old_launcher)
            got = subprocess.run(["sha256sum", os.path.join(work, "inst", "duskharbor.pck")],
                                 capture_output=True, text=True).stdout.split()[0]
            say(f"  launcher built before block indexes: installed the indexed release in {wall:.2f} s, "
                f"{sent / 1e6:.1f} MB, pack {'correct' if got == digest else 'WRONG'}")

    if first_size:
        first_size = False
        # Repair: the installed pack is the published one with 5 x 64 KiB damaged.
        new = os.path.join(www, "new.pck")
        damaged = os.path.join(work, "damaged.pck")
        shutil.copyfile(new, damaged)
        rnd = random.Random(5)
        with open(damaged, "r+b") as f:
            for i in range(5):
                f.seek(i * (size // 5) + rnd.randrange(0, size // 5 - 65536))
                f.write(rnd.randbytes(65536))
        base = f"http://127.0.0.1:{ports['unlimited']}"
        # The damaged pack was hashed when a check or verification found it.
        publish_old(damaged, "damaged.json")
        wall, _, sent = run_launcher(damaged, base, old_manifest="damaged.json")
        index_size = os.path.getsize(new + ".idx")
        say(f"\n== repair of 5 x 64 KiB of damage in {size_mib} MiB ==")
        say(f"  {wall:.2f} s, {sent / 1e6:.3f} MB on the wire; less the index and manifest "
            f"{(sent - index_size) / size * 100:.3f} % of the pack (goal <= 0.2 %)")

        # 10 random kills during a fresh install at 50 MB/s, then a run to the end.
        base = f"http://127.0.0.1:{ports['50m']}"
        inst = install_dir_with(None)
        argv = [launcher, "--update-only", "--skip-self-update", "--dir", inst, "--manifest", base + "/manifest.json"]
        whole = size / (50 * MiB)
        rnd = random.Random(10)
        def killed_install():
            landed = 0
            for _ in range(10):
                p = subprocess.Popen(argv, env=env_home(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    p.wait(timeout=rnd.uniform(0.05, whole / 10 * 1.5))
                except subprocess.TimeoutExpired:
                    p.send_signal(signal.SIGKILL)
                    p.wait()
                    landed += 1
            subprocess.run(argv, env=env_home(), check=True, stdout=subprocess.DEVNULL)
            return landed
        landed, sent = wire_bytes(killed_install)
        say(f"\n== 10 random kills during a fresh {size_mib} MiB install at 50 MB/s ({landed} landed) ==")
        say(f"  bytes sent in all / pack: {sent / size:.4f} (goal <= 1.02)")
    os.remove(old)
PY
