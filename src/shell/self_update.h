// The self-update service the settings page uses: it reads the release manifest, downloads the
// artifact for this platform into a private file, checks its minisign signature against the key
// built in, and only then unpacks it over the installed program.
#pragma once

#include <QObject>
#include <QPointer>
#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc.h"

class QNetworkAccessManager;

namespace parloom::core {
class Downloads;
}

namespace parloom::shell {

struct UpdateConfig {
  std::string endpoint;
  // Base64 of the release key's minisign public-key file; empty in a build without one.
  std::string public_key;
  std::string current_version;
  // "<os>-<arch>", the manifest's name for this build's platform.
  std::string platform;
  // The folder that holds the executable and its resources/.
  std::filesystem::path install_dir;
  std::chrono::milliseconds check_limit = std::chrono::seconds(30);
  // Longest pause in the download's data before it counts as failed.
  std::chrono::milliseconds download_stall_limit = std::chrono::seconds(60);
};

// The build's own settings: endpoint, key, version, platform, the executable's folder.
UpdateConfig built_update_config(const std::filesystem::path& executable);

std::string this_platform();

// Versions compare by their dotted numeric parts, a missing part counting as 0; none when
// `version` is not of that form.
std::optional<std::vector<unsigned long long>> version_parts(std::string_view version);
bool is_newer(std::string_view candidate, std::string_view current);

// The programs installed beside `parloom` that it starts itself: the watcher of what it leaves
// behind and the reader of property lists from outside.
inline constexpr std::string_view guard_program = "parloom-guard";
inline constexpr std::string_view plist_program = "parloom-plist";
inline constexpr std::array<std::string_view, 2> companion_programs{guard_program, plist_program};

// Unpacks a verified archive of `parloom` and `resources/` into a fresh folder in `install_dir`
// (and of the programs beside it that it holds) and moves each over the installed one; on a failure the installed ones are as they were. The
// unpacking is one of `downloads`: the end of the application ends it and removes its folder.
std::expected<void, std::string> install_archive(core::Downloads& downloads, const std::filesystem::path& archive,
                                                 const std::filesystem::path& install_dir);

// Removes the unpack folders that earlier runs left in `install_dir`.
void sweep_update_leftovers(const std::filesystem::path& install_dir);

class SelfUpdate final : public QObject {
 public:
  using Reply = std::function<void(const core::ipc::Answer&)>;
  using Progress = std::function<void(const nlohmann::json&)>;
  // Runs work that must not hold up the UI thread (the signature check and the unpacking).
  using Background = std::function<void(std::function<void()>)>;

  // Sweeps what earlier runs left of their unpacking in the install folder. Archives and unpacks
  // are held by `downloads`, so that the end of the application leaves nothing of them.
  SelfUpdate(UpdateConfig config, core::Downloads& downloads, Background background, QObject* parent = nullptr);

  // Null when the manifest offers nothing newer for this platform, else the update.
  void check(Reply reply);
  // The update found by the last check: download, progress events, verification, install.
  void download_and_install(const std::string& version, Progress progress, Reply reply);

 private:
  struct Offer {
    std::string version;
    std::string url;
    std::string signature;
  };

  void answer_check(const QByteArray& body, Reply& reply);

  UpdateConfig config_;
  core::Downloads& downloads_;
  Background background_;
  QNetworkAccessManager* network_;
  std::optional<Offer> offer_;
  bool installing_ = false;
};

// The process's one service, when the application has made it; the page services reach it here.
void set_self_update(SelfUpdate* service);
SelfUpdate* self_update();

// What "process.relaunch" does: set by the application.
void set_relaunch(std::function<void()> relaunch);
const std::function<void()>& relaunch();

}  // namespace parloom::shell
