// Started by Parloom for each property list from outside: reads it on stdin, tells by its exit
// status how deep and how big libplist reads it and, within the bounds, writes its values anew on
// stdout, so that a list that would end its reader ends only this process.
#include <unistd.h>

#include "core/plist_read.h"

int main() { return parloom::core::plist_read::measure(STDIN_FILENO, STDOUT_FILENO); }
