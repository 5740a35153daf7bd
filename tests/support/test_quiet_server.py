"""The fakes' shared server: a client that hangs up while it is answered prints nothing, any
other failure of a handler is printed as the standard server prints it."""
import http.server
import socket
import struct
import threading

import pytest

from repo_conftest import QuietHTTPServer, wait_until


class Handler(http.server.BaseHTTPRequestHandler):
    done = threading.Event()

    def log_message(self, *args):
        pass

    def do_GET(self):
        try:
            if self.path == "/fails":
                raise ValueError("a fault of the fake itself")
            self.send_response(200)
            self.send_header("Content-Length", str(64 << 20))
            self.end_headers()
            # The client is gone after the head: writing on meets a reset or a broken pipe.
            for _ in range(1024):
                self.wfile.write(b"x" * 65536)
        finally:
            Handler.done.set()


class JoinedServer(QuietHTTPServer):
    daemon_threads = False  # server_close() then waits for the request threads, errors and all


@pytest.mark.parametrize("path,printed", [("/hangs-up", False), ("/fails", True)])
def test_expected_disconnects_are_quiet_and_other_errors_are_not(capsys, path, printed):
    server = JoinedServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    Handler.done.clear()
    try:
        client = socket.create_connection(server.server_address)
        client.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        if path == "/hangs-up":
            client.recv(16)  # the head has come
        # Closed with a reset, as a cancelled transfer or a process that exits closes it.
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
        wait_until(Handler.done.is_set, "the handler to end")
    finally:
        server.shutdown()
        server.server_close()  # joins the request thread: its error, if any, is printed by then
    err = capsys.readouterr().err
    assert ("Exception occurred during processing of request" in err) == printed, err
    assert ("ValueError: a fault of the fake itself" in err) == printed, err
