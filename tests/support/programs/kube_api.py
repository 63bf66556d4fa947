#!/usr/bin/env python3
"""A small Kubernetes API server for tests, over HTTPS on 127.0.0.1.

Usage: kube_api.py CONFIG.json PORT CERT KEY LOG

CONFIG holds {"clusters": {name: {path: route}}} where a route is one of
  {"document": value}            served as it is (discovery replies),
  {"items": [...], "kind": K}    a list, paged by the "limit" query parameter
                                 with continue tokens holding "+", "/" and "="
                                 (K, "List" unless given, is the list's kind)
  {"items": [...], "repeat": true}  a list whose every page names the same token
  {"text": "..."}                a body that is not JSON
  {"status": 503}                a failure of that status (a Status object)
and {"tokens": {token: [cluster, access]}}: the token reads that cluster, with
access "all" or "no-secrets"; any other bearer token is refused with 401, and
"no-secrets" gets 403 on paths naming secrets. Every request is appended to LOG as "path?query token".
"""
import base64
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

config_path, port, cert, key, log_path = sys.argv[1:6]
with open(config_path, encoding="utf-8") as f:
    config = json.load(f)
clusters = config.get("clusters", {})
tokens = config.get("tokens", {})
log_lock = threading.Lock()
pages_served = {}
VERSION = {"major": "1", "minor": "28", "gitVersion": "v1.28.0", "platform": "linux/amd64"}


def token_for(offset):
    return "o+/=" + base64.b64encode(str(offset).encode()).decode()


def offset_of(token):
    if not token.startswith("o+/="):
        raise ValueError(token)
    return int(base64.b64decode(token[4:]).decode())


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def status(self, code, reason):
        self.reply(code, {"kind": "Status", "apiVersion": "v1", "status": "Failure", "reason": reason, "code": code})

    def do_GET(self):
        url = urlsplit(self.path)
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        with log_lock, open(log_path, "a", encoding="utf-8") as log:
            log.write(f"{url.path}?{url.query} {token}\n")
        if token not in tokens:
            return self.status(401, "Unauthorized")
        cluster, access = tokens[token]
        routes = clusters[cluster]
        if access == "no-secrets" and "/secrets" in url.path:
            return self.status(403, "Forbidden")
        if url.path == "/version":
            return self.reply(200, VERSION)
        route = routes.get(url.path)
        if route is None:
            return self.status(404, "NotFound")
        if "document" in route:
            return self.reply(200, route["document"])
        if "status" in route:
            return self.status(route["status"], "ServiceUnavailable" if route["status"] == 503 else "Failure")
        if "text" in route:
            return self.reply(200, route["text"].encode(), "text/plain")
        query = parse_qs(url.query, keep_blank_values=True)
        items = route["items"]
        limit = int(query.get("limit", ["0"])[0]) or len(items) or 1
        start = offset_of(query["continue"][0]) if "continue" in query else 0
        if route.get("repeat"):
            # Every page names the same token; the items go on, so only the
            # token gives the repetition away.
            with log_lock:
                served = pages_served.get(url.path, 0) if "continue" in query else 0
                pages_served[url.path] = served + 1
            start = served * limit
        page = items[start:start + limit]
        metadata = {"resourceVersion": "1"}
        if route.get("repeat"):
            metadata["continue"] = token_for(0)
        elif start + limit < len(items):
            metadata["continue"] = token_for(start + limit)
        kind = route.get("kind", "List")
        self.reply(200, {"kind": kind, "apiVersion": "v1", "metadata": metadata, "items": page})


server = ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
