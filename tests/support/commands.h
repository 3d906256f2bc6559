// Runs commands through the real command table and dispatcher, with a recording application
// handle standing in for the windows; waits for asynchronous answers by running "the UI thread".
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/lib.h"
#include "app/state.h"
#include "core/ipc.h"
#include "support/recording_app_handle.h"

namespace parloom::testing {

class CommandHarness {
 public:
  parloom::testing::RecordingAppHandle app;
  std::unique_ptr<SharedState> state = make_shared_state();

  core::ipc::Answer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                         std::chrono::seconds timeout = std::chrono::seconds(120)) {
    return call_text(name, args.dump(), timeout);
  }

  core::ipc::Answer call_text(const std::string& name, const std::string& args,
                              std::chrono::seconds timeout = std::chrono::seconds(120)) {
    send(name, args);
    return answer(timeout);
  }

  // Dispatches `name` as the bridge does, on "the UI thread", and returns as soon as the
  // dispatcher does; `answer` waits for what it answers.
  void send(const std::string& name, const std::string& args = "{}") {
    answer_.reset();
    dispatcher_.dispatch({name, args, [this](const core::ipc::Answer& a) { answer_ = a; }});
  }

  core::ipc::Answer answer(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!answer_ && std::chrono::steady_clock::now() < deadline) {
      app.wait_for_ui_work(std::chrono::milliseconds(10));
      app.run_ui_queue();
    }
    return answer_.value_or(std::unexpected(std::string("no answer within the test's patience")));
  }

 private:
  std::optional<core::ipc::Answer> answer_;
  core::ThreadPool pool_{8};
  core::ipc::Dispatcher dispatcher_{lib::command_table(*state), core::ipc::Context{app, *state}, pool_};
};

}  // namespace parloom::testing
