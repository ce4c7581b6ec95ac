// The backend of the platform the program is built for (GTK + WebKitGTK on Linux).
#pragma once

#include <memory>

#include "framework/backend.hpp"

namespace harvelo {

std::unique_ptr<fw::Backend> make_platform_backend();

}  // namespace harvelo
