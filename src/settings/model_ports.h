// Parloom's own model servers on their fixed loopback ports (8766 embeddings, 8767 reranker, 8768
// transcription and the local answering model): where their program lives, the record of each
// server started, and the one rule that says whether a port is ours. Nothing of the user's goes to
// a port another program holds: neither a request of Parloom's nor an engine run sent there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace parloom::model_ports {

inline constexpr std::uint16_t embed_port = 8766;
inline constexpr std::uint16_t rerank_port = 8767;
inline constexpr std::uint16_t answering_port = 8768;

// The llama folder in the data directory, and the server program in its "bin". Create nothing.
std::filesystem::path folder();
std::filesystem::path server_program();

// The plain-HTTP health address of the server on `port`, and its OpenAI-compatible API.
std::string health_url(std::uint16_t port);
std::string api_url(std::uint16_t port);

// The HTTP status that `url` answers within curl's 3 seconds; 0 when curl cannot run or prints
// no number.
std::uint32_t http_code(const std::string& url);

// Records a server just started on `port`, so that it counts as ours, in this run and a later
// one, for as long as that process runs the server program. The system's error text when it
// cannot be recorded.
std::expected<void, std::string> remember(std::uint16_t port, pid_t pid);
// Forgets the record of `port` when it names `pid`.
void forget(std::uint16_t port, pid_t pid);
// The server recorded for `port` while the process of that pid and start time still runs the
// server program.
std::optional<pid_t> recorded(std::uint16_t port);

enum class Use {
  free,   // nothing listens there
  ours,   // the socket listening there is the recorded server's own
  taken,  // another program listens there, of whichever account
};

// Who the port is to us. Where the system does not say who listens, only an answer tells that
// something does, and it counts as ours while a server of ours is recorded there.
Use use_of(std::uint16_t port);

// "Port {port} ist von einem anderen Programm belegt".
std::string taken_text(std::uint16_t port);

// The port-taken text of the first of `ports` that another program holds; none while all are
// ours or free.
std::optional<std::string> first_taken(const std::vector<std::uint16_t>& ports);

}  // namespace parloom::model_ports
