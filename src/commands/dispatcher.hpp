// The one door through which the pages reach the shell's own fifteen commands.
#pragma once

#include "framework/app.hpp"

namespace harvelo {

// Handles the call when its name is one of the shell's commands (and answers, now or from a
// task); returns false for any other name, which the framework then rejects.
bool invoke_handler(const fw::AppHandle& app, const fw::InvokeRequest& request, const fw::Responder& responder);

// The quit sequence shared by the command `quit_app` and the tray's quit item.
void request_quit(const fw::AppHandle& app);

}  // namespace harvelo
