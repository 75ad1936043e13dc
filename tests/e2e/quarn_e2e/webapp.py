"""The fixture web application of a session (tests/fixtures/webapp) on https://localhost: its
certificate, which the test build trusts, and its control interface, which records what the
program asked and what its pages reported."""

import http.client
import json
import os
import ssl
import subprocess

from .process import Peer
from .vocabulary import FIXTURES, Failure, check, read_line, redact, wait_for

WEBAPP = os.path.join(FIXTURES, "webapp", "server.js")


class WebApp(Peer):
    """cert and key are the certificate's files once made; port is where it listens."""

    def __init__(self, session):
        super().__init__(session)
        self.cert = self.key = None
        self._tls = None
        self.port = 443

    def make_certificate(self):
        """The web app's certificate, which the test build trusts; made once per session."""
        if self.cert:
            return
        self.cert = os.path.join(self.session.root, "cert.pem")
        self.key = os.path.join(self.session.root, "key.pem")
        made = subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-keyout", self.key, "-out", self.cert],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        check(made.returncode == 0, f"openssl could not make the certificate: {made.stderr.decode(errors='replace')}")
        self._tls = ssl.create_default_context(cafile=self.cert)

    def start(self):
        self.make_certificate()
        server = self.spawn("webapp", ["node", WEBAPP, "--cert", self.cert, "--key", self.key,
                                       "--port", "443"], stdout_pipe=True)
        try:
            line = read_line(server.popen.stdout, 30, "the web app fixture")
        except Failure as failure:
            server.popen.poll()
            raise Failure(f"{failure}; its stderr: {server.stderr()!r} (port 443 needs root, a network "
                          "namespace of its own, or net.ipv4.ip_unprivileged_port_start at most 443)") from None
        check(line.startswith("listening"), f"the web app fixture said {line!r}")
        return server

    def use(self, port, cert):
        """Talks from here on to a fixture web app that another program started."""
        self.port, self.cert = port, cert
        self._tls = ssl.create_default_context(cafile=cert)

    def request(self, method, path, body=None):
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self._tls, timeout=30)
        try:
            data = None if body is None else json.dumps(body).encode()
            headers = {"content-type": "application/json"} if data is not None else {}
            connection.request(method, path, body=data, headers=headers)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read().decode("utf-8", "replace")
        finally:
            connection.close()

    def control(self, method, path, body=None):
        status, _, text = self.request(method, path, body)
        check(status == 200, f"fixture {method} {path} answered {status}: {text}")
        return json.loads(text)

    def configure(self, **settings):
        return self.control("POST", "/__control/config", settings)

    def release_desktop(self):
        self.control("POST", "/__control/release", {})

    def queue_command(self, name, args=None):
        return self.control("POST", "/__control/command", {"name": name, "args": args or {}})["id"]

    def requests(self, path=None):
        seen = self.control("GET", "/__requests")
        return [r for r in seen if path is None or r["path"] == path]

    def reports(self, kind=None):
        seen = self.control("GET", "/__reports")
        return [r for r in seen if kind is None or r["kind"] == kind]

    def last_seq(self):
        """The fixture's latest sequence number: later requests and reports have greater ones."""
        return max([r["seq"] for r in self.requests() + self.reports()] + [0])

    def wait_request(self, path, timeout=30.0, after=0):
        """The first recorded request for path with a sequence number greater than after."""
        found = {}

        def probe():
            hits = [r for r in self.requests(path) if r["seq"] > after]
            if hits:
                found["hit"] = hits[0]
                return True, None
            return False, "requests so far: " + redact(str([r["url"] for r in self.requests()]), self.session.secrets)
        wait_for(f"a request for {path}", probe, timeout)
        self.session.note(f"request {found['hit']['url']}")
        return found["hit"]

    def wait_report(self, kind, timeout=30.0):
        """The page's first report of kind ("hello", "loaded", "answer")."""
        def probe():
            hits = self.reports(kind)
            return (True, hits[0]) if hits else (False, "page reports so far: " + redact(
                json.dumps(self.reports()), self.session.secrets))
        report = wait_for(f"the page's {kind} report", probe, timeout)
        self.session.note(f"page report {kind}")
        return report

    def wait_answer(self, name=None, command_id=None, timeout=30.0):
        found = {}

        def probe():
            answers = [a for a in self.reports("answer")
                       if (name is None or a["name"] == name) and (command_id is None or a["id"] == command_id)]
            if answers:
                found["answer"] = answers[0]
                return True, None
            return False, "page reports so far: " + redact(json.dumps(self.reports()), self.session.secrets)
        wait_for(f"the page's answer to {name or command_id}", probe, timeout)
        self.session.note(f"answer to {found['answer']['name']}: ok={found['answer'].get('ok')}")
        return found["answer"]
