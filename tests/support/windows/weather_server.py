#!/usr/bin/env python3
"""Local stand-in for the geolocation and forecast services, serving recorded answers.

Prints the port it listens on, then serves until killed."""
import http.server
import pathlib
import sys

FIXTURES = pathlib.Path(sys.argv[1])
ROUTES = {
    "/v1/ip/geo.json": "geolocation_numbers.json",
    "/v1/forecast": "forecast_berlin.json",
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = ROUTES.get(self.path.split("?", 1)[0])
        if name is None:
            self.send_error(404)
            return
        body = (FIXTURES / name).read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
