// The operations of one window (WindowOps) on GTK: each refused with "window not found" once the
// window is gone, and those the display does not allow with "… is not supported on this desktop".
#pragma once

#include <memory>

#include "framework/backend.hpp"
#include "framework/backends/gtk/view.hpp"

namespace harvelo::fw::gtk {

std::shared_ptr<WindowOps> make_window_ops(std::shared_ptr<View> view);

}  // namespace harvelo::fw::gtk
