#!/usr/bin/env python3
"""A small HTTP(S) server on 127.0.0.1 for the client and update-check tests.

Usage: http_test_server.py --routes ROUTES.json --log REQUESTS.jsonl [--tls-dir DIR]

Prints "PORT <n>" once it listens. ROUTES.json maps a path (without query) to
a response:
  status       int, default 200
  headers      list of [name, value], or an object
  body         text sent as UTF-8, or
  body_hex     raw bytes in hex
  delay        seconds to wait after the request before answering
  chunks       list of texts sent one by one, `chunk_delay` seconds apart
  no_length    true: send no Content-Length and close after the body
The path /hop/<n>/<rest> redirects (302) to /hop/<n-1>/<rest> and, at 0, to
/<rest>. A request in absolute form (as a proxy receives it) is routed by its
path. Every request is appended to the log as one JSON line:
{"path": the raw request target, "headers": [[name, value], ...]}.

With --tls-dir the server speaks HTTPS with a certificate for 127.0.0.1 and
localhost, issued by a test authority made with openssl into DIR/ca.pem;
DIR/other_ca.pem is a second, unrelated authority.
"""

import argparse
import json
import os
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_authority(directory, name, cn):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + cn,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=directory)


def make_tls_material(directory):
    os.makedirs(directory, exist_ok=True)
    make_authority(directory, "ca", "Test Authority")
    make_authority(directory, "other_ca", "Unrelated Authority")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=directory)
    with open(os.path.join(directory, "server.ext"), "w", encoding="ascii") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=directory)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    routes = {}
    log_path = ""
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    def do_GET(self):
        self.record()
        path = self.path.split("?", 1)[0]
        if "://" in path:  # absolute form: we are being used as a proxy
            path = "/" + path.split("://", 1)[1].partition("/")[2]
        if path.startswith("/hop/"):
            _, _, count, rest = path.split("/", 3)
            target = "/" + rest if int(count) == 0 else "/hop/%d/%s" % (int(count) - 1, rest)
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        route = self.routes.get(path)
        if route is None:
            route = {"status": 404, "body": "no such route"}
        time.sleep(route.get("delay", 0))
        chunks = [c.encode("utf-8") for c in route.get("chunks", [])]
        if "body_hex" in route:
            body = bytes.fromhex(route["body_hex"])
        else:
            body = route.get("body", "").encode("utf-8")
        if chunks:
            body = b"".join(chunks)
        self.send_response(route.get("status", 200))
        headers = route.get("headers", [])
        for name, value in headers.items() if isinstance(headers, dict) else headers:
            self.send_header(name, value)
        if route.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if chunks:
            for chunk in chunks:
                self.wfile.write(chunk)
                self.wfile.flush()
                time.sleep(route.get("chunk_delay", 0))
        else:
            self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls-dir")
    args = parser.parse_args()
    with open(args.routes, encoding="utf-8") as f:
        Handler.routes = json.load(f)
    Handler.log_path = args.log
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls_dir:
        make_tls_material(args.tls_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(args.tls_dir, "server.pem"), os.path.join(args.tls_dir, "server.key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
