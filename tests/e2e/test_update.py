"""End to end: a test build of 0.1.13 finds a newer build (made and signed by scripts/release.sh)
at a local HTTPS server, offers it in "main", installs it on consent and restarts as it."""

import os
import shutil
import signal
import subprocess
import time
import unittest

import harness as h
from test_app import AppTestCase

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NEW_VERSION = "0.1.14"


def run(*argv, env=None, timeout=900):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r.stdout


def make_tls(work):
    """A test CA and a certificate for 127.0.0.1 signed by it."""
    ext = os.path.join(work, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    p = lambda name: os.path.join(work, name)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-keyout", p("ca.key"), "-out", p("ca.pem"), "-subj", "/CN=Harvelo e2e CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-days", "2", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("server.pem"), "-extfile", ext)
    return p("ca.pem"), p("server.pem"), p("server.key")


class UpdateTest(AppTestCase):
    def test_newer_build_is_offered_installed_and_restarted_into(self):
        work = os.path.join(self.sandbox.root, "update")
        www = os.path.join(work, "www")
        os.makedirs(www)
        ca, cert, key = make_tls(work)

        # The release key: made with a password, as a publisher would.
        secret, public = os.path.join(work, "release.key"), os.path.join(work, "release.pub")
        subprocess.run(["minisign", "-G", "-p", public, "-s", secret], input="e2e-pass\ne2e-pass\n", text=True,
                       capture_output=True, check=True, timeout=60)
        pubkey = run("base64", "-w0", public).strip()

        port_file = os.path.join(work, "port")
        server = subprocess.Popen(
            ["python3", os.path.join(REPO, "tests", "updater", "https_server.py"), "--dir", www, "--cert", cert,
             "--key", key, "--port-file", port_file, "--log", os.path.join(work, "requests.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        h.remember_group(server.pid)
        self.addCleanup(h.end_group, server)
        h.wait_for(lambda: os.path.exists(port_file), 20, 0.05, "the HTTPS server")
        with open(port_file) as f:
            base = f"https://127.0.0.1:{f.read().strip()}"

        # What a publisher runs: build, sign, manifest.
        release_build = os.path.join(os.path.dirname(h.BIN), "e2e-release-build")
        env = dict(os.environ, MINISIGN_SECRET_KEY=secret, MINISIGN_PASSWORD="e2e-pass", RELEASE_DIR=www,
                   BUILD_DIR=release_build, RELEASE_NOTES="End-to-end test release")
        run(os.path.join(REPO, "scripts", "release.sh"), NEW_VERSION, base, "-DHARVELO_AUTOMATION=ON",
            "-DHARVELO_WERROR=ON", env=env, timeout=1800)
        package = os.path.join(www, f"harvelo-{NEW_VERSION}")
        with open(package, "rb") as f:
            new_bytes = f.read()

        # The installed 0.1.13 test build, in a folder of its own that the update replaces.
        installed = os.path.join(work, "app", "harvelo")
        os.makedirs(os.path.dirname(installed))
        shutil.copy2(h.BIN, installed)

        app = self.start(extra_env={"HARVELO_TEST_UPDATER_ENDPOINT": f"{base}/latest.json",
                                    "HARVELO_TEST_UPDATER_PUBKEY": pubkey, "HARVELO_TEST_UPDATER_CA": ca},
                         binary=installed)
        group = app.pid
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in h.group_members(group)])
        session = app.session()
        self.assertEqual(session.invoke("plugin:app|version"), "0.1.13")

        # The first check runs 3 s after start; the prompt appears, then the package is ready.
        h.wait_for(lambda: session.execute(
            "const p = document.getElementById('update-prompt'); return !!p && !p.hidden"), 30, 0.1,
            "the update prompt")
        self.assertEqual(session.execute("return document.getElementById('update-text').textContent"),
                         f"Update v{NEW_VERSION} available")
        h.wait_for(lambda: session.execute("return document.getElementById('update-prompt').dataset.state") == "ready",
                   60, 0.1, "the package to be downloaded and verified")

        old_pid = app.pid
        session.execute("document.getElementById('update-install').click(); return null;")
        self.assertEqual(app.wait_exit(30), 0, app.output())

        with open(installed, "rb") as f:
            self.assertEqual(f.read(), new_bytes, "the executable was replaced by the package")
        self.assertEqual(os.stat(installed).st_mode & 0o777, 0o755)

        def new_instance():
            for pid in h.group_members(group):
                try:
                    if pid != old_pid and os.readlink(f"/proc/{pid}/exe") == installed:
                        return pid
                except OSError:
                    pass
            return None

        new_pid = h.wait_for(new_instance, 30, 0.1, "the restarted application")
        app.adopt(new_pid)
        session = app.session()
        self.assertEqual(session.invoke("plugin:app|version"), NEW_VERSION)
        log = "\n".join(self.read_log())
        self.assertIn(f"[updater] installing v{NEW_VERSION} (user consent)", log)
        self.assertIn("[updater] install finished, restarting", log)


if __name__ == "__main__":
    unittest.main()
