"""End to end: a test build finds a newer build (made and signed by scripts/release.sh)
at a local HTTPS server, offers it in "main", installs it on consent and restarts as it."""

import json
import os
import shutil
import signal
import subprocess
import time
import unittest

import harness as h
from test_app import AppTestCase
from webdriver import ScriptError

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def next_patch(version):
    major, minor, patch = version.split("-")[0].split("+")[0].split(".")
    return f"{major}.{minor}.{int(patch) + 1}"


NEW_VERSION = next_patch(h.VERSION)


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


TARGET = f"linux-{os.uname().machine}"
# What the updater keeps of a package at most: a few times a release executable.
MAX_PACKAGE_BYTES = 16 << 20


def urandom_descriptors(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}") == "/dev/urandom"
        except OSError:
            pass
    return count


class LocalUpdates(AppTestCase):
    """An update server on 127.0.0.1 (HTTPS, a test CA) and a release key of the test's own; the
    package is the test build itself, stripped, with a marker appended (still a program that runs)."""

    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.sandbox.root, "update")
        self.www = os.path.join(self.work, "www")
        os.makedirs(self.www)
        self.ca, cert, key = make_tls(self.work)
        self.secret, public = os.path.join(self.work, "release.key"), os.path.join(self.work, "release.pub")
        run("minisign", "-G", "-W", "-p", public, "-s", self.secret)
        self.pubkey = run("base64", "-w0", public).strip()
        port_file = os.path.join(self.work, "port")
        server = subprocess.Popen(
            ["python3", os.path.join(REPO, "tests", "updater", "https_server.py"), "--dir", self.www, "--cert", cert,
             "--key", key, "--port-file", port_file, "--log", os.path.join(self.work, "requests.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        h.remember_group(server.pid)
        self.addCleanup(h.end_group, server)
        h.wait_for(lambda: os.path.exists(port_file), 20, 0.05, "the HTTPS server")
        with open(port_file) as f:
            self.base = f"https://127.0.0.1:{f.read().strip()}"
        self.app_dir = os.path.join(self.work, "app")
        os.makedirs(self.app_dir)
        self.installed = os.path.join(self.app_dir, "harvelo")
        shutil.copy2(h.BIN, self.installed)

    def publish(self, version, package=None, comment=None, path_prefix=""):
        """Serves `package` (default: the test build with a marker) as the release `version`,
        signed with the trusted comment `comment` (default: the release script's)."""
        if package is None:
            # Without its debugging sections, as a release is about as large.
            stripped = os.path.join(self.work, "harvelo-stripped")
            run("strip", "-o", stripped, h.BIN)
            with open(stripped, "rb") as f:
                package = f.read() + b"\0harvelo-e2e-package " + version.encode()
        name = f"harvelo-{version}"
        with open(os.path.join(self.www, name), "wb") as f:
            f.write(package)
        signature = os.path.join(self.www, name + ".minisig")
        run("minisign", "-S", "-s", self.secret, "-m", os.path.join(self.www, name), "-x", signature, "-t",
            comment or f"harvelo {version} {TARGET}")
        manifest = {"version": version, "platforms": {TARGET: {
            "url": f"{self.base}/{path_prefix}{name}", "signature": run("base64", "-w0", signature).strip()}}}
        with open(os.path.join(self.www, "latest.json"), "w") as f:
            json.dump(manifest, f)
        return package

    def start_installed(self, **env):
        extra = {"HARVELO_TEST_UPDATER_ENDPOINT": f"{self.base}/latest.json", "HARVELO_TEST_UPDATER_PUBKEY": self.pubkey,
                 "HARVELO_TEST_UPDATER_CA": self.ca}
        extra.update(env)
        app = self.start(extra_env=extra, binary=self.installed)
        group = app.pid
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in h.group_members(group)])
        return app

    def wait_offer(self, session, version):
        h.wait_for(lambda: session.execute(
            "const p = document.getElementById('update-prompt'); return !!p && !p.hidden"), 30, 0.1,
            "the update prompt")
        self.assertEqual(session.execute("return document.getElementById('update-text').textContent"),
                         f"Update v{version} available")

    def wait_ready(self, session):
        h.wait_for(lambda: session.execute("return document.getElementById('update-prompt').dataset.state") == "ready",
                   60, 0.1, "the package to be downloaded and verified")

    def log_lines(self, needle, timeout=30):
        return h.wait_for(lambda: [l for l in self.read_log() if needle in l], timeout, 0.1, repr(needle))

    def temporary_files(self):
        return sorted(n for n in os.listdir(self.app_dir) if ".update-" in n)

    def started_from_installed(self, group, old_pid):
        found = []
        for pid in h.group_members(group):
            try:
                if pid != old_pid and os.readlink(f"/proc/{pid}/exe") == self.installed:
                    found.append(pid)
            except OSError:
                pass
        return found


class InstallTest(LocalUpdates):
    def test_one_installation_at_a_time_and_leftovers_removed_at_start(self):
        # Left by installations that did not finish: ours go; a link and other names stay.
        outside = os.path.join(self.work, "not-ours")
        with open(outside, "w") as f:
            f.write("keep me")
        with open(os.path.join(self.app_dir, ".harvelo.update-Ab12Cd"), "wb") as f:
            f.write(b"half an executable")
        os.symlink(outside, os.path.join(self.app_dir, ".harvelo.update-Link00"))
        with open(os.path.join(self.app_dir, ".harvelo.update-toolong"), "w") as f:
            f.write("x")
        # Served in 64 KiB steps (about 3 s in all), so that the first installation is still
        # downloading when the second asks.
        package = self.publish(NEW_VERSION, path_prefix="paced/")

        app = self.start_installed()
        session = app.session()
        self.assertEqual(self.temporary_files(), [".harvelo.update-Link00", ".harvelo.update-toolong"])
        with open(outside) as f:
            self.assertEqual(f.read(), "keep me")
        self.assertEqual(len(self.log_lines("left by an update that did not finish")), 1)

        self.wait_offer(session, NEW_VERSION)
        # The keys as the page receives them (WebDriver's own answer does not keep their order).
        keys = session.run_async("return Object.keys(await window.__harvelo_ipc.invoke('get_pending_update')).join();")
        self.assertEqual(keys, "version,currentVersion,mandatory,source")

        # Two consents at once (the package is not there yet: each would download it): one
        # installs and restarts, the other is refused.
        old_pid = app.pid
        own_random = urandom_descriptors(old_pid)
        session.execute("""
            window.__answers = [];
            for (let i = 0; i < 2; i++)
              window.__harvelo_ipc.invoke('install_update').then(
                (v) => window.__answers.push(['ok', v]), (e) => window.__answers.push(['err', String(e)]));
            return null;""")
        refused = h.wait_for(lambda: [a for a in session.execute("return window.__answers") if a[0] == "err"], 20,
                             0.02, "the second installation's answer")
        self.assertEqual(refused, [["err", f"the installation of v{NEW_VERSION} is already running"]])
        self.assertEqual(app.wait_exit(30), 0, app.output())
        new_pids = h.wait_for(lambda: self.started_from_installed(app.pid, old_pid), 30, 0.1,
                              "the restarted application")
        time.sleep(1.0)
        self.assertEqual(self.started_from_installed(old_pid, old_pid), new_pids, "one new process")
        with open(self.installed, "rb") as f:
            self.assertEqual(f.read(), package)
        self.assertEqual(self.temporary_files(), [".harvelo.update-Link00", ".harvelo.update-toolong"])
        # The libraries' own /dev/urandom descriptors (opened without close-on-exec) stay with the
        # old process: the new one has only those it opens itself.
        app.adopt(new_pids[0])
        app.session()
        self.assertEqual(urandom_descriptors(new_pids[0]), own_random)

    def test_a_package_signed_for_another_version_is_refused(self):
        # A genuine 0.1.12 package, as the release script signed it, offered as 0.1.99.
        self.publish("0.1.99", comment=f"harvelo 0.1.12 {TARGET}")
        with open(self.installed, "rb") as f:
            before = f.read()
        app = self.start_installed()
        session = app.session()
        self.wait_offer(session, "0.1.99")
        refusal = (f'the update package of v0.1.99 failed its signature check: its trusted comment is '
                   f'"harvelo 0.1.12 {TARGET}", not "harvelo 0.1.99 {TARGET}"')
        warning = self.log_lines("[updater] pré-téléchargement de fond v0.1.99 échoué")[0]
        self.assertIn(refusal, warning)
        self.assertNotEqual(session.execute("return document.getElementById('update-prompt').dataset.state"),
                            "ready")
        with self.assertRaises(ScriptError) as caught:
            session.invoke("install_update", timeout=60)
        self.assertEqual(caught.exception.value, refusal)
        self.assertIsNone(app.proc.poll())
        with open(self.installed, "rb") as f:
            self.assertEqual(f.read(), before, "nothing installed")
        self.assertEqual(self.temporary_files(), [])

    def test_when_the_new_executable_cannot_start_the_application_stays(self):
        # Signed as a release, but not a program: the start after the rename fails.
        self.publish(NEW_VERSION, package=f"#harvelo {NEW_VERSION}, not a program\n".encode() * 1000)
        app = self.start_installed()
        session = app.session()
        self.wait_offer(session, NEW_VERSION)
        self.wait_ready(session)
        with self.assertRaises(ScriptError) as caught:
            session.invoke("install_update", timeout=60)
        self.assertEqual(caught.exception.value, f"cannot start {self.installed}: Exec format error")
        self.assertIsNone(app.proc.poll(), "the application goes on")
        self.assertEqual(len(self.log_lines(f"restart failed: cannot start {self.installed}: Exec format error")), 1)
        self.assertEqual(session.invoke("plugin:app|version"), h.VERSION)
        # Still the one running instance: a second launch hands over to it and ends.
        r = subprocess.run([h.BIN], env=self.sandbox.env(), capture_output=True, timeout=20, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0)
        self.assertIsNone(app.proc.poll())

    def test_a_download_that_never_ends_meets_its_deadline(self):
        self.publish(NEW_VERSION, path_prefix="slow/")
        app = self.start_installed(HARVELO_TEST_UPDATER_DOWNLOAD_DEADLINE="4")
        session = app.session()
        self.wait_offer(session, NEW_VERSION)
        warning = self.log_lines(f"[updater] pré-téléchargement de fond v{NEW_VERSION} échoué", timeout=30)[0]
        self.assertIn("Operation timed out after 4", warning)
        started = time.monotonic()
        with self.assertRaises(ScriptError) as caught:
            session.invoke("install_update", timeout=60)
        self.assertIn("Operation timed out after 4", caught.exception.value)
        self.assertLess(time.monotonic() - started, 15)
        self.assertIsNone(app.proc.poll())
        self.assertEqual(self.temporary_files(), [])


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
        # The updater's cap on a package stays a few times the real one.
        self.assertLessEqual(3 * len(new_bytes), MAX_PACKAGE_BYTES)

        # The installed test build, in a folder of its own that the update replaces.
        installed = os.path.join(work, "app", "harvelo")
        os.makedirs(os.path.dirname(installed))
        shutil.copy2(h.BIN, installed)

        app = self.start(extra_env={"HARVELO_TEST_UPDATER_ENDPOINT": f"{base}/latest.json",
                                    "HARVELO_TEST_UPDATER_PUBKEY": pubkey, "HARVELO_TEST_UPDATER_CA": ca},
                         binary=installed)
        group = app.pid
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in h.group_members(group)])
        session = app.session()
        self.assertEqual(session.invoke("plugin:app|version"), h.VERSION)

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
