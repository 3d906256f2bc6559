/*
 * Passes the process arguments on to the shell and returns its exit code.
 */
#include "shell/application.h"

int main(int argc, char** argv) { return parloom::shell::run(argc, argv); }
