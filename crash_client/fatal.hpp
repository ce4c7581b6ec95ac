// Fatal errors of the process. An uncaught exception (the terminate handler) is captured as a
// fatal event at once, kept on disk until sent. A fatal signal (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT) cannot safely build or send anything: its handler only writes a crash file
// (the signal, the crashing thread's frames, the process's loaded objects with their build ids)
// from buffers prepared in advance, and the next start turns it into a fatal event and sends it
// without opening any file the crash file names. Nothing is kept on disk for a client without
// an endpoint.
//
// A session the process leaves open (it was killed) is kept on disk too, and the next start
// closes it as abnormal.
#pragma once

#include <filesystem>
#include <string>

#include "crash_client/envelope.hpp"

namespace harvelo::crash {

struct Options;
struct Session;
class Client;

// Installs the terminate handler and the signal handlers once per process (later calls only
// refresh what the handlers write).
void install_fatal_handlers();

// Records the objects loaded now (the program and its shared libraries, with their build ids)
// for the crash file. Done when the client is set up; call again once more libraries may have
// been loaded. Never from a signal handler.
void refresh_module_list();

// Reads a crash file (never opening a file it names) and makes the fatal event and the crashed session update of the
// run that wrote it; nullopt when the file is not a crash file.
std::optional<Envelope> envelope_from_crash_file(const std::string& text, const Client& client);
// The id of the session a crash file names; nullopt when it names none or is not a crash file.
std::optional<std::string> crash_file_session(const std::string& text);

namespace fatal_state {
// What the handlers write, prepared outside of them.
void configure(const Options& options);
void set_session(const Session& session);
void set_session_errors(const Session& session);
void clear_session();
}  // namespace fatal_state

}  // namespace harvelo::crash
