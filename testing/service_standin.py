#!/usr/bin/env python3
"""Loopback stand-in of the outside services, for tests only.

Serves HTTPS (a certificate of the test's own authority) and plain HTTP on
127.0.0.1 (::1 with --ipv6), on ports the kernel picks, printed as "ports <https> <http>". Each
request is answered from the script file (read anew on every request) and
recorded, one line per request, in the records file:
    method TAB target TAB chunked(0/1) TAB body length TAB body SHA-256 TAB headers
    TAB the body's first 4 KiB in hex
with the headers as "Name: value" joined by 0x1e. Bodies are hashed as they
arrive; only their first 4 KiB are kept.

Script lines: key TAB status TAB framing TAB stall-ms TAB body-hex TAB headers
[TAB trickle-ms] where key is a path ("/V1/MD") or a prefix ending in "*" ("/V1/PD/*"),
framing is "length", "chunked", "close" or "trickle" (a byte every trickle-ms, 1000 by
default), and headers are "Name: value" joined by 0x1e. Unscripted paths answer 200
with an empty body.
"""
import argparse
import hashlib
import http.server
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import warnings

# TLS 1.0 is asked for on purpose by the tests that need a server refusing newer versions.
warnings.simplefilter("ignore", DeprecationWarning)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply_for(self, path):
        best = None
        try:
            with open(self.server.script_path, encoding="utf-8") as f:
                for line in f:
                    parts = line.rstrip("\n").split("\t")
                    if len(parts) < 6:
                        continue
                    key = parts[0]
                    if key == path or (key.endswith("*") and path.startswith(key[:-1])):
                        if best is None or len(key) > len(best[0]):
                            best = parts
        except FileNotFoundError:
            pass
        if best is None:
            return 200, "length", 0, b"", [], 1000
        headers = [h for h in best[5].split("\x1e") if h]
        trickle_ms = int(best[6]) if len(best) > 6 else 1000
        return int(best[1]), best[2], int(best[3]), bytes.fromhex(best[4]), headers, trickle_ms

    HEAD_LIMIT = 4096

    def _read_body(self):
        digest = hashlib.sha256()
        length = 0
        self.body_head = b""
        chunked = "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()
        if chunked:
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                remaining = size
                while remaining:
                    data = self.rfile.read(min(remaining, 1 << 20))
                    if not data:
                        return chunked, length, digest.hexdigest()
                    digest.update(data)
                    self._keep_head(data)
                    length += len(data)
                    remaining -= len(data)
                self.rfile.readline()
        else:
            remaining = int(self.headers.get("Content-Length") or 0)
            while remaining:
                data = self.rfile.read(min(remaining, 1 << 20))
                if not data:
                    break
                digest.update(data)
                self._keep_head(data)
                length += len(data)
                remaining -= len(data)
        return chunked, length, digest.hexdigest()

    def _keep_head(self, data):
        room = self.HEAD_LIMIT - len(self.body_head)
        if room > 0:
            self.body_head += data[:room]

    def _handle(self):
        chunked, length, sha = self._read_body()
        path = self.path.split("?", 1)[0]
        headers = "\x1e".join(f"{k}: {v}" for k, v in self.headers.items())
        with self.server.records_lock, open(self.server.records_path, "a", encoding="utf-8") as f:
            f.write(f"{self.command}\t{self.path}\t{int(chunked)}\t{length}\t{sha}\t{headers}"
                    f"\t{self.body_head.hex()}\n")
        status, framing, stall_ms, body, extra, trickle_ms = self._reply_for(path)
        if stall_ms:
            time.sleep(stall_ms / 1000.0)
        self.send_response(status)
        for h in extra:
            name, _, value = h.partition(": ")
            self.send_header(name, value)
        if framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 7):
                piece = body[i:i + 7]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif framing == "trickle":
            # The body a byte at a time: a transfer that is slow but alive.
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(trickle_ms / 1000.0)
            except OSError:
                self.close_connection = True
        elif framing == "close":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Server6(Server):
    address_family = socket.AF_INET6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls10-only", action="store_true")
    parser.add_argument("--ipv6", action="store_true")
    args = parser.parse_args()
    script = os.path.join(args.dir, "script.tsv")
    records = os.path.join(args.dir, "records.tsv")
    lock = threading.Lock()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.dir, "server.pem"), os.path.join(args.dir, "server.key"))
    if args.tls10_only:
        context.set_ciphers("ALL:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1

    base = Server6 if args.ipv6 else Server
    host = "::1" if args.ipv6 else "127.0.0.1"

    class TlsServer(base):
        def get_request(self):
            sock, addr = super().get_request()
            return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

        def finish_request(self, request, client_address):
            try:
                request.do_handshake()
            except (ssl.SSLError, OSError):
                return
            super().finish_request(request, client_address)

    servers = [TlsServer((host, 0), Handler), base((host, 0), Handler)]
    for s in servers:
        s.script_path, s.records_path, s.records_lock = script, records, lock
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(f"ports {servers[0].server_address[1]} {servers[1].server_address[1]}", flush=True)
    # Ends with the test: standard input closes when the test process goes.
    sys.stdin.read()


if __name__ == "__main__":
    main()
