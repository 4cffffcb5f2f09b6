#!/usr/bin/env python3
"""A local HTTPS server for the updater tests.

usage: https_server.py DIR
Makes a certificate authority and a server certificate for 127.0.0.1 in DIR
(ca.pem is what the client trusts), serves DIR/www over HTTPS on a free port and
writes that port to DIR/port when it is ready. Request headers are appended to
DIR/requests.log. It ends when DIR/stop appears or DIR is removed (a test under Wine
cannot signal a Linux process), and after ten minutes whatever happens. Special paths for the failure cases:
  /nolength/NAME        the file without Content-Length (body ends with the connection)
  /cut/NAME             Content-Length of the whole file, half the body, then the connection drops
  /redirect-http/NAME   302 to the same file over plain HTTP
  /redirect-https/NAME  302 to /update/NAME on this server
  /status/CODE          an empty answer with that status
Everything else is served from DIR/www with its length; a missing file is 404.
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

base = sys.argv[1]
www = os.path.join(base, "www")
os.makedirs(www, exist_ok=True)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


ca_key, ca_pem = os.path.join(base, "ca.key"), os.path.join(base, "ca.pem")
key, csr, pem = os.path.join(base, "server.key"), os.path.join(base, "server.csr"), os.path.join(base, "server.pem")
ext = os.path.join(base, "ext.cnf")
openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=Kestrelynx Test CA")
openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
with open(ext, "w") as f:
    # Schannel's check of a host against an extra authority's certificate (curl on Windows)
    # compares DNS names only, so the address is named both ways.
    f.write("subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\nbasicConstraints=CA:FALSE\n")
openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem, "-days", "2",
        "-extfile", ext)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(base, "requests.log"), "a") as log:
            log.write(self.path + "\n" + str(self.headers) + "\n")
        path = urllib.parse.urlparse(self.path).path
        parts = path.strip("/").split("/", 1)
        kind, name = (parts[0], parts[1]) if len(parts) == 2 else ("", parts[0])
        if kind == "stall":  # reached, then no answer for longer than the clients wait
            time.sleep(3)
            return
        if kind == "status":
            self.send_response(int(name))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if kind == "redirect-http":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/update/%s" % (self.server.server_port, name))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if kind == "redirect-https":
            self.send_response(302)
            self.send_header("Location", "/update/" + name)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        file = os.path.join(www, urllib.parse.unquote(name))
        if not os.path.isfile(file):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = open(file, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if kind == "nolength":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            # A body ended by the connection needs an orderly TLS close (Schannel treats
            # a missing close notification as a broken transfer, as it should).
            try:
                self.request.settimeout(1)  # the client need not answer the close
                self.request.unwrap()
            except (OSError, ValueError):
                pass
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if kind == "slow":
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            time.sleep(1.5)
            self.wfile.write(data[len(data) // 2:])
            return
        if kind == "cut":
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(pem, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(base, "port.tmp"), "w") as f:
    f.write(str(server.server_port))
os.replace(os.path.join(base, "port.tmp"), os.path.join(base, "port"))


def watch():
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline and os.path.isdir(base) and not os.path.exists(os.path.join(base, "stop")):
        time.sleep(0.1)
    server.shutdown()


threading.Thread(target=watch, daemon=True).start()
server.serve_forever()
