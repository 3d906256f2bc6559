/*
 * Turns runs that end too soon into growing pauses.
 */
#include "core/restarts.h"

namespace parloom::core {

std::optional<std::chrono::milliseconds> Restarts::ended(Clock::time_point now) {
  if (started_ && now - *started_ >= policy_.settled) in_a_row_ = 0;
  started_.reset();
  if (in_a_row_ >= policy_.tries) return std::nullopt;
  const int earlier = in_a_row_++;
  if (earlier == 0) return policy_.first_restart;
  // render_process_restarts gives 250 ms, then 1, 2, 4 and 8 s.
  return policy_.first_pause * (1 << (earlier - 1));
}

}  // namespace parloom::core
