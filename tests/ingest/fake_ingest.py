"""Fake ingestion endpoint and product-API token endpoint on 127.0.0.1.

The ingestion fake speaks the real wire format: it decompresses each zstd body (one frame with its
content size), reads the Arrow IPC stream with pyarrow, checks the stream's schema against the one
corvith registers for the table (field by field, and byte for byte for the schema message, so its
hash is the registry's), and records the rows. Replies are scripted: a status per upload, a delay,
or vanishing altogether (the port closes, so connections are refused).
"""

import collections
import io
import json
import socket
import threading
from http.server import BaseHTTPRequestHandler

import pyarrow as pa
import pyarrow.ipc
import zstandard

from repo_conftest import QuietHTTPServer

ARROW_STREAM = "application/vnd.apache.arrow.stream"
EOS = b"\xff\xff\xff\xff\x00\x00\x00\x00"


class _Server(QuietHTTPServer):
    allow_reuse_address = True  # a client that hangs up (an upload cancelled at exit) is quiet


class FakeIngest:
    def __init__(self, token, corvith=None):
        self.token = token
        self.corvith = corvith
        self.lock = threading.Condition()
        self.rows = collections.defaultdict(list)  # table key -> list of row dicts
        self.row_count = 0
        self.uploads = []  # (headers dict, table, rows or None, problem or None)
        self.problems = []  # bodies the fake could not accept: what was wrong with them
        self.statuses = collections.deque()  # scripted statuses, then 204
        self.delay = 0.0
        self.keep_rows = True
        self._schemas = {}
        self._server = None
        self.port = None
        self.start()

    # ---- lifecycle ----
    def start(self, port=0):
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _reply(self, status, body=b""):
                self.send_response(status)
                if status == 204:
                    # No body and no length: a client on a kept-alive connection would read any
                    # bytes sent here as the start of its next reply.
                    self.end_headers()
                    return
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/health":
                    return self._reply(200, b"ok")
                self._reply(404)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if fake.delay:
                    threading.Event().wait(fake.delay)
                status = fake._take(self.path, dict(self.headers.items()), body)
                self._reply(status, b"accepted")

        self._server = _Server(("127.0.0.1", port), Handler)
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def vanish(self):
        """Closes the port: later connections are refused."""
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def stop(self):
        self.vanish()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    # ---- checking uploads ----
    def _check(self, path, headers, body):
        if path != "/ingest":
            return None, f"path {path}"
        want = {
            "Authorization": f"Bearer {self.token}",
            "Content-Type": ARROW_STREAM,
            "Content-Encoding": "zstd",
        }
        for name, value in want.items():
            if headers.get(name) != value:
                return None, f"header {name}={headers.get(name)!r}"
        table = headers.get("X-Mirefold-Table")
        if not table:
            return None, "no table header"
        params = zstandard.get_frame_parameters(body)
        if params.content_size != zstandard.CONTENTSIZE_UNKNOWN and params.has_checksum:
            return None, "frame carries a checksum"
        if params.content_size == zstandard.CONTENTSIZE_UNKNOWN:
            return None, "frame without content size"
        raw = zstandard.ZstdDecompressor().decompress(body)
        if len(raw) != params.content_size:
            return None, "more than one frame"
        reader = pa.ipc.open_stream(io.BytesIO(raw))
        table_data = reader.read_all()
        if self.corvith is not None:
            expected_bytes, expected = self._registry_schema(table)
            if not reader.schema.equals(expected, check_metadata=True):
                return None, "schema differs from the registry's"
            # The schema message byte for byte, so its hash is the registry's schema hash.
            if raw[: len(expected_bytes) - len(EOS)] != expected_bytes[: -len(EOS)]:
                return None, "schema message bytes differ from the registry's"
        return (table, table_data), None

    def _registry_schema(self, table):
        """The registry's schema bytes and schema for a table, read once per table."""
        if table not in self._schemas:
            raw = bytes(self.corvith.schema_bytes(table))
            self._schemas[table] = (raw, pa.ipc.open_stream(io.BytesIO(raw)).schema)
        return self._schemas[table]

    def _take(self, path, headers, body):
        try:
            checked, problem = self._check(path, headers, body)
        except Exception as e:  # a body the fake cannot read is a finding, not a crash
            checked, problem = None, f"unreadable body: {e}"
        with self.lock:
            if problem:
                self.problems.append(problem)
                self.uploads.append((headers, None, None, problem))
                self.lock.notify_all()
                return 400
            status = self.statuses.popleft() if self.statuses else 204
            table, data = checked
            self.uploads.append((headers, table, data.num_rows, status))
            if 200 <= status <= 299:
                self.row_count += data.num_rows
                if self.keep_rows:
                    self.rows[table].extend(data.to_pylist())
            self.lock.notify_all()
            return status

    def wait_for(self, predicate, timeout=60.0):
        with self.lock:
            return self.lock.wait_for(lambda: predicate(self), timeout)


class FakeTokenApi:
    """GET /mirefold-token answers {"token": ...} to the right bearer key."""

    def __init__(self, bearer_key, token):
        self.bearer_key = bearer_key
        self.token = token
        self.requests = []
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                fake.requests.append((self.path, self.headers.get("Authorization")))
                if self.path != "/mirefold-token":
                    body, status = b"", 404
                elif self.headers.get("Authorization") != f"Bearer {fake.bearer_key}":
                    body, status = b"", 401
                else:
                    body, status = json.dumps({"token": fake.token}).encode(), 200
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self._server = _Server(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


class BlackHole:
    """Accepts connections and never answers: uploads hang until their time-out."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self._stop = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
                self.conns.append(conn)
            except OSError:
                continue

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        self._stop.set()
        for c in self.conns:
            c.close()
        self.sock.close()
