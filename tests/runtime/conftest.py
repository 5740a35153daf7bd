"""Fakes for the runtime's outside peers, all on 127.0.0.1: the uv download site (serving the
real uv binary packed as its release archive) and two PEP 503 package indexes whose answers
the test controls; plus a runner for the runtime harness."""

import hashlib
import html
import io
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tarfile
import threading
import time
from http.server import BaseHTTPRequestHandler

import pytest

from repo_conftest import QuietHTTPServer, built_part, wait_until

ROOT = pathlib.Path(__file__).resolve().parents[2]
FAKES = pathlib.Path(__file__).resolve().parent / "fakes"
# The package only the fake index serves (fakes/index_package), and the requirement on it that
# `indexed_resources` puts into a service wheel of its own.
PROBE_PACKAGE, PROBE_VERSION = "veltrane_index_probe", "1.0.0"
PROBE_REQUIREMENT = f"veltrane-index-probe=={PROBE_VERSION}"
UV_PATH = "/astral-sh/uv/releases/download/0.9.2/uv-x86_64-unknown-linux-gnu.tar.gz"


class FakeServer:
    """A loopback HTTP server; `routes` maps a path to a function (handler) -> None."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            head = False

            def do_HEAD(self):
                self.head = True  # one handler serves every request of a kept-alive connection
                self._route()

            def do_GET(self):
                self.head = False
                self._route()

            def _route(self):
                outer.requests.append(self.path)
                route = outer.routes.get(self.path.split("?", 1)[0])
                if route is None:
                    for prefix, fn in outer.routes.items():
                        if prefix.endswith("*") and self.path.startswith(prefix[:-1]):
                            route = fn
                            break
                if route is None:
                    self.reply(404, b"not found")
                else:
                    route(self)

            def reply(self, status, body, ctype="text/plain"):
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", ctype)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    if not self.head:
                        self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.httpd = QuietHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class PackageIndex:
    """A PEP 503 simple index at `base + path` serving the wheels of a folder. `mode`: "ok",
    "error" (every page answers 500) or "hang" (pages answer only after `hang_secs`)."""

    def __init__(self, server: FakeServer, path: str, wheel_dir: pathlib.Path):
        self.server, self.path, self.wheel_dir = server, path.rstrip("/") + "/", wheel_dir
        self.mode = "ok"
        self.hang_secs = 30
        self.hits = 0
        server.routes[self.path + "*"] = self._page
        server.routes[f"/files{self.path}*"] = self._file

    @property
    def url(self) -> str:
        return self.server.base + self.path

    def _page(self, h):
        self.hits += 1
        if self.mode == "error":
            return h.reply(500, b"index broken")
        if self.mode == "hang":
            time.sleep(self.hang_secs)
            return h.reply(503, b"late")
        project = h.path[len(self.path):].strip("/").split("/")[0].replace("_", "-").lower()
        links = []
        for whl in sorted(self.wheel_dir.glob("*.whl")):
            if whl.name.split("-")[0].replace("_", "-").lower() == project:
                digest = hashlib.sha256(whl.read_bytes()).hexdigest()
                href = f"/files{self.path}{whl.name}#sha256={digest}"
                links.append(f'<a href="{html.escape(href)}">{html.escape(whl.name)}</a>')
        if not links:
            return h.reply(404, b"no such project")
        body = "<!DOCTYPE html><html><body>" + "\n".join(links) + "</body></html>"
        h.reply(200, body.encode(), "text/html")

    def _file(self, h):
        name = h.path.rsplit("/", 1)[-1].split("#")[0]
        f = self.wheel_dir / name
        if not f.is_file():
            return h.reply(404, b"missing")
        h.reply(200, f.read_bytes(), "application/octet-stream")


class PortHolder:
    """Another program on a loopback port: it answers every request with `status` and `body`,
    `delay` seconds after it has read it (`status` None: it takes the connection, reads the
    request and never answers) and counts the requests it read."""

    def __init__(self, port, status=None, body=b"", delay=0.0, address="127.0.0.1"):
        self.status, self.body, self.delay = status, body, delay
        self.requests = 0
        self.held = []
        ipv6 = ":" in address
        self.sock = socket.socket(socket.AF_INET6 if ipv6 else socket.AF_INET)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if ipv6:  # that address only, as a program that listens on [::1] alone
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.sock.bind((address, port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                piece = conn.recv(4096)
                if not piece:
                    break
                data += piece
            self.requests += 1
            if self.status is None:
                self.held.append(conn)
                return
            time.sleep(self.delay)
            conn.sendall(b"HTTP/1.1 %d Holder\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (self.status, len(self.body))
                         + self.body)
        except OSError:
            pass
        conn.close()

    def close(self):
        # A plain close leaves the socket listening while the accept thread waits in it.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for conn in self.held:
            conn.close()


# What another program on the service port may answer: another user's copy of the service (it
# says it is fine, at once or late: its answer then comes while the program has already seen its
# own service end), a service that is not ready, one that never answers.
HOLDERS = {
    "healthy": (200, b'{"status": "ok"}'),
    "healthy-late": (200, b'{"status": "ok"}', 1.5),
    "unavailable": (503, b'{"status": "starting"}'),
    "silent": (None, b""),
}


@pytest.fixture
def hold_port():
    """hold_port(port, kind, address): another program on that port (of 127.0.0.1 unless
    another loopback address is given), answering as HOLDERS[kind] says, until the test ends."""
    held = []

    def hold(port, kind, address="127.0.0.1"):
        held.append(PortHolder(port, *HOLDERS[kind], address=address))
        return held[-1]
    yield hold
    for holder in held:
        holder.close()


@pytest.fixture(scope="session")
def root_dir() -> pathlib.Path:
    return ROOT


@pytest.fixture(scope="session")
def harness(build_dir) -> pathlib.Path:
    return built_part(build_dir / "bin" / "runtime-harness", "the runtime harness")


@pytest.fixture(scope="session")
def resources(build_dir) -> pathlib.Path:
    return build_dir / "resources"


def build_wheel(src, package, name, version, out, requires=()):
    """A wheel of `package` from the folder `src`, made by the service's own wheel builder."""
    args = [sys.executable, str(ROOT / "service" / "build_wheel.py"), "--clean", "--src", str(src),
            "--package", package, "--name", name, "--version", version, "--out", str(out)]
    for r in requires:
        args += ["--requires", r]
    subprocess.run(args, check=True, capture_output=True)


@pytest.fixture(scope="session")
def wheel_builder():
    return build_wheel


@pytest.fixture(scope="session")
def index_wheels(tmp_path_factory) -> pathlib.Path:
    """The folder the fake indexes serve: the probe package only. The shipped service wheel needs
    nothing from an index; tests that go through one install a service wheel that requires it."""
    out = tmp_path_factory.mktemp("index-wheels")
    build_wheel(FAKES / "index_package", PROBE_PACKAGE, "veltrane-index-probe", PROBE_VERSION, out)
    return out


@pytest.fixture(scope="session")
def uv_archive(tmp_path_factory):
    """The real uv binary packed as the release archive: (bytes, sha256)."""
    uv = ROOT / ".venv-test" / "bin" / "uv"
    if not uv.exists():
        pytest.skip("uv is not installed in .venv-test")
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as tar:
        info = tar.gettarinfo(str(uv), arcname="uv-x86_64-unknown-linux-gnu/uv")
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        with open(uv, "rb") as f:
            tar.addfile(info, f)
    data = buf.getvalue()
    return data, hashlib.sha256(data).hexdigest()


class Peers:
    def __init__(self, uv_archive, index_wheels):
        self.downloads = FakeServer()
        self.archive, self.digest = uv_archive
        self.downloads.routes[UV_PATH] = lambda h: h.reply(200, self.archive,
                                                           "application/gzip")
        self.indexes = FakeServer()
        self.primary = PackageIndex(self.indexes, "/simple/pypi", index_wheels)
        self.fallback = PackageIndex(self.indexes, "/simple", index_wheels)
        self.download_base = self.downloads.base + "/astral-sh/uv/releases/download"

    def close(self):
        self.downloads.close()
        self.indexes.close()


@pytest.fixture
def peers(uv_archive, index_wheels):
    p = Peers(uv_archive, index_wheels)
    yield p
    p.close()


@pytest.fixture
def box(tmp_path, peers, free_port):
    """A clean home, data directory and environment for one harness run."""
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VELTRANE_", "UV_", "PYTHON"))}
    env.update({
        "HOME": str(home),
        "XDG_DATA_HOME": str(home / "data"),
        "XDG_CACHE_HOME": str(home / "cache"),
        "UV_CACHE_DIR": str(tmp_path / "uv-cache"),
        # uv adds the public index after the ones it is given; point that one at a loopback
        # page that knows no project, so no run of the test reaches outside.
        "UV_DEFAULT_INDEX": peers.indexes.base + "/nothing/",
        "UV_NO_CONFIG": "1",
        "VELTRANE_OVERRIDE_UV_DOWNLOAD_BASE": peers.download_base,
        "VELTRANE_OVERRIDE_UV_SHA256": peers.digest,
        "VELTRANE_OVERRIDE_INDEX_PRIMARY_URL": peers.primary.url,
        "VELTRANE_OVERRIDE_INDEX_FALLBACK_URL": peers.fallback.url,
        "VELTRANE_OVERRIDE_SERVICE_PORT": str(free_port()),
    })
    return Box(tmp_path, env)


class Box:
    def __init__(self, tmp: pathlib.Path, env: dict):
        self.tmp, self.env = tmp, env
        self.data = tmp / "appdata"

    @property
    def port(self) -> int:
        return int(self.env["VELTRANE_OVERRIDE_SERVICE_PORT"])

    # A bound only (a first start on a loaded machine takes minutes); the run ends when it ends.
    def run(self, harness, resources, *args, timeout=300, check=True):
        cmd = [str(harness), "--resources", str(resources), "--data", str(self.data),
               "--port", str(self.port), *args]
        p = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=timeout)
        lines = [json.loads(l) for l in p.stdout.splitlines() if l.startswith("{")]
        run = Run(lines, p.returncode, p.stderr)
        if check and p.returncode != 0:
            raise AssertionError(f"harness exit {p.returncode}: {p.stderr[-2000:]}")
        return run

    def run_until(self, harness, resources, done, *args, timeout=300):
        """A run that stays up after its command (--wait-stdin) until done(lines) holds, then
        shuts down: for what the service thread does after the command has answered, which no
        fixed wait can bound on a loaded machine."""
        cmd = [str(harness), "--resources", str(resources), "--data", str(self.data),
               "--port", str(self.port), *args, "--wait-stdin"]
        with open(self.tmp / "harness.err", "w+") as err:
            p = subprocess.Popen(cmd, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=err, text=True)
            lines = []
            reader = threading.Thread(target=lambda: lines.extend(
                json.loads(l) for l in p.stdout if l.startswith("{")), daemon=True)
            reader.start()
            try:
                wait_until(lambda: done(list(lines)), "awaited lines of the harness", timeout, interval=0.05,
                           alive=p, detail=lambda: f"({p.returncode}) {lines}")
                p.stdin.close()
                p.wait(timeout)
                reader.join(timeout)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            err.seek(0)
            return Run(list(lines), p.returncode, err.read())


class Run:
    def __init__(self, lines, code, stderr):
        self.lines, self.code, self.stderr = lines, code, stderr

    def events(self, name):
        return [l["payload"] for l in self.lines if l.get("event") == name]

    @property
    def progress(self):
        return self.events("boot-progress")

    def logs(self, level=None):
        return [l["log"] for l in self.lines if "log" in l and (level is None or l["level"] == level)]

    def analytics(self, name):
        return [l for l in self.lines if l.get("analytics") == name]

    def has_log(self, text):
        return any(text in m for m in self.logs())


@pytest.fixture
def own_resources(resources, tmp_path):
    """A resource directory sharing the bundled runtime (linked) with a dist folder of its own,
    for tests that change the wheel."""
    dest = tmp_path / "resources"
    dest.mkdir()
    (dest / "build").symlink_to(resources / "build")
    shutil.copytree(resources / "dist", dest / "dist")
    return dest


@pytest.fixture
def indexed_resources(own_resources):
    """A resource directory whose service wheel (the real service, same version) also requires
    the probe package, which only the fake index serves: its installation must go through the
    configured index."""
    version = next((own_resources / "dist").glob("veltrane-*.whl")).name.split("-")[1]
    build_wheel(ROOT / "service", "veltrane", "veltrane", version, own_resources / "dist",
                requires=[PROBE_REQUIREMENT])
    return own_resources
