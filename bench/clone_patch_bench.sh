#!/usr/bin/env bash
# Clone-patch benchmark: a game pack (4 GiB by default) of which 1 % is
# rewritten in 20 places, patched by the launcher on a loop-mounted XFS volume
# with reflink and on a loop-mounted btrfs volume (both share blocks between
# files), and on the ordinary volume (ext4 here: the new pack is written whole,
# the unchanged pieces read from the installed one, and hashed on the way). nginx serves the releases on
# loopback, unlimited and with `limit_rate 50m`.
#
# Per volume, medians of ROUNDS:
#   fresh install    duskharbor-launcher --update-only into an empty folder on
#                    that volume (one pass: download, hash, write, flush)
#   patch            the old release installed by the launcher (so its record
#                    and piece hashes are there), then --update-only to the
#                    new one; the bytes the launcher wrote to storage are its
#                    write_bytes from /proc/PID/io, read while it is a zombie
#   patch at 50m     the same against the 50 MB/s port, beside zsync -i OLD of
#                    the same old file (on the ordinary volume)
# Then, on the first cloning volume: 20 random SIGKILLs during clone-patches at
# 50 MB/s, each followed by a check that the pack is whole (old or new) and a
# run that completes.
#
# usage: sudo bench/clone_patch_bench.sh [BUILD_DIR]   (SIZE_MIB=4096, ROUNDS=3,
#        KILLS=20, VOLUMES="xfs btrfs ordinary"; loop mounts need root, and a
#        volume that cannot be made is reported and left out)
set -euo pipefail

. "$(dirname "$0")/nginx_bench.sh"
root="$bench_root"
build="${1:-$root/build-bench}"
export SIZE_MIB="${SIZE_MIB:-4096}"
export ROUNDS="${ROUNDS:-3}"
export KILLS="${KILLS:-20}"
export VOLUMES="${VOLUMES:-xfs btrfs ordinary}"
bench_setup clone_patch_bench "$build" nginx zsync zsyncmake python3 openssl

python3 - "$root" "$build" "$work" <<'PY'
import os, random, shutil, signal, statistics, subprocess, sys, time

from nginx_bench import free_port, start_nginx, write_random

root, build, work = sys.argv[1:4]
size_mib = int(os.environ["SIZE_MIB"])
rounds = int(os.environ["ROUNDS"])
kills = int(os.environ["KILLS"])
volumes = os.environ["VOLUMES"].split()
launcher = os.path.join(build, "duskharbor-launcher")
tool = os.path.join(build, "duskharbor-release")
www = os.path.join(work, "www")
os.makedirs(www)
MiB = 1 << 20
size = size_mib * MiB

ports = {"unlimited": free_port(), "50m": free_port()}
start_nginx(work, www, [(ports["unlimited"], ""), (ports["50m"], "limit_rate 50m;")],
            http_extra="etag on; max_ranges 64;", connections=256)
base = {k: f"http://127.0.0.1:{p}" for k, p in ports.items()}

home = os.path.join(work, "home")
os.makedirs(home)
env = dict(os.environ, HOME=home)
for k in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
    env.pop(k, None)

def rewrite_1pct(old, new, seed):
    """new = old with 1 % rewritten in 20 places, in place."""
    rnd = random.Random(seed)
    region, slot = size // 100 // 20, size // 20
    shutil.copyfile(old, new)
    with open(new, "r+b") as f:
        for i in range(20):
            f.seek(i * slot + rnd.randrange(0, slot - region))
            f.write(rnd.randbytes(region))

def sha(path):
    return subprocess.run(["openssl", "dgst", "-sha256", "-r", path], capture_output=True,
                          text=True, check=True).stdout.split()[0]

old_src = os.path.join(www, "old", "duskharbor.pck")
for name in ("old", "new"):
    d = os.path.join(www, name)
    os.makedirs(d)
    p = os.path.join(d, "duskharbor.pck")
    if name == "old":
        write_random(p, size, 1)
    else:
        rewrite_1pct(old_src, p, 2)
    subprocess.run([tool, "manifest", "--out", os.path.join(d, "manifest.json"), "--version",
                    "1.0" if name == "old" else "2.0", "--pck", p], check=True,
                   stdout=subprocess.DEVNULL)
new_src = os.path.join(www, "new", "duskharbor.pck")
old_sha, new_sha = sha(old_src), sha(new_src)
subprocess.run(["zsyncmake", "-o", os.path.join(www, "new", "new.pck.zsync"), "-u",
                "duskharbor.pck", new_src], check=True, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL, cwd=os.path.join(www, "new"))

def update(inst, rel, rate="unlimited"):
    return [launcher, "--update-only", "--skip-self-update", "--dir", inst, "--manifest",
            f"{base[rate]}/{rel}/manifest.json"]

def run_measured(argv):
    """(wall seconds, bytes written to storage, stdout) of one run."""
    outf, errf = (open(os.path.join(work, n), "w+b") for n in ("run.out", "run.err"))
    t = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=outf, stderr=errf)
    # Waits for the exit without reaping: the zombie keeps its I/O counters.
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - t
    written = -1
    try:
        with open(f"/proc/{p.pid}/io") as f:
            for line in f:
                if line.startswith("write_bytes:"):
                    written = int(line.split()[1])
    except OSError:
        pass
    status = p.wait()
    outf.seek(0)
    errf.seek(0)
    out, err = outf.read(), errf.read()
    outf.close()
    errf.close()
    if status != 0:
        sys.exit(f"clone_patch_bench: {' '.join(argv)} failed:\n{err.decode(errors='replace')}")
    return wall, written, out.decode(errors="replace")

def settle():
    subprocess.run(["sync"])

mounts = []
def make_volume(kind):
    """A folder on a fresh volume of that kind; None (with a message) when it cannot be made."""
    if kind == "ordinary":
        d = os.path.join(work, "ordinary")
        os.makedirs(d)
        return d
    if os.geteuid() != 0:
        print(f"  {kind}: left out (loop mounts need root)")
        return None
    img = os.path.join(work, f"{kind}.img")
    mnt = os.path.join(work, f"{kind}.mnt")
    os.makedirs(mnt)
    mkfs = {"xfs": ["mkfs.xfs", "-q", "-m", "reflink=1"], "btrfs": ["mkfs.btrfs", "-q"]}[kind]
    subprocess.run(["truncate", "-s", f"{3 * size_mib + 2048}M", img], check=True)
    r = subprocess.run(mkfs + [img], capture_output=True)
    if r.returncode != 0 or subprocess.run(["mount", "-o", "loop", img, mnt]).returncode != 0:
        print(f"  {kind}: left out (mkfs or mount -o loop failed)")
        return None
    mounts.append((mnt, img))
    return mnt

def drop_volume(path):
    for mnt, img in list(mounts):
        if mnt == path:
            subprocess.run(["umount", mnt])
            os.remove(img)
            mounts.remove((mnt, img))
            return
    shutil.rmtree(path, ignore_errors=True)

def installed_old(vol):
    """An install folder on vol holding the old release as the launcher installed it."""
    inst = os.path.join(vol, "inst")
    shutil.rmtree(inst, ignore_errors=True)
    subprocess.run(update(inst, "old"), env=env, check=True, stdout=subprocess.DEVNULL)
    settle()
    return inst

def med(xs):
    return statistics.median(xs)

results = {}
first_clone = None
for kind in volumes:
    vol = make_volume(kind)
    if vol is None:
        continue
    fresh, patch, patch50, written, lines = [], [], [], [], set()
    for r in range(rounds):
        inst = os.path.join(vol, "fresh")
        shutil.rmtree(inst, ignore_errors=True)
        settle()
        fresh.append(run_measured(update(inst, "new"))[0])
        shutil.rmtree(inst, ignore_errors=True)
        for rate, rows in (("unlimited", patch), ("50m", patch50)):
            inst = installed_old(vol)
            wall, wrote, out = run_measured(update(inst, "new", rate))
            rows.append(wall)
            if rate == "unlimited":
                written.append(wrote)
            lines.update(l.strip() for l in out.splitlines() if "patched" in l)
            assert sha(os.path.join(inst, "duskharbor.pck")) == new_sha, f"{kind}: wrong pack"
    results[kind] = (med(fresh), med(patch), med(patch50), med(written), sorted(lines))
    print(f"\n== {kind}: {size_mib} MiB pack, 1 % rewritten in 20 places ({rounds} rounds, medians) ==")
    print(f"  fresh install       {med(fresh):7.2f} s   runs {' '.join(f'{x:.2f}' for x in fresh)}")
    print(f"  patch               {med(patch):7.2f} s   runs {' '.join(f'{x:.2f}' for x in patch)}")
    print(f"  patch at 50 MB/s    {med(patch50):7.2f} s   runs {' '.join(f'{x:.2f}' for x in patch50)}")
    print(f"  written by patch    {med(written) / MiB:9.1f} MiB = {med(written) / size * 100:.2f} % of the pack")
    print(f"  patch / fresh install: {med(patch) / med(fresh):.3f}")
    for l in sorted(lines):
        print(f"  line: {l}")
    if kind != "ordinary" and first_clone is None and any("in place" in l for l in lines):
        first_clone = kind
        # Random kills during clone-patches at 50 MB/s.
        rnd = random.Random(20)
        landed, whole = 0, 0
        inst = installed_old(vol)
        for i in range(kills):
            p = subprocess.Popen(update(inst, "new", "50m"), env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            try:
                p.wait(timeout=rnd.uniform(0.02, med(patch50) * 1.2))
            except subprocess.TimeoutExpired:
                p.send_signal(signal.SIGKILL)
                p.wait()
                landed += 1
            got = sha(os.path.join(inst, "duskharbor.pck"))
            whole += got in (old_sha, new_sha)
            # The next run completes, then the old release goes back for the next kill.
            subprocess.run(update(inst, "new"), env=env, check=True, stdout=subprocess.DEVNULL)
            assert sha(os.path.join(inst, "duskharbor.pck")) == new_sha, "the run after a kill"
            subprocess.run(update(inst, "old"), env=env, check=True, stdout=subprocess.DEVNULL)
        print(f"  {kills} random kills during clone-patches at 50 MB/s ({landed} landed): "
              f"pack whole (old or new) {whole} of {kills} times; every next run completed")
    drop_volume(vol)

# zsync at 50 MB/s from the same old file, on the ordinary volume.
zs = []
for r in range(rounds):
    out = os.path.join(work, "zsync.out")
    for p in (out, out + ".part", out + ".zs-old"):
        if os.path.exists(p):
            os.remove(p)
    zold = os.path.join(work, "zsync.old")
    shutil.copyfile(old_src, zold)
    settle()
    t = time.monotonic()
    subprocess.run(["zsync", "-q", "-i", zold, "-o", out, f"{base['50m']}/new/new.pck.zsync"],
                   check=True, stdout=subprocess.DEVNULL, env=env)
    zs.append(time.monotonic() - t)
    os.remove(zold)
print(f"\n== zsync -i OLD at 50 MB/s: {med(zs):.2f} s   runs {' '.join(f'{x:.2f}' for x in zs)} ==")
print("\n== goals ==")
for kind, (fr, pa, p50, wr, _) in results.items():
    goal = "0.15" if kind != "ordinary" else "1.1"
    print(f"  {kind:9s} patch / fresh {pa / fr:.3f} (goal <= {goal}); written {wr / size * 100:.2f} % "
          f"(goal <= 3 % on cloning volumes); at 50 MB/s patch / zsync {p50 / med(zs):.3f} (goal <= 0.3)")
for mnt, img in mounts:
    subprocess.run(["umount", mnt])
PY
