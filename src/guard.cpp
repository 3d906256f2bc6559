// Started once by Parloom, beside which it is installed: it outlives Parloom to end what must not
// outlive it.
#include <unistd.h>

#include "core/run_guard.h"

int main() { return parloom::core::run_guard::watch(STDIN_FILENO); }
