// Where Parloom keeps its files: the data directory under the home folder, and the engine's log.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace parloom::paths {

enum class DirKind { Config, Data, Cache };

// The value of HOME, or the empty text when it is unset; paths built on it are then relative.
std::string home();

// HOME as text: the empty text when it is unset or not valid UTF-8.
std::string home_text();

// The data directory; every kind gives the same folder. Creates nothing.
std::filesystem::path dir(DirKind kind);

// Creates the data directory when it is missing (missing ancestors with the default permissions)
// and makes it private, 0700, also when it was there already: it holds credentials and the text
// of every push. The system's error text when it cannot be created; a failed permission change
// is no error.
std::expected<void, std::string> make_data_dir();

// Makes `folder` and its missing parents. A folder inside the data directory gets that directory
// made private first, so no write there leaves it open to others. The system's error text when
// it cannot be made.
std::expected<void, std::string> make_folder(const std::filesystem::path& folder);

// The engine's log file. Creates nothing.
std::filesystem::path log_file();

}  // namespace parloom::paths
