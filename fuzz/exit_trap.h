// Catching a call of exit() inside the fuzz entry functions.
//
// The front end ends the process on every refusal (a bad option, an input
// it cannot read); for a fuzz target those are ordinary results, not faults.
// The binaries that use the entry functions are linked with
//   --wrap=exit --wrap=fopen --wrap=fclose
// so every call of exit() in the program's code comes here first:
//   - inside a front-end zone the call jumps back to the zone's start, the
//     streams opened since then are closed, and the zone reports the status;
//   - inside a library zone (encoder, decoder) it is a fault: the process is
//     aborted with a message, so that the fuzzer keeps the input. While a
//     fault of that kind is known and not mended yet, QUOB_FUZZ_KNOWN_EXITS=1
//     in the environment lets the decoder's zones (QUOB_LIBRARY_ZONE) take
//     it back like a front-end exit, so that fuzzing gets past it;
//   - outside every zone exit() behaves as usual.
#ifndef QUOB_FUZZ_EXIT_TRAP_H
#define QUOB_FUZZ_EXIT_TRAP_H

#include <csetjmp>

namespace quobfuzz {

enum class Zone { none, frontend, library };

// Internal state of the trap; use the macros and LibraryZone below.
struct TrapState {
    Zone zone = Zone::none;
    std::jmp_buf *landing = nullptr;  // set while a front-end zone runs
    int status = 0;                   // status of the trapped exit
    const char *what = "";            // the code running, for the fault message
    Zone outer_zone = Zone::none;     // the zone a front-end zone was entered from
    const char *outer_what = "";
};
extern TrapState trap_state;

// Marks the code that runs while it lives as library code: an exit() there
// aborts the process. Zones nest; the previous zone comes back at the end.
class LibraryZone {
public:
    explicit LibraryZone(const char *what) : saved_(trap_state.zone), saved_what_(trap_state.what)
    {
        trap_state.zone = Zone::library;
        trap_state.what = what;
    }
    ~LibraryZone()
    {
        trap_state.zone = saved_;
        trap_state.what = saved_what_;
    }
    LibraryZone(const LibraryZone &) = delete;
    LibraryZone &operator=(const LibraryZone &) = delete;

private:
    Zone saved_;
    const char *saved_what_;
};

// Helpers of the zone macros.
void zone_enter(Zone zone, std::jmp_buf *landing, const char *what);
void zone_leave();
// Closes every stream fopen()ed inside a front-end zone and not closed
// since: after a trapped exit the program would have ended, and these are
// the streams it held.
void close_zone_streams();

}  // namespace quobfuzz

// Runs `statement` as front-end code. The expression value is true when the
// statement ran to its end, false when it called exit() (the status is then
// in quobfuzz::trap_state.status, and the streams opened in front-end zones
// are closed). The statement may not return, break or throw out of the
// zone, and nothing with a destructor may be created in it: a trapped exit
// jumps over the rest of it. A zone may run inside a LibraryZone (the
// encode loop reads its samples so), not inside another zone of a macro.
#define QUOB_FRONTEND_ZONE(what, statement) QUOB_TRAP_ZONE(quobfuzz::Zone::frontend, what, statement)

// Runs `statement` as library code that may be taken back from a known
// exit() (see above); otherwise the same as a LibraryZone. The value is
// false when such an exit was taken back.
#define QUOB_LIBRARY_ZONE(what, statement) QUOB_TRAP_ZONE(quobfuzz::Zone::library, what, statement)

#define QUOB_TRAP_ZONE(zone, what, statement)                       \
    ([&]() -> bool {                                                \
        std::jmp_buf landing_;                                      \
        if (setjmp(landing_) != 0) {                                \
            quobfuzz::close_zone_streams();                         \
            quobfuzz::zone_leave();                                 \
            return false;                                           \
        }                                                           \
        quobfuzz::zone_enter(zone, &landing_, what);                \
        statement;                                                  \
        quobfuzz::zone_leave();                                     \
        return true;                                                \
    }())

#endif
