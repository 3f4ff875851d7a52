#!/usr/bin/env python3
"""Peak memory and requests of a fix-PR run whose guidance answers are large.

A small HTTP server plays the SCA server: a listing of COMPONENTS entries
(pages of 1000), each with its own component and origin, so the run asks
for as many upgrade-guidance requests. The first guidance answer comes
DELAY seconds late; every other one is gzip of 67,000,000 spaces (about
65 KB on the wire, just under the 64 MiB body limit once decoded), or, with
PAD_MIB set, plain JSON padded with spaces to that many MiB. The program is
run once sequentially and once with PARALLEL requests in flight, under
/usr/bin/time, and the peak RSS of each is printed, with the requests the
server saw (against the sequential run's: answers stopped for the budget
of answers sent ahead and fetched again show here; the target is at most
1.05 times).

  bench/ahead_memory.py BINARY [PARALLEL=64] [COMPONENTS=70] [DELAY=2] [PAD_MIB=0]

The budget case: bench/ahead_memory.py BINARY 64 1000 10 16 (and 1, 4).
"""
import gzip
import http.server
import json
import os
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

binary = sys.argv[1]
parallel = int(sys.argv[2]) if len(sys.argv) > 2 else 64
components = int(sys.argv[3]) if len(sys.argv) > 3 else 70
delay = float(sys.argv[4]) if len(sys.argv) > 4 else 2.0
pad_mib = int(sys.argv[5]) if len(sys.argv) > 5 else 0

BOMB = gzip.compress(b" " * 67_000_000, 9)
PAGE = 1000
seen = [0]
seen_lock = threading.Lock()
BOM_TYPE = "application/vnd.quarmondsoftware.bill-of-materials-6+json"
COMPONENT_TYPE = "application/vnd.quarmondsoftware.component-detail-5+json"
GUIDANCE = b'{"shortTerm":{"versionName":"2.0"}}'
PADDED = GUIDANCE + b" " * max(0, (pad_mib << 20) - len(GUIDANCE))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, body, content_type, extra=()):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def count(self):
        with seen_lock:
            seen[0] += 1

    def do_POST(self):
        self.count()
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        self.send(b'{"bearerToken":"bearer-1"}', "application/json")

    def do_GET(self):
        self.count()
        base = "http://%s:%d" % self.server.server_address
        path = self.path.split("?")[0]
        query = dict(p.split("=", 1) for p in self.path.partition("?")[2].split("&") if "=" in p)
        if path == "/api/projects":
            body = {"items": [{"name": "app", "_meta": {"links": [
                {"rel": "versions", "href": base + "/api/projects/P1/versions"}]}}]}
            return self.send(json.dumps(body).encode(), "application/json")
        if path == "/api/projects/P1/versions":
            body = {"items": [{"versionName": "1.0",
                               "_meta": {"href": base + "/api/projects/P1/versions/V1"}}]}
            return self.send(json.dumps(body).encode(), "application/json")
        if path.endswith("/vulnerable-bom-components"):
            items = []
            offset = int(query.get("offset", "0"))
            for c in range(offset, min(components, offset + PAGE)):
                cv = "%s/api/components/c%d/versions/v%d" % (base, c, c)
                items.append({
                    "componentVersion": cv, "componentName": "comp-%d" % c,
                    "componentVersionName": "1.%d" % c,
                    "componentVersionOriginName": "npmjs",
                    "componentVersionOriginId": "origin-%d" % c,
                    "_meta": {"links": [{"rel": "vulnerabilities",
                                         "href": cv + "/origins/o%d/vulnerabilities" % c}]},
                    "vulnerabilityWithRemediation": {
                        "vulnerabilityName": "CVE-%d" % c, "description": "d",
                        "remediationStatus": "NEW", "severity": "HIGH"}})
            body = {"totalCount": components, "items": items}
            return self.send(json.dumps(body).encode(), BOM_TYPE)
        if path.endswith("/upgrade-guidance"):
            if "/c0/" in path:
                time.sleep(delay)
                return self.send(b'{"shortTerm":{"versionName":"2.0"}}', COMPONENT_TYPE)
            if pad_mib:
                return self.send(PADDED, COMPONENT_TYPE)
            return self.send(BOMB, COMPONENT_TYPE, [("Content-Encoding", "gzip")])
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def handle_error(self, request, client_address):
        pass  # the client closes connections it no longer needs


def run(work, base, n):
    with open(os.path.join(work, "state.json"), "w") as f:
        json.dump({"data": {
            "quarmondsca": {"url": base, "token": "t", "scan": {"full": True},
                            "automation": {"prComment": False}, "fixpr": {"enabled": True}},
            "marrick": {"completed": True, "results": {"path": os.path.join(work, "results")}}}}, f)
    env = dict(os.environ, QUARMOND_SCA_PARALLEL_REQUESTS=str(n))
    t0 = time.time()
    p = subprocess.run(["/usr/bin/time", "-f", "peak-kb %M", binary,
                        os.path.join(work, "state.json")],
                       env=env, capture_output=True, text=True)
    wall = time.time() - t0
    lines = (p.stdout + p.stderr).splitlines()
    peak_kb = int([l for l in lines if l.startswith("peak-kb ")][-1].split()[1])
    said = [l for l in lines if l.strip() and not l.startswith(("peak-kb ", "Command exited"))]
    return p.returncode, peak_kb, wall, said[-1] if said else ""


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://%s:%d" % server.server_address
    with tempfile.TemporaryDirectory() as work:
        status_dir = os.path.join(work, "results", "runs", "2024-01-02-1", "status")
        os.makedirs(status_dir)
        with open(os.path.join(status_dir, "status.json"), "w") as f:
            json.dump({"projectName": "app", "projectVersion": "1.0"}, f)
        sequential = 0
        for n in (1, parallel):
            with seen_lock:
                seen[0] = 0
            rc, peak_kb, wall, last = run(work, base, n)
            with seen_lock:
                requests = seen[0]
            sequential = sequential or requests
            print("%2d in flight: status %d, peak RSS %.0f MB, %.1f s, %d requests (%.3fx);"
                  " last line: %s" % (n, rc, peak_kb / 1000, wall, requests,
                                     requests / sequential, last[:160]))
    server.shutdown()


main()
