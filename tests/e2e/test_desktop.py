"""End-to-end tests of the tray icon, the notifications and start at login, each on a private
session bus with the services the test starts itself (see desktop_bus.py)."""

import os
import re
import shutil
import socket
import subprocess
import threading
import time

import desktop_bus as db
import harness as h
import test_app as base
from webdriver import ScriptError

ITEM_PATH = "/StatusNotifierItem"
MENU_PATH = "/MenuBar"
MENU_IFACE = "com.canonical.dbusmenu"


def menu_layout(bus, service):
    """[(id, label)] of the menu's top-level items, in order."""
    reply = bus.call(service, MENU_PATH, f"{MENU_IFACE}.GetLayout", "0", "-1", "[]")
    return [(int(i), label) for i, label in re.findall(r"<\((\d+), \{[^}]*'label': <'([^']*)'>", reply)]


def popups_of(pid):
    """The mapped override-redirect windows (menus) of a process, children of the root window."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, timeout=15).stdout
    found = []
    for m in re.finditer(r"^\s+(0x[0-9a-f]+) ", out, re.M):
        w = int(m.group(1), 16)
        owner = h.xprop(w, "_NET_WM_PID", check=False)
        if owner is None or not owner.isdigit() or int(owner) != pid:
            continue
        attrs = subprocess.run(["xwininfo", "-id", str(w)], capture_output=True, text=True, timeout=15).stdout
        if "Override Redirect State: yes" in attrs and "Map State: IsViewable" in attrs:
            found.append(w)
    return found


class DesktopTestCase(base.AppTestCase):
    automation = False

    def setUp(self):
        super().setUp()
        self.bus = db.PrivateBus()
        self.addCleanup(self.bus.stop)

    def start_on_bus(self, **kw):
        extra = dict(kw.pop("extra_env", {}))
        extra["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        return self.start(extra_env=extra, **kw)


class TrayTest(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.watcher = db.tray_watcher(self.bus)
        self.addCleanup(lambda: self.watcher.stop())

    def registered_item(self, app, count=1):
        regs = h.wait_for(lambda: len(db.registrations(self.watcher)) >= count and db.registrations(self.watcher),
                          20, 0.05, "the tray item to register")
        service, _ = regs[-1]
        self.assertEqual(service, f"org.kde.StatusNotifierItem-{app.pid}-1")
        return service

    def click(self, service, label):
        ids = dict((text, i) for i, text in menu_layout(self.bus, service))
        self.bus.call(service, MENU_PATH, f"{MENU_IFACE}.Event", str(ids[label]), "clicked", "<0>", "0")

    def test_item_properties_and_menu(self):
        app = self.start_on_bus()
        self.main_window(app)
        service = self.registered_item(app)

        props = self.bus.call(service, ITEM_PATH, "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem")
        for expected in ("'Id': <'main-tray'>", "'Title': <'Harvelo'>", "'Status': <'Active'>",
                         "'ItemIsMenu': <false>", "'Menu': <objectpath '/MenuBar'>",
                         "'Category': <'ApplicationStatus'>"):
            self.assertIn(expected, props)
        self.assertRegex(props, r"'ToolTip': <\('', @a\(iiay\) \[\], 'Harvelo', ''\)>")
        pixmaps = re.findall(r"\((\d+), (\d+), \[byte ([^\]]*)\]\)", props)
        sizes = [(int(w), int(hh), len(data.split(","))) for w, hh, data in pixmaps]
        self.assertIn((32, 32, 32 * 32 * 4), sizes)
        self.assertTrue(all(w >= 32 and hh >= 32 and n == w * hh * 4 for w, hh, n in sizes), sizes)
        # ARGB in network byte order: some pixel of the icon is opaque, so some alpha byte is 0xff.
        first = pixmaps[0][2].split(",")
        self.assertIn("0xff", [first[i].strip() for i in range(0, len(first), 4)])

        layout = menu_layout(self.bus, service)
        self.assertEqual([label for _, label in layout], ["Open Harvelo", "Check for updates", "Hide", "Quit"])
        reply = self.bus.call(service, MENU_PATH, f"{MENU_IFACE}.GetLayout", "0", "-1", "[]")
        self.assertNotIn("separator", reply)
        self.assertNotIn("'enabled': <false>", reply)
        self.assertIsNone(app.proc.poll())

    def test_menu_items_act_on_the_application(self):
        app = self.start_on_bus()
        wid = self.main_window(app)
        service = self.registered_item(app)

        self.click(service, "Hide")
        h.wait_for(lambda: h.is_unmapped(wid), 10, 0.05, '"main" to be hidden by the Hide item')
        self.click(service, "Open Harvelo")
        h.wait_for(lambda: h.is_viewable(wid), 10, 0.05, '"main" to be shown by the Open item')
        self.click(service, "Check for updates")  # a task of its own; the application goes on
        time.sleep(0.3)
        self.assertIsNone(app.proc.poll())
        self.assertTrue(h.is_viewable(wid))
        self.click(service, "Quit")
        try:
            code = app.wait_exit(30)
        except h.Timeout:
            raise AssertionError(f"Quit did not end the application:\n{app.output()}") from None
        self.assertEqual(code, 0)

    def test_activate_toggles_main(self):
        app = self.start_on_bus()
        wid = self.main_window(app)
        service = self.registered_item(app)
        self.bus.call(service, ITEM_PATH, "org.kde.StatusNotifierItem.Activate", "10", "10")
        h.wait_for(lambda: h.is_unmapped(wid), 10, 0.05, '"main" to be hidden by a left click')
        self.bus.call(service, ITEM_PATH, "org.kde.StatusNotifierItem.Activate", "10", "10")
        h.wait_for(lambda: h.is_viewable(wid), 10, 0.05, '"main" to come back on a second left click')
        # The middle button and the wheel change nothing.
        self.bus.call(service, ITEM_PATH, "org.kde.StatusNotifierItem.SecondaryActivate", "10", "10")
        self.bus.call(service, ITEM_PATH, "org.kde.StatusNotifierItem.Scroll", "3", "vertical")
        time.sleep(0.3)
        self.assertTrue(h.is_viewable(wid))

    def test_context_menu_opens_the_same_menu_at_the_given_place(self):
        app = self.start_on_bus()
        wid = self.main_window(app)
        service = self.registered_item(app)

        def open_menu(x, y):
            before = set(popups_of(app.pid))
            self.bus.call(service, ITEM_PATH, "org.kde.StatusNotifierItem.ContextMenu", str(x), str(y))
            return h.wait_for(lambda: [w for w in popups_of(app.pid) if w not in before] or
                              [w for w in popups_of(app.pid) if h.wininfo(w)["x"] == x and h.wininfo(w)["y"] == y],
                              10, 0.05, "the tray menu to open")[0]

        menu = open_menu(300, 200)
        info = h.wininfo(menu)
        self.assertEqual((info["x"], info["y"]), (300, 200))
        # Four items, one above the other: the third is "Hide", the first "Open Harvelo".
        subprocess.run(["xdotool", "key", "--delay", "80", "Down", "Down", "Down", "Return"], check=True, timeout=15)
        h.wait_for(lambda: h.is_unmapped(wid), 10, 0.05, '"main" to be hidden by the menu\'s Hide item')
        h.wait_for(lambda: not h.is_viewable(menu), 10, 0.05, "the menu to close")

        self.assertEqual(h.wininfo(open_menu(40, 60))["y"], 60)
        subprocess.run(["xdotool", "key", "--delay", "80", "Down", "Return"], check=True, timeout=15)
        h.wait_for(lambda: h.is_viewable(wid), 10, 0.05, '"main" to be shown by the menu\'s Open item')
        self.assertIsNone(app.proc.poll())

    def test_registers_again_when_the_watcher_restarts(self):
        app = self.start_on_bus()
        self.main_window(app)
        service = self.registered_item(app)
        self.watcher.stop()
        self.watcher = db.tray_watcher(self.bus)
        self.assertEqual(self.registered_item(app), service)
        self.assertEqual([s for s, _ in db.registrations(self.watcher)], [service])

    def test_item_waits_for_a_watcher(self):
        self.watcher.stop()
        app = self.start_on_bus()
        self.main_window(app)
        time.sleep(0.5)
        self.watcher = db.tray_watcher(self.bus)
        self.registered_item(app)
        self.assertNotIn("tray build failed", app.output())


class NoBusTest(base.AppTestCase):
    automation = False

    def test_without_a_session_bus_the_application_runs_without_a_tray(self):
        missing = os.path.join(self.sandbox.root, "no-such-bus")
        app = self.start(extra_env={"DBUS_SESSION_BUS_ADDRESS": f"unix:path={missing}"})
        wid = self.main_window(app)
        line = h.wait_for(lambda: [l for l in app.output().splitlines() if "[setup] tray build failed: " in l], 15,
                          0.05, "the tray failure line")[0]
        self.assertRegex(line, r"\[ERROR\]\[app_lib\] \[setup\] tray build failed: .+")
        self.assertIn("No such file or directory", line)
        time.sleep(0.3)
        self.assertIsNone(app.proc.poll())
        self.assertTrue(h.is_viewable(wid))


class StallingBus:
    """A unix socket standing for a session bus daemon that stalls: the first `refused`
    connections are closed at once, every later one is accepted and never answered. The toolkit
    and the web engine connect, and wait, on the event-loop thread while the windows are built,
    which the application cannot change; refusing those lets the test reach the connections the
    application itself makes afterwards."""

    def __init__(self, path, refused):
        self.path = path
        self.refused = refused
        self.held = []
        self._count = 0
        self._stop = False
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(path)
        self._listener.listen(16)
        self._listener.settimeout(0.1)
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self._count += 1
            if self._count <= self.refused:
                conn.close()
            else:
                self.held.append(conn)

    def stop(self):
        self._stop = True
        self._thread.join(5)
        self._listener.close()
        for conn in self.held:
            conn.close()


class StallingBusTest(base.AppTestCase):
    automation = True

    def test_a_session_bus_that_stops_answering_does_not_hold_the_start(self):
        # Three connections while the windows are built in this environment; the fourth, the
        # tray's, is held (and if that count changed, the wait for `held` or for "main" fails).
        bus = StallingBus(os.path.join(self.sandbox.root, "stalling-bus"), refused=3)
        self.addCleanup(bus.stop)
        app = self.start(extra_env={"DBUS_SESSION_BUS_ADDRESS": f"unix:path={bus.path}"})
        h.wait_for(lambda: bus.held, 15, 0.05, "the application to connect to the bus")
        wid = self.main_window(app)
        session = app.session()
        self.assertRegex(session.invoke("plugin:app|version"), r"^\d+\.\d+\.\d+")
        self.assertTrue(h.is_viewable(wid))
        self.assertIsNone(app.proc.poll())


class NotificationTest(DesktopTestCase):
    automation = True

    def test_page_notification_reaches_the_service(self):
        service = db.notification_service(self.bus)
        self.addCleanup(service.stop)
        app = self.start_on_bus()
        session = app.session()
        self.assertTrue(session.invoke("plugin:notification|is_permission_granted"))
        self.assertEqual(session.invoke("plugin:notification|request_permission"), "granted")
        nid = session.invoke("plugin:notification|notify",
                             {"options": {"title": "Alerte ES", "body": "Cassure du plus haut (Break of the high)"}})
        self.assertIsInstance(nid, int)
        calls = h.wait_for(lambda: db.notify_calls(service), 10, 0.05, "the notification at the service")
        self.assertEqual(len(calls), 1)
        self.assertIn('"Harvelo" 0 "" "Alerte ES" "Cassure du plus haut (Break of the high)"', calls[0])
        self.assertEqual(session.invoke("plugin:notification|get_active"),
                         [{"id": nid, "title": "Alerte ES", "body": "Cassure du plus haut (Break of the high)"}])
        # "pip" holds the same grant.
        self.assertEqual(session.invoke("plugin:notification|list_channels"), [])

    def test_without_a_service_the_page_gets_the_services_text(self):
        app = self.start_on_bus()
        session = app.session()
        self.assertFalse(session.invoke("plugin:notification|is_permission_granted"))
        self.assertEqual(session.invoke("plugin:notification|permission_state"), "denied")
        with self.assertRaises(ScriptError) as caught:
            session.invoke("plugin:notification|notify", {"options": {"title": "t", "body": "b"}})
        self.assertEqual(caught.exception.value,
                         "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name "
                         "org.freedesktop.Notifications was not provided by any .service files")
        self.assertIsNone(app.proc.poll())


class StuckNotificationServiceTest(DesktopTestCase):
    automation = True

    def test_a_service_that_never_answers_never_freezes_the_application(self):
        service = db.stuck_notification_service(self.bus)
        self.addCleanup(service.stop)
        app = self.start_on_bus()
        session = app.session()
        # Notify, and ping the shell every 50 ms meanwhile; every ping answers while the
        # notification waits for the service, which ends in an error after 3 s.
        result = session.run_async("""
const ipc = window.__harvelo_ipc;
const pings = [];
let notified = null;
const started = performance.now();
const call = ipc.invoke("plugin:notification|notify", {options: {title: "t"}})
  .then((v) => { notified = {ok: v}; }, (e) => { notified = {err: e, after: performance.now() - started}; });
while (notified === null) {
  const t = performance.now();
  await ipc.invoke("plugin:app|version");
  pings.push(performance.now() - t);
  await new Promise((r) => setTimeout(r, 50));
}
const granted = await ipc.invoke("plugin:notification|is_permission_granted");
return {notified, pings: pings.length, longest: Math.max(...pings), granted};
""", timeout=60)
        self.assertEqual(result["notified"]["err"], "the notification service did not answer within 3000 ms")
        self.assertGreaterEqual(result["notified"]["after"], 2900)
        self.assertLess(result["notified"]["after"], 6000)
        self.assertGreater(result["pings"], 20)
        self.assertLess(result["longest"], 1000, result)
        self.assertFalse(result["granted"])
        self.assertIn("GetCapabilities", service.output())  # asked first; it never answers
        self.assertIsNone(app.proc.poll())


class AutostartTest(base.AppTestCase):
    def test_enable_is_enabled_disable_from_the_page(self):
        app = self.start()
        session = app.session()
        entry = os.path.join(self.sandbox.dirs["XDG_CONFIG_HOME"], "autostart", "com.harvelo.app.desktop")
        self.assertFalse(session.invoke("plugin:autostart|is_enabled"))
        self.assertIsNone(session.invoke("plugin:autostart|enable"))
        self.assertTrue(os.path.isfile(entry))
        r = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True, timeout=15)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        with open(entry, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(f"\nExec={h.BIN}\n", text)
        self.assertTrue(session.invoke("plugin:autostart|is_enabled"))
        self.assertIsNone(session.invoke("plugin:autostart|disable"))
        self.assertFalse(os.path.exists(entry))
        self.assertFalse(session.invoke("plugin:autostart|is_enabled"))

    def test_enable_after_an_update_replaced_the_executable_names_the_new_file(self):
        installed = os.path.join(self.sandbox.root, "app", "harvelo")
        os.makedirs(os.path.dirname(installed))
        shutil.copy2(h.BIN, installed)
        app = self.start(binary=installed)
        session = app.session()
        # What an installed update does: a new file renamed over the running one.
        shutil.copy2(h.BIN, installed + ".new")
        os.rename(installed + ".new", installed)
        self.assertEqual(os.readlink(f"/proc/{app.pid}/exe"), installed + " (deleted)")
        self.assertIsNone(session.invoke("plugin:autostart|enable"))
        entry = os.path.join(self.sandbox.dirs["XDG_CONFIG_HOME"], "autostart", "com.harvelo.app.desktop")
        with open(entry, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(f"\nExec={installed}\n", text)
        self.assertNotIn("deleted", text)
