#!/usr/bin/env python3
"""Serves a small release feed over HTTPS on 127.0.0.1 with a self-signed
certificate, so the start-up update check of a benchmarked build goes as far as
it does on a connected machine (a name that resolves, a TLS handshake).

Usage: bench/App/https-feed.py PORT  (prints "ready" once listening; Ctrl+C stops)
"""
import http.server
import os
import ssl
import subprocess
import sys
import tempfile

FEED = b"""<?xml version="1.0"?>
<rss><channel><item><sparkle:version xmlns:sparkle="s">0.0.1</sparkle:version>
<link>https://127.0.0.1/releases/0.0.1</link></item></channel></rss>
"""


class Feed(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(FEED)))
        self.end_headers()
        self.wfile.write(FEED)

    def log_message(self, fmt, *args):
        sys.stderr.write("feed: " + (fmt % args) + "\n")


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8443
    with tempfile.TemporaryDirectory() as d:
        key, cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Feed)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        print("ready", flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
