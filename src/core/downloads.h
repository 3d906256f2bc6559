// The transfers an application runs: each one a curl child writing one file. The end of the
// application stops them, since a transfer that outlived it would go on writing its file, and a
// file that the next run cannot resume would stay behind for good.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>

#include "core/process.h"

namespace parloom::core {

class Downloads {
 public:
  // What the end of the application does with a stopped transfer's file.
  enum class Partial {
    kept,     // a later download of the same file, also in the next run, goes on from it
    removed,  // nothing can take it up again
  };

 private:
  struct Entry {
    ChildProcess child;
    std::filesystem::path file;
    Partial partial;
    bool stopped = false;
  };

 public:
  // One running transfer. Its child stays where the end of the application can reach it until
  // the transfer goes; then a child that still runs is killed and reaped.
  class Transfer {
   public:
    Transfer(Transfer&& other) noexcept;
    Transfer& operator=(Transfer&&) = delete;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    // The child's output pipes, to be drained by the caller.
    OutputPipes take_output_pipes();
    // Reaps the child if it has ended; nothing while it runs.
    std::optional<ExitStatus> try_wait();
    // Waits for the child to end and reaps it.
    ExitStatus wait();
    // Whether the end of the application stopped it.
    bool stopped();
    // Kills the child's process group and reaps it.
    void end();

   private:
    friend class Downloads;
    Transfer(Downloads& owner, std::list<Entry>::iterator entry) : owner_(&owner), entry_(entry) {}

    Downloads* owner_;
    std::list<Entry>::iterator entry_;
  };

  // A file that an install made from a transfer and still needs (an archive until it is
  // unpacked). The end of the application removes it, whether its transfer is over or not, so
  // that an install cut short by the exit leaves nothing behind. The hold's end leaves the file
  // to its owner again.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class Downloads;
    Hold(Downloads& owner, std::list<std::filesystem::path>::iterator file) : owner_(&owner), file_(file) {}

    Downloads* owner_;
    std::list<std::filesystem::path>::iterator file_;
  };

  Downloads() = default;
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // Starts `launch`, a transfer into `file`. Once the application ends, nothing starts any more:
  // the error then carries ECANCELED.
  std::expected<Transfer, SpawnError> start(const ProcessSpec& launch, std::filesystem::path file, Partial partial);

  // A transfer run to its end as core::run does it (both outputs drained, the child reaped). After
  // `time_limit`, if one is given, its process group is killed and the result says it timed out.
  // `file` may be a folder (an unpack's output): the end of the application removes it whole.
  std::expected<RunResult, SpawnError> run(const ProcessSpec& launch, std::filesystem::path file, Partial partial,
                                           std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

  // Holds `file` until the hold goes. Once the application has ended, the file is removed at once.
  Hold hold(std::filesystem::path file);

  // At the end of the application: kills every running transfer's process group and reaps it,
  // then removes the files that cannot be resumed and the held ones. Nothing starts afterwards.
  void stop_for_exit();

 private:
  std::mutex mutex_;
  std::list<Entry> running_;
  std::list<std::filesystem::path> held_;
  bool closed_ = false;
};

}  // namespace parloom::core
