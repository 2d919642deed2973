// Placeholder bodies for modules that are not in this build yet: they stop
// the program with a clear message instead of producing wrong output.
#ifndef QUOB_PENDING_H
#define QUOB_PENDING_H

#include <cstdio>
#include <cstdlib>

// Placeholder bodies ignore their arguments.
#pragma GCC diagnostic ignored "-Wunused-parameter"

[[noreturn]] inline void quob_not_built(const char *what)
{
    std::fprintf(stderr, "quob: %s is not available in this build\n", what);
    std::exit(1);
}

#endif
