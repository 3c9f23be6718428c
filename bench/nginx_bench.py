"""nginx on loopback for the benchmarks that serve a release (see nginx_bench.sh),
and the random packs they serve."""
import os
import random
import socket
import subprocess
import time


def free_port():
    """A loopback port nobody listens on at the moment."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def write_random(path, size, seed):
    """Writes SIZE bytes drawn from random.Random(SEED) to PATH, 64 MiB at a
    time (the same seed gives the same bytes)."""
    rnd = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 64 << 20)
            f.write(rnd.randbytes(n))
            left -= n


def start_nginx(work, www, servers, http_extra="access_log off;", connections=64):
    """Starts nginx as a daemon with its pid in WORK/nginx.pid (nginx_bench.sh
    stops it), serving WWW as static files on each (port, directives) of
    SERVERS; returns the configuration's path once the first port answers.
    HTTP_EXTRA goes into the http block (logging, ranges, ETags)."""
    logs, tmp = os.path.join(work, "logs"), os.path.join(work, "tmp")
    for d in (logs, tmp):
        os.makedirs(d, exist_ok=True)
    listen = "\n".join(
        f"  server {{ listen 127.0.0.1:{port}; root {www}; {directives} }}"
        for port, directives in servers)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon on;
worker_processes 2;
error_log {logs}/error.log;
pid {work}/nginx.pid;
events {{ worker_connections {connections}; }}
http {{
  {http_extra}
  client_body_temp_path {tmp}; proxy_temp_path {tmp}; fastcgi_temp_path {tmp};
  uwsgi_temp_path {tmp}; scgi_temp_path {tmp};
  sendfile on;
  types {{ application/json json; }}
  default_type application/octet-stream;
{listen}
}}
""")
    subprocess.run(["nginx", "-p", work, "-c", conf], check=True)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", servers[0][0]), 0.1).close()
            break
        except OSError:
            time.sleep(0.05)
    return conf
