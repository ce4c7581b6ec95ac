"""A small HTTPS file server on 127.0.0.1 for the updater's tests.

Serves the files of --dir. Besides plain paths it answers:
  /status/<code>             that status with a short body
  /redirect/<path>           302 to https://127.0.0.1:<port>/<path>
  /redirect-http/<path>      302 to http://127.0.0.1:<port>/<path>
  /nolength/<path>           the file without a Content-Length header
  /slow/<path>               the file with its Content-Length, one byte every 0.2 s
  /paced/<path>              the file with its Content-Length, 64 KiB every 0.1 s
Every request's path and headers are appended, one JSON object a line, to --log.
The chosen port is written to --port-file once the server listens.
"""

import argparse
import http.server
import json
import os
import ssl
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    root = os.path.abspath(args.dir)

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *_):
            pass

        def record(self):
            with open(args.log, "a") as f:
                f.write(json.dumps({"path": self.path, "headers": dict(self.headers.items())}) + "\n")

        def answer(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            if not any(name == "Content-Length" for name, _ in headers) and body is not None:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if body:
                self.wfile.write(body)

        def do_GET(self):
            self.record()
            path = self.path.split("?", 1)[0]
            port = self.server.server_address[1]
            if path.startswith("/status/"):
                code = int(path[len("/status/"):])
                return self.answer(code, b"status page\n")
            if path.startswith("/redirect/"):
                return self.answer(302, b"", [("Location", f"https://127.0.0.1:{port}/{path[len('/redirect/'):]}")])
            if path.startswith("/redirect-http/"):
                return self.answer(302, b"",
                                   [("Location", f"http://127.0.0.1:{port}/{path[len('/redirect-http/'):]}")])
            no_length = path.startswith("/nolength/")
            if no_length:
                path = "/" + path[len("/nolength/"):]
            # (bytes, seconds) per step for the paced answers.
            pace = {"/slow/": (1, 0.2), "/paced/": (65536, 0.1)}.get(path[:path.find("/", 1) + 1])
            if pace:
                path = "/" + path[path.find("/", 1) + 1:]
            file = os.path.abspath(os.path.join(root, path.lstrip("/")))
            if not file.startswith(root + os.sep) or not os.path.isfile(file):
                return self.answer(404, b"not found\n")
            with open(file, "rb") as f:
                body = f.read()
            if pace:
                # /slow/ is never quite stalled and never done: only an overall deadline ends it.
                step, pause = pace
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                for i in range(0, len(body), step):
                    self.wfile.write(body[i:i + step])
                    time.sleep(pause)
                return
            if no_length:
                # HTTP/1.0: the end of the connection ends the body.
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.end_headers()
                self.wfile.write(body)
                return
            self.answer(200, body, [("Content-Type", "application/octet-stream"), ("Content-Length", str(len(body)))])

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    # Clients that refuse the certificate or stop reading are part of the tests.
    server.handle_error = lambda request, client_address: None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
