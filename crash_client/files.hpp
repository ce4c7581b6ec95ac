// The client's own files (crash files, pending envelopes, open sessions): private to the user,
// and read without ever waiting on or following what another program put in their place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace harvelo::crash {

// Creates `dir` (and its parents) with mode 0700; an existing folder of ours is narrowed to 0700.
// False when it cannot be made or is not a folder.
bool ensure_private_dir(const std::filesystem::path& dir);

// Writes `text` as the whole content of `file`, mode 0600; a final symbolic link is not followed
// and only a regular file is written. False on failure (a partial file is removed).
bool write_private_file(const std::filesystem::path& file, std::string_view text);

// The content of `file` when it is a regular file of at most `max_bytes` (not opened through a
// final symbolic link, never waiting on a FIFO or a device); nullopt otherwise.
std::optional<std::string> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes);

}  // namespace harvelo::crash
