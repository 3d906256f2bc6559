// The guard program as it runs where the system has no pidfds: it can hold no child.
#include <unistd.h>

#include "core/run_guard.h"

int main() {
  return parloom::core::run_guard::watch(STDIN_FILENO, [](pid_t) { return -1; });
}
