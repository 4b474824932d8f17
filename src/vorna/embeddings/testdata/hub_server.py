#!/usr/bin/python3
"""A stand-in for the model hub, for the download tests. Loopback only.

Serves one repository from a snapshot directory in the hub's URL layout:
  GET /api/models/{repo}/revision/main   -> {"sha": ..., "siblings": [...]}
  GET /{repo}/resolve/{revision}/{file}  -> the file; model.safetensors is
      answered with a redirect to /lfs/{sha256} carrying X-Linked-Etag, as
      the hub does for large files; others carry an ETag.
Prints the port it listens on, logs every requested path to --log, and
exits when its standard input closes or after --lifetime seconds.

Options: --bad-hash FILE reports a wrong SHA-256 for FILE; --extra NAME adds
a listed file that is not served (repeatable).
"""

import argparse
import hashlib
import http.server
import json
import os
import sys
import threading


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--snapshot", required=True)
    ap.add_argument("--repo", required=True)
    ap.add_argument("--revision", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--bad-hash", default="")
    ap.add_argument("--extra", action="append", default=[])
    ap.add_argument("--lifetime", type=float, default=120.0)
    args = ap.parse_args()

    files = {}
    for base, _, names in os.walk(args.snapshot):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, args.snapshot)] = f.read()
    by_sha = {hashlib.sha256(data).hexdigest(): data for data in files.values()}
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def send(self, status, body=b"", headers=()):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            with log_lock, open(args.log, "a") as f:
                f.write(self.path + "\n")
            api = "/api/models/%s/revision/main" % args.repo
            resolve = "/%s/resolve/%s/" % (args.repo, args.revision)
            if self.path == api:
                siblings = [{"rfilename": n} for n in sorted(files)] + [{"rfilename": n} for n in args.extra]
                body = json.dumps({"id": args.repo, "sha": args.revision, "siblings": siblings}).encode()
                self.send(200, body, [("Content-Type", "application/json")])
            elif self.path.startswith(resolve) and self.path[len(resolve):] in files:
                name = self.path[len(resolve):]
                data = files[name]
                sha = hashlib.sha256(data).hexdigest()
                reported = ("0" * 64) if name == args.bad_hash else sha
                if name == "model.safetensors":
                    self.send(302, b"", [("Location", "/lfs/" + sha), ("X-Linked-Etag", '"%s"' % reported),
                                         ("ETag", '"not-the-hash"')])
                else:
                    tag = hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()
                    self.send(200, data, [("ETag", '"%s"' % (reported if args.bad_hash == name else tag))])
            elif self.path.startswith("/lfs/") and self.path[5:] in by_sha:
                self.send(200, by_sha[self.path[5:]], [("ETag", '"storage-etag"')])
            else:
                self.send(404, b"not found")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)

    def stop_when_parent_goes():
        sys.stdin.read()
        server.shutdown()

    threading.Thread(target=stop_when_parent_goes, daemon=True).start()
    threading.Timer(args.lifetime, server.shutdown).start()
    server.serve_forever()
    os._exit(0)


if __name__ == "__main__":
    main()
