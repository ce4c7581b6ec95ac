// Writing a file so that a crash leaves either its old or its new content.
#pragma once

#include <filesystem>
#include <string_view>

#include "framework/result.hpp"

namespace harvelo::fw {

// Creates `dir` and its missing parents with mode 0700.
Status ensure_dir(const std::filesystem::path& dir);

// Moves a damaged file (or whatever else is found in its place) out of the way as
// "<name>.corrupt-<UTC time>", a number added when that name is taken; answers where it went.
Result<std::filesystem::path> move_aside(const std::filesystem::path& file);

// Replaces `file` with `text`: a temporary file in the same folder (created, with its parents,
// when missing) is written and flushed, renamed over the target, and the folder is flushed so
// the rename itself is durable. Errors carry the system's text.
Status write_atomically(const std::filesystem::path& file, std::string_view text);

}  // namespace harvelo::fw
