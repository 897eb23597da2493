#!/usr/bin/python3
"""A small update server for the tests: serves the files of a folder over
HTTP (or HTTPS), with a few misbehaviours chosen per path.

    update_server.py --root DIR --bind ADDR --port N [--tls CERT KEY]

The file DIR/behaviours.json (read on every request, may be missing) maps a
request path to how it is answered:
    {"mode": "no-length"}            the file without Content-Length
    {"mode": "stall", "after": N}    the file's Content-Length, N bytes of it,
                                     then silence until the client gives up
                                     (at most 120 s)
    {"mode": "redirect", "to": URL}  302 to URL
    {"mode": "status", "code": N}    status N with a small HTML page
    {"mode": "echo-headers"}         the request's header lines as the body
Other paths serve DIR's file of that name with its length, or a 404 page.
Prints "ready" once it listens; every request path is added as a line to
DIR/requests.log.
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import time
import urllib.parse

STALL_LIMIT = 120


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."

    def log_message(self, format, *args):
        pass

    def behaviour(self, path):
        try:
            with open(os.path.join(self.root, "behaviours.json")) as f:
                return json.load(f).get(path, {})
        except (OSError, ValueError):
            return {}

    def file_bytes(self, path):
        name = urllib.parse.unquote(path).lstrip("/")
        full = os.path.realpath(os.path.join(self.root, name))
        if not full.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        with open(os.path.join(self.root, "requests.log"), "a") as log:
            log.write(path + "\n")
        rule = self.behaviour(path)
        mode = rule.get("mode", "file")
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", rule["to"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "echo-headers":
            body = str(self.headers).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if mode == "status":
            body = b"<html><body>status</body></html>"
            self.send_response(rule["code"])
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        data = self.file_bytes(path)
        if data is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode != "no-length":
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode == "stall":
            self.wfile.write(data[: rule.get("after", len(data) // 2)])
            self.wfile.flush()
            deadline = time.monotonic() + STALL_LIMIT
            while time.monotonic() < deadline:
                time.sleep(0.2)
                try:
                    # The peer's close shows as a readable, empty socket.
                    self.connection.setblocking(False)
                    if self.connection.recv(1) == b"":
                        return
                except BlockingIOError:
                    pass
                except OSError:
                    return
            return
        self.wfile.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--bind", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    Handler.root = args.root
    server = http.server.ThreadingHTTPServer((args.bind, args.port), Handler)
    server.daemon_threads = True
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
