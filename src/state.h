// The shared-state records: created once at start-up, living until exit, each guarding its parts
// with mutexes of its own. Commands and background services reach them through this one value.
// Each record is owned by its module; a record joins here when its module is built.
#pragma once

#include <memory>

#include "capture.h"
#include "context.h"
#include "menubar.h"

namespace parloom {

struct SharedState {
  std::shared_ptr<capture::StartupFiles> startup_files;
  std::shared_ptr<context::ContextTopicSlot> context_topic;
  std::shared_ptr<menubar::QuicknoteTypeSlot> quicknote_type;
};

// The records as the application starts them.
std::unique_ptr<SharedState> make_shared_state();

}  // namespace parloom
