"""What the end-to-end cases, the peers of their world and the benchmarks all speak: the
program's identity, failing and skipping, waits with deadlines that say what they saw, and
hiding secrets from what is shown."""

import os
import select
import time
import urllib.parse

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures")

APP_IDENTIFIER = "app.quarn.desktop.staging"
WINDOW_TITLE = "Quarn Staging"
ORIGIN = "https://localhost"
USER_AGENT = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              "Version/17.4 Safari/605.1.15 QuarnDesktop/0.1.2")

SKIP = 77  # ctest's SKIP_RETURN_CODE for the e2e entries


class Failure(AssertionError):
    pass


class Skip(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, probe, timeout=30.0, interval=0.05):
    """Calls probe() until it answers (True, value); fails after timeout with the last thing
    probe() reported seeing."""
    deadline = time.monotonic() + timeout
    seen = None
    while True:
        done, seen = probe()
        if done:
            return seen
        if time.monotonic() >= deadline:
            raise Failure(f"{what}: not seen within {timeout:.0f} s; last seen: {seen}")
        time.sleep(interval)


def read_line(stream, timeout, what):
    deadline = time.monotonic() + timeout
    buffer = b""
    fd = stream.fileno()
    while b"\n" not in buffer:
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failure(f"{what}: no line within {timeout:.0f} s (read {buffer!r})")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                raise Failure(f"{what}: ended before its line (read {buffer!r})")
            buffer += chunk
    return buffer.split(b"\n", 1)[0].decode("utf-8", "replace")


def redact(text, secrets):
    for secret in secrets:
        if secret:
            text = text.replace(secret, "<secret>")
    return text


def form_pairs(query):
    return urllib.parse.parse_qsl(query.lstrip("?"), keep_blank_values=True)
