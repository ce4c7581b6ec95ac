// This process and the processes it starts: its command line and executable, starting a
// program (for a restart), and ending with an exit code.
#pragma once

#include <string>
#include <vector>

#include "framework/result.hpp"

namespace harvelo::fw {

// This process's command line, the program name first.
std::vector<std::string> process_arguments();
// The file this process was started from, resolved once (at the first call, which building an
// application makes): a later replacement of the file does not change the answer.
const std::string& executable_path();
// The file a link to an executable names: "<path> (deleted)", as the kernel reads it once the
// file was replaced, names <path>.
std::string without_deleted_suffix(std::string path);
// Starts `executable` with `args` (the program name first, the environment of this process)
// in a new process with no signal blocked, every signal at its default action, and none of
// this process's descriptors besides standard input, output and error. Its id once the
// program runs, or the system's error.
Result<int> start_process(const std::string& executable, const std::vector<std::string>& args);

}  // namespace harvelo::fw
