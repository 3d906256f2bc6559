// How something that keeps ending is started again: the first time at once, each further time in
// a row after a pause twice as long as the one before, and after a few in a row not any more, so
// that a thing that ends as soon as it starts is not restarted in a tight loop.
#pragma once

#include <chrono>
#include <optional>

namespace parloom::core {

struct RestartPolicy {
  // The pause before the first restart.
  std::chrono::milliseconds first_restart{0};
  // The pause before the second restart in a row; each later one doubles it.
  std::chrono::milliseconds first_pause;
  // How many restarts in a row there are at most.
  int tries = 0;
  // A run that lasted this long ended on its own terms: the count starts again.
  std::chrono::milliseconds settled;
};

// A web page's render process: the first reload comes after a moment, since a reload at once can
// start the new render process before the engine is done with the old one, and the page then
// comes up without the scripts the engine puts in first (the bridge among them). After a few in
// a row the window asks the user instead.
inline constexpr RestartPolicy render_process_restarts{.first_restart = std::chrono::milliseconds(250),
                                                       .first_pause = std::chrono::seconds(1),
                                                       .tries = 5,
                                                       .settled = std::chrono::seconds(30)};

class Restarts {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Restarts(RestartPolicy policy) : policy_(policy) {}

  // It started, the first time or again.
  void started(Clock::time_point now) { started_ = now; }
  // It ended: the pause before it is started again, or nothing when it is not to be.
  std::optional<std::chrono::milliseconds> ended(Clock::time_point now);
  // Asked for again (by the user): the count starts over.
  void reset() { in_a_row_ = 0; }

 private:
  RestartPolicy policy_;
  std::optional<Clock::time_point> started_;
  int in_a_row_ = 0;
};

}  // namespace parloom::core
