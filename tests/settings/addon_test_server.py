"""A loopback HTTPS server for the add-on page's tests and bench.

Serves files of ROOT: a request path maps to the file named by the path with "/" turned into
"_" (leading "/" dropped); NAME.redirect answers 302 to its contents. Every request path is
appended to LOG. Prints the port, then serves until killed.
usage: addon_test_server.py ROOT LOG CERT KEY
"""
import http.server
import os
import ssl
import sys

root, log, cert, key = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        name = os.path.join(root, self.path.lstrip("/").replace("/", "_"))
        if os.path.exists(name + ".redirect"):
            with open(name + ".redirect") as f:
                target = f.read().strip()
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not os.path.isfile(name):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(os.path.getsize(name)))
        self.end_headers()
        try:
            with open(name, "rb") as f:
                while True:
                    block = f.read(1 << 20)
                    if not block:
                        break
                    self.wfile.write(block)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
