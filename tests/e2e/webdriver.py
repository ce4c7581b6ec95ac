"""A minimal W3C WebDriver client for WebKitWebDriver, standard library only."""

import json
import urllib.error
import urllib.request


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status = status
        self.error = error
        self.message = message


class ScriptError(Exception):
    """A page script threw or rejected; `value` is what it reported."""

    def __init__(self, value):
        super().__init__(repr(value))
        self.value = value


def _request(method, url, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method)
    req.add_header("Content-Type", "application/json; charset=utf-8")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            payload = resp.read()
    except urllib.error.HTTPError as e:
        payload = e.read()
        try:
            value = json.loads(payload).get("value", {})
        except ValueError:
            value = {}
        raise WebDriverError(e.code, value.get("error", "?"), value.get("message", payload[:200])) from None
    return json.loads(payload).get("value") if payload else None


class Session:
    def __init__(self, base_url, capabilities=None, timeout=60):
        self.base = base_url.rstrip("/")
        value = _request("POST", f"{self.base}/session",
                         {"capabilities": {"alwaysMatch": capabilities or {}}}, timeout=timeout)
        self.id = value["sessionId"]
        self.capabilities = value.get("capabilities", {})
        self.url = f"{self.base}/session/{self.id}"

    def _call(self, method, path, body=None, timeout=30):
        return _request(method, f"{self.url}{path}", body, timeout=timeout)

    def set_script_timeout(self, ms):
        self._call("POST", "/timeouts", {"script": ms})

    def execute(self, script, *args, timeout=30):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout=timeout)

    def execute_async(self, script, *args, timeout=30):
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def run_async(self, body, *args, timeout=30):
        """Runs `body` (the text of an async function body, with `args` as `args`) and answers
        its result; a throw or rejection raises ScriptError with the reason."""
        script = (
            "const done = arguments[arguments.length - 1];"
            "const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);"
            f"(async () => {{ {body} }})().then("
            "  (v) => done({ok: v === undefined ? null : v}),"
            "  (e) => done({err: typeof e === 'string' ? e : String(e && e.message || e)}));"
        )
        answer = self.execute_async(script, *args, timeout=timeout)
        if isinstance(answer, dict) and "err" in answer:
            raise ScriptError(answer["err"])
        return answer["ok"] if isinstance(answer, dict) else answer

    def invoke(self, cmd, args=None, timeout=30):
        """Calls a shell command through the page's transport; raises ScriptError with the
        rejection text."""
        return self.run_async("return await window.__harvelo_ipc.invoke(args[0], args[1]);", cmd,
                              args if args is not None else {}, timeout=timeout)

    def window_handles(self):
        return self._call("GET", "/window/handles")

    def current_window(self):
        return self._call("GET", "/window")

    def switch_to_window(self, handle):
        self._call("POST", "/window", {"handle": handle})

    def title(self):
        return self._call("GET", "/title")

    def delete(self):
        try:
            _request("DELETE", self.url, timeout=10)
        except (WebDriverError, OSError):
            pass
