// The offline outbox: envelopes that wait as files in the database folder until the service
// has them, so that a send the process's end cut short is made at the next start.
#pragma once

#include <filesystem>

#include "crash_client/envelope.hpp"

namespace harvelo::crash {
class Client;
}

namespace harvelo::crash::outbox {

// Writes the envelope into `dir` (created if needed); its path, empty on failure.
std::filesystem::path keep(const std::filesystem::path& dir, const Envelope& envelope);

// Sends the envelope kept at `path` (empty: kept nowhere); the file is removed once the service
// has it.
void send_kept(const Client& client, Envelope envelope, std::filesystem::path path);

// Turns crash files and open sessions of earlier runs into envelopes and sends every envelope
// waiting in the database folder; each file is removed once the service has it. Without an
// endpoint the files stay for a later run.
void send_pending(const Client& client);

}  // namespace harvelo::crash::outbox
