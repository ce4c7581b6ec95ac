// The web context every window shares, and the application's origin (harvelo://localhost) it
// serves from the host's file table.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/context.hpp"

namespace harvelo::fw::gtk {

// The file of the application's origin at a request path; nullopt when there is none.
using FileTable = std::function<std::optional<Asset>(std::string_view path)>;

// One persistent store for every window, under the user's data and cache folders named by
// `identifier`, so both windows share the origin's browser storage and keep it between runs; the
// scheme is secure and allows CORS. The context stays for the rest of the process.
WebKitWebContext* new_web_context(const std::string& identifier, FileTable files);

}  // namespace harvelo::fw::gtk
