// The exit() trap of the fuzz entry functions; see exit_trap.h.
#include "exit_trap.h"

#include <cstdio>
#include <cstdlib>

extern "C" {
// With --wrap linking, __real_X names the original function X, so the wrappers below reach the C
// library without calling themselves.
[[noreturn]] void __real_exit(int status);
FILE *__real_fopen(const char *path, const char *mode);
int __real_fclose(FILE *fp);
}

namespace quobfuzz {

TrapState trap_state;

namespace {

// Streams opened inside a front-end zone and not closed yet. The program
// holds at most a few streams at once.
constexpr int MAX_STREAMS = 64;
FILE *zone_streams[MAX_STREAMS];
int zone_stream_count = 0;

// Does nothing for a stream that is not listed, such as one opened outside a front-end zone.
void forget_stream(FILE *fp)
{
    for (int i = 0; i < zone_stream_count; i++) {
        if (zone_streams[i] == fp) {
            // The last entry fills the gap, so order is not kept: closing A in {A, B, C} leaves
            // {C, B}.
            zone_streams[i] = zone_streams[--zone_stream_count];
            return;
        }
    }
}

// QUOB_FUZZ_KNOWN_EXITS=1: see exit_trap.h.
bool known_exits_taken_back()
{
    // The environment is read once, at the first call; only exactly "1" turns this on, not "10".
    static const bool on = [] {
        const char *v = std::getenv("QUOB_FUZZ_KNOWN_EXITS");
        return v != nullptr && v[0] == '1' && v[1] == '\0';
    }();
    return on;
}

}  // namespace

void zone_enter(Zone zone, std::jmp_buf *landing, const char *what)
{
    // There is one landing and one outer slot, so a second macro zone would overwrite them. A
    // LibraryZone sets no landing and may therefore enclose this one.
    if (trap_state.landing != nullptr) {
        std::fprintf(stderr, "quob-fuzz: zone \"%s\" inside \"%s\"\n", what, trap_state.what);
        std::abort();
    }
    trap_state.outer_zone = trap_state.zone;
    trap_state.outer_what = trap_state.what;
    trap_state.zone = zone;
    trap_state.landing = landing;
    trap_state.status = 0;
    trap_state.what = what;
}

// Runs after normal completion and after a trapped exit; status is left alone so the caller can
// still read it.
void zone_leave()
{
    trap_state.zone = trap_state.outer_zone;
    trap_state.what = trap_state.outer_what;
    trap_state.landing = nullptr;
    trap_state.outer_zone = Zone::none;
    trap_state.outer_what = "";
}

void close_zone_streams()
{
    while (zone_stream_count > 0) {
        FILE *fp = zone_streams[--zone_stream_count];
        __real_fclose(fp);
    }
}

}  // namespace quobfuzz

using quobfuzz::trap_state;
using quobfuzz::Zone;

extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (trap_state.zone == Zone::frontend && trap_state.landing != nullptr) {
        trap_state.status = status;
        std::longjmp(*trap_state.landing, 1);
    }
    // A plain LibraryZone with no macro zone around it has no landing, so its exit still aborts
    // below.
    if (trap_state.zone == Zone::library && trap_state.landing != nullptr && quobfuzz::known_exits_taken_back()) {
        trap_state.status = status;
        std::longjmp(*trap_state.landing, 1);
    }
    if (trap_state.zone == Zone::library) {
        // abort() need not flush buffered output, so stdout is written out first.
        std::fflush(stdout);
        std::fprintf(stderr, "quob-fuzz: exit(%d) called inside the library (%s)\n", status, trap_state.what);
        std::abort();
    }
    __real_exit(status);
}

extern "C" FILE *__wrap_fopen(const char *path, const char *mode)
{
    FILE *fp = __real_fopen(path, mode);
    if (fp != nullptr && trap_state.zone == Zone::frontend) {
        if (quobfuzz::zone_stream_count < quobfuzz::MAX_STREAMS)
            quobfuzz::zone_streams[quobfuzz::zone_stream_count++] = fp;
    }
    return fp;
}

extern "C" int __wrap_fclose(FILE *fp)
{
    // Forgotten before closing, since a stale entry would be closed a second time by
    // close_zone_streams().
    quobfuzz::forget_stream(fp);
    return __real_fclose(fp);
}
