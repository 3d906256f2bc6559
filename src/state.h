// The shared-state records: created once at start-up, living until exit, each guarding its parts
// with mutexes of its own. Commands and background services reach them through this one value.
// Each record is owned by its module; a record joins here when its module is built.
#pragma once

#include <memory>

namespace parloom {

struct SharedState {
  // Records are added by their modules, e.g. `std::shared_ptr<pipeline::Pipeline> pipeline;`.
};

// The records as the application starts them.
std::unique_ptr<SharedState> make_shared_state();

}  // namespace parloom
