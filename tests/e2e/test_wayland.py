"""The application on Wayland desktops: weston's headless compositor, started by each test, with
and without XWayland."""

import os
import time
import unittest
from unittest import mock

import harness as h
from webdriver import ScriptError
from test_app import AppTestCase

NOT_SUPPORTED = " is not supported on this desktop"


class WestonTestCase(AppTestCase):
    xwayland = False

    def setUp(self):
        super().setUp()
        self.weston = h.Weston(self.sandbox.root, xwayland=self.xwayland)
        self.addCleanup(self.weston.stop)
        self.xvfb_display = os.environ.get("DISPLAY")
        # The X tools of the harness look at the compositor's X server, or at none.
        patched = mock.patch.dict(os.environ)
        patched.start()
        self.addCleanup(patched.stop)
        os.environ.pop("DISPLAY", None)
        if self.weston.x_display:
            os.environ["DISPLAY"] = self.weston.x_display

    def start_on_weston(self, **extra):
        env = {"DISPLAY": None}
        env.update(self.weston.client_env())
        env.update(extra)
        return self.start(extra_env=env)

    def display_line(self, app):
        """The start-up line that names the display backend."""
        def find():
            self.assertIsNone(app.proc.poll(), app.output())
            return [l for l in self.read_log() if "] display: " in l] if os.path.exists(self.sandbox.log_file) else []

        lines = h.wait_for(find, 15, 0.05, "the display line in the log")
        self.assertEqual(len(lines), 1, lines)
        return lines[0]


class XWaylandTest(WestonTestCase):
    xwayland = True

    def test_windows_are_x11_windows_on_xwayland(self):
        app = self.start_on_weston()
        session = app.session()
        main = self.main_window(app)
        self.assertIn("[INFO][harvelo::webview] display: X11 through XWayland on a Wayland session",
                      self.display_line(app))

        # The compact window is created hidden: watch what its client asks for when it is shown.
        self.assertIsNone(session.invoke("open_pip_window"))
        pip = h.find_window(app.pid, h.PIP_TITLE)
        spy = h.PropertySpy(self.sandbox.root, pip, "_NET_WM_STATE")
        self.addCleanup(spy.stop)
        h.wait_for(lambda: h.is_viewable(pip), 15, 0.05, '"pip" to be mapped')

        # Asked for its own place, to be kept on top and out of the taskbar. (weston's own X
        # window manager then places X11 windows itself and drops both states.)
        self.assertIn("program specified location", h._run("xprop", "-id", str(pip), "WM_NORMAL_HINTS"))
        def asked():
            return any("_NET_WM_STATE_ABOVE" in v and "_NET_WM_STATE_SKIP_TASKBAR" in v for v in spy.values())

        h.wait_for(asked, 5, 0.05, "the client's _NET_WM_STATE")
        # Window operations are an X11 client's to ask for here, and answer success.
        pages = [x for x in session.window_handles() if x != session.current_window()]
        session.switch_to_window(pages[0])
        h.wait_for(lambda: session.execute("return !!window.harveloPip && window.harveloPip.visible()"), 15, 0.05,
                   "the compact page to report itself visible")
        self.assertIsNone(session.invoke("plugin:window|set_always_on_top", {"value": True}))
        self.assertIsNone(session.invoke("set_pip_geometry", {"x": 200, "y": 150, "width": 400, "height": 500}))
        h.wait_for(lambda: (h.wininfo(pip)["width"], h.wininfo(pip)["height"]) == (400, 500), 5, 0.05, "the resize")
        self.assertTrue(h.is_viewable(main))

        # Nothing of it on the session's other X server.
        if self.xvfb_display:
            with mock.patch.dict(os.environ, {"DISPLAY": self.xvfb_display}):
                self.assertEqual(h.windows_of(app.pid), {})
        self.assertIsNone(app.proc.poll())

    def test_gdk_backend_set_by_the_user_is_honoured(self):
        app = self.start_on_weston(GDK_BACKEND="wayland")
        session = app.session()
        self.assertIn("display: Wayland (GDK_BACKEND)", self.display_line(app))
        self.assertEqual(session.execute("return document.title"), "Harvelo")
        self.assertEqual(h.windows_of(app.pid), {}, "X11 windows on the compositor's X server")
        self.assertIsNone(app.proc.poll())


class WaylandOnlyTest(WestonTestCase):
    def test_compact_window_answers_truthfully(self):
        app = self.start_on_weston()
        session = app.session()
        self.assertIn("display: Wayland (no X server)", self.display_line(app))
        main = session.current_window()

        self.assertIsNone(session.invoke("open_pip_window"))
        handles = h.wait_for(lambda: [x for x in session.window_handles() if x != main], 15, 0.05,
                             "the compact window's browsing context")
        session.switch_to_window(handles[0])
        # The page places nothing here, shows its window and hears that it is visible.
        h.wait_for(lambda: session.execute("return !!window.harveloPip && window.harveloPip.visible()"), 15, 0.05,
                   "the compact page to report itself visible")
        self.assertTrue(session.invoke("plugin:window|is_visible"))

        for command, args in (("set_pip_geometry", {"x": 10, "y": 20, "width": 400, "height": 500}),
                              ("plugin:window|set_always_on_top", {"value": True}),
                              ("plugin:window|outer_position", {})):
            with self.subTest(command=command):
                with self.assertRaises(ScriptError) as caught:
                    session.invoke(command, args)
                self.assertTrue(str(caught.exception.value).endswith(NOT_SUPPORTED), caught.exception.value)
        # What a client may do still works.
        size = session.invoke("plugin:window|inner_size")
        self.assertEqual((size["width"], size["height"]), (360, 540))

        # Opening again brings it forward: the missing always-on-top costs a warning only.
        self.assertIsNone(session.invoke("hide_pip_window"))
        h.wait_for(lambda: session.execute("return window.harveloPip.visible() === false"), 5, 0.05, "the hide")
        session.switch_to_window(main)
        self.assertIsNone(session.invoke("open_pip_window"))
        session.switch_to_window(handles[0])
        h.wait_for(lambda: session.execute("return window.harveloPip.visible()"), 5, 0.05, "the page to be visible")
        self.assertTrue(any("[WARN][app_lib::commands::pip] [open_pip_window] set_always_on_top failed: always on top"
                            + NOT_SUPPORTED in l for l in self.read_log()))

        time.sleep(1)
        self.assertIsNone(app.proc.poll(), app.output())


if __name__ == "__main__":
    unittest.main()
