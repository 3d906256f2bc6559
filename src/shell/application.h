// Start-up of the desktop application and its event loop.
#pragma once

namespace parloom::shell {

// Builds the application and runs its event loop; the process exit code.
int run(int argc, char** argv);

}  // namespace parloom::shell
