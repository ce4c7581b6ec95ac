/*
 * Tests how the display backend is picked: whether a Wayland compositor answers on its socket, and
 * whether GDK_BACKEND is left alone or set. The fixture saves and clears the display variables,
 * points XDG_RUNTIME_DIR at a folder of its own, and makes Unix sockets there that do or do not
 * listen. Each test then sets variables and checks the answer of wayland_compositor_answers or
 * choose_display_backend. TearDown puts every saved variable back.
 */
#include "framework/backends/gtk/display.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace harvelo::fw::gtk {
namespace {

namespace fs = std::filesystem;

// Sets the variables the choice reads for one test and puts the old values back afterwards.
class DisplayChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"GDK_BACKEND", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "DISPLAY", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      // nullopt records that the variable was unset, so TearDown unsets it again instead of
      // setting it to empty text.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(name);
    }
    // The process id in the folder name keeps test processes running at the same time from sharing
    // sockets.
    runtime_ = fs::temp_directory_path() / ("harvelo-display-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    // Removing the folder also deletes the socket files bound inside it.
    fs::remove_all(runtime_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  // A socket file at `path`; with `listening` false, nobody answers on it any more.
  void make_socket(const fs::path& path, bool listening) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address was zero-filled and the copy stops one byte short, so sun_path always ends in a zero
    // byte, even when a long path is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // The socket is bound and listening before it is closed, so a socket file that is not
    // listening stays on disk with nothing to accept a connection.
    ASSERT_EQ(listen(fd, 4), 0);
    if (listening) {
      listener_ = fd;
    } else {
      close(fd);
    }
  }

  static std::optional<std::string> gdk_backend() {
    const char* value = std::getenv("GDK_BACKEND");
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  fs::path runtime_;
  int listener_ = -1;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(DisplayChoice, WaylandProbe) {
  make_socket(runtime_ / "wayland-0", true);
  make_socket(runtime_ / "wayland-7", true);
  make_socket(runtime_ / "wayland-stale", false);
  const std::string absolute = (runtime_ / "wayland-7").string();
  struct Case {
    const char* what;
    std::optional<std::string> wayland_display;
    bool runtime_dir;
    bool answers;
  };
  // A plain name is looked up under XDG_RUNTIME_DIR. An absolute path is used without that folder.
  // An unset WAYLAND_DISPLAY means wayland-0. A file that exists but does not answer counts as no
  // compositor.
  for (const Case& c : {
           Case{"named", "wayland-7", true, true},
           Case{"absolute path", absolute, true, true},
           Case{"absolute path, no runtime folder", absolute, false, true},
           Case{"unset: wayland-0", std::nullopt, true, true},
           Case{"nobody listens on the socket any more", "wayland-stale", true, false},
           Case{"no such socket", "wayland-missing", true, false},
           Case{"no runtime folder to look in", "wayland-7", false, false},
       }) {
    SCOPED_TRACE(c.what);
    if (c.wayland_display) {
      setenv("WAYLAND_DISPLAY", c.wayland_display->c_str(), 1);
    } else {
      unsetenv("WAYLAND_DISPLAY");
    }
    if (c.runtime_dir) {
      setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(wayland_compositor_answers(), c.answers);
  }
}

// A GDK_BACKEND the user set wins: the result is User, and the value stays as it was.
TEST_F(DisplayChoice, TheUsersBackendIsLeftAlone) {
  make_socket(runtime_ / "wayland-0", true);
  setenv("GDK_BACKEND", "wayland", 1);
  EXPECT_EQ(choose_display_backend(), BackendChoice::User);
  EXPECT_EQ(gdk_backend(), "wayland");
}

TEST_F(DisplayChoice, X11IsNotForcedWithoutAnXServer) {
  // A compositor answers but no X server does (none named, or one that is gone): GTK keeps its
  // own choice. (Both answering is the end-to-end tests' case, under weston with XWayland.)
  make_socket(runtime_ / "wayland-0", true);
  // Confirms that a compositor answers, so Default below comes from the missing X server and not
  // from a missing compositor.
  ASSERT_TRUE(wayland_compositor_answers());
  for (const char* display : {"", ":4242"}) {
    SCOPED_TRACE(display);
    setenv("DISPLAY", display, 1);
    EXPECT_EQ(choose_display_backend(), BackendChoice::Default);
    EXPECT_EQ(gdk_backend(), std::nullopt);
  }
}

}  // namespace
}  // namespace harvelo::fw::gtk
