"""A page loaded in headless Chromium, read through the DevTools protocol over a pipe.

Chromium started with --remote-debugging-pipe reads protocol messages from file descriptor 3 and
writes its answers and events to descriptor 4, each a JSON text ended by a NUL byte: no port to
take, nothing but the standard library. `load_page` opens one file, waits until the page says it
is ready (or its load event, for a page that never says so), and returns what a test looks at: the
values of JavaScript expressions evaluated then, the console's errors and the script exceptions,
every request that left the file, and a screenshot.
"""

from __future__ import annotations

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest


def chromium() -> str:
    """The browser's command; skips the test where there is none, and fails it in CI."""
    for name in ("chromium", "chromium-browser", "google-chrome"):
        found = shutil.which(name)
        if found is not None:
            return found
    message = "no chromium to load the page in (Debian: apt-get install chromium)"
    if os.environ.get("CI", "").lower() == "true":
        pytest.fail(message, pytrace=False)
    pytest.skip(message)


# A report says it is ready once its plots are drawn; any other page when it has loaded.
_READY = (
    "document.readyState === 'complete' && (document.body.dataset.ready === 'yes' "
    "|| !document.getElementById('report-data'))"
)


# An expression whose name starts so gives [x0, y0, x1, y1]; the mouse then drags across them
# with the left button held, as a person selects in a plot, before the next expression runs.
DRAG = "drag_"
# An expression whose name starts so gives [x, y]; the mouse then rests there (a hover).
HOVER = "hover_"
# An expression whose name starts so gives [x, y, condition]: the mouse clicks at x, y until the
# JavaScript `condition` holds (up to 10 tries). A plot answers a click with what hovering there
# found, which it works out a moment after the mouse arrived, later still on a busy machine.
CLICK = "click_"


def _drag(call: Any, start: tuple[float, float], end: tuple[float, float]) -> None:
    """Press the left button at `start`, move to `end` in steps and release it there (a click
    where both are the same point)."""
    call("Input.dispatchMouseEvent", type="mouseMoved", x=start[0], y=start[1])
    time.sleep(0.2)  # for the plot's hover there to settle (see CLICK)
    steps = [
        (start[0] + (end[0] - start[0]) * step / 8, start[1] + (end[1] - start[1]) * step / 8)
        for step in range(1, 9)
    ]
    events = [("mousePressed", start, 1)] + [("mouseMoved", point, 1) for point in steps]
    for kind, (x, y), buttons in [*events, ("mouseReleased", end, 0)]:
        press = {"clickCount": 1} if kind != "mouseMoved" else {}
        call(
            "Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", buttons=buttons, **press
        )


@dataclass
class Page:
    values: dict[str, Any]
    errors: list[str] = field(default_factory=list)
    requests: list[str] = field(default_factory=list)
    screenshot: bytes = b""
    seconds_to_ready: float = 0.0


class _Pipe:
    def __init__(self, process: subprocess.Popen[bytes], to_browser: int, from_browser: int):
        self._process = process
        self._out = to_browser
        self._in = from_browser
        self._buffer = b""
        self._next_id = 0
        self.events: list[dict[str, Any]] = []

    def send(
        self, method: str, timeout: float, session: str | None = None, **params: Any
    ) -> dict[str, Any]:
        """Call `method` (in the page's `session`, or on the browser) and wait for its answer,
        keeping the events that arrive meanwhile."""
        self._next_id += 1
        number = self._next_id
        message: dict[str, Any] = {"id": number, "method": method, "params": params}
        if session is not None:
            message["sessionId"] = session
        os.write(self._out, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + max(timeout, 0.0)
        while True:
            reply = self.receive(deadline)
            if reply is None:
                raise TimeoutError(f"no answer to {method} within {timeout:.1f} s")
            if reply.get("id") == number:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                result: dict[str, Any] = reply.get("result", {})
                return result
            self.events.append(reply)

    def receive(self, deadline: float) -> dict[str, Any] | None:
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or self._process.poll() is not None:
                return None
            ready, _, _ = select.select([self._in], [], [], left)
            if ready:
                chunk = os.read(self._in, 1 << 20)
                if not chunk:
                    return None
                self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        parsed: dict[str, Any] = json.loads(message)
        return parsed


def load_page(
    path: Path,
    expressions: dict[str, str],
    timeout: float = 60.0,
    width: int = 1280,
    full_page: bool = False,
) -> Page:
    """Load `path` headless and evaluate each of `expressions` once the page is ready, in order
    (one named DRAG..., HOVER... or CLICK... also moves the mouse, see there); the screenshot
    shows the window, or the whole page with `full_page`."""
    command = chromium()
    profile = tempfile.mkdtemp(prefix="varnica-chromium-")
    to_browser_read, to_browser_write = os.pipe()
    from_browser_read, from_browser_write = os.pipe()

    def child_fds() -> None:
        # Out of the way first, so that neither end is overwritten when it already is 3 or 4.
        reading = fcntl.fcntl(to_browser_read, fcntl.F_DUPFD, 10)
        writing = fcntl.fcntl(from_browser_write, fcntl.F_DUPFD, 10)
        os.dup2(reading, 3)
        os.dup2(writing, 4)

    # The browser is not under test: no sanitizer runtime preloaded into it.
    environment = {
        name: value
        for name, value in os.environ.items()
        if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")
    }
    process = subprocess.Popen(
        [
            command,
            "--headless",
            "--no-sandbox",  # root in CI; the page is our own file
            "--disable-gpu",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-extensions",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--remote-debugging-pipe",
            f"--user-data-dir={profile}",
            f"--window-size={width},900",
            "about:blank",
        ],
        env=environment,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        preexec_fn=child_fds,
        pass_fds=(3, 4),  # kept open past the closing of the rest, which follows preexec_fn
    )
    for descriptor in (to_browser_read, from_browser_write):
        os.close(descriptor)
    pipe = _Pipe(process, to_browser_write, from_browser_read)
    try:
        deadline = time.monotonic() + timeout
        target = pipe.send("Target.createTarget", timeout, url="about:blank")["targetId"]
        session = pipe.send("Target.attachToTarget", timeout, targetId=target, flatten=True)[
            "sessionId"
        ]

        def call(method: str, **params: Any) -> dict[str, Any]:
            return pipe.send(method, deadline - time.monotonic(), session, **params)

        for domain in ("Page", "Runtime", "Log", "Network"):
            call(f"{domain}.enable")
        call(
            "Emulation.setDeviceMetricsOverride",
            width=width,
            height=900,
            deviceScaleFactor=1,
            mobile=False,
        )
        started = time.monotonic()
        call("Page.navigate", url=path.resolve().as_uri())
        ready = False
        while time.monotonic() < deadline:
            answer = call(
                "Runtime.evaluate",
                expression=_READY,
                returnByValue=True,
            )
            if answer["result"].get("value") is True:
                ready = True
                break
            time.sleep(0.05)
        seconds = time.monotonic() - started
        if not ready:
            raise TimeoutError(f"{path.name} was not ready within {timeout} s")
        values = {}
        for name, expression in expressions.items():
            answer = call(
                "Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True
            )
            if "exceptionDetails" in answer:
                raise RuntimeError(f"{name}: {answer['exceptionDetails']}")
            values[name] = answer["result"].get("value")
            if name.startswith(DRAG):
                # [x0, y0, x1, y1] in the window: the mouse drags from one corner to the other.
                x0, y0, x1, y1 = values[name]
                _drag(call, (x0, y0), (x1, y1))
            elif name.startswith(HOVER):
                x, y = values[name]
                call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
            elif name.startswith(CLICK):
                x, y, condition = values[name]
                for _ in range(10):
                    _drag(call, (x, y), (x, y))
                    answer = call("Runtime.evaluate", expression=condition, returnByValue=True)
                    if answer["result"].get("value") is True:
                        break
        clip = {}
        if full_page:
            size = call("Page.getLayoutMetrics")["cssContentSize"]
            clip = {"clip": {"x": 0, "y": 0, "width": width, "height": size["height"], "scale": 1}}
        shot = call("Page.captureScreenshot", format="png", captureBeyondViewport=full_page, **clip)
        page = Page(values=values, screenshot=base64.b64decode(shot["data"]))
        page.seconds_to_ready = seconds
        for event in pipe.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.exceptionThrown":
                page.errors.append(json.dumps(params["exceptionDetails"])[:500])
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                page.errors.append(json.dumps(params.get("args"))[:500])
            elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
                page.errors.append(params["entry"].get("text", "")[:500])
            elif method == "Network.requestWillBeSent":
                url = params["request"]["url"]
                if not url.startswith(("file:", "data:", "about:", "blob:")):
                    page.requests.append(url)
        return page
    finally:
        try:
            pipe.send("Browser.close", 5.0)
        except (OSError, TimeoutError, RuntimeError):
            pass
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        os.close(to_browser_write)
        os.close(from_browser_read)
        shutil.rmtree(profile, ignore_errors=True)
