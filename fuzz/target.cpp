// A libFuzzer target: one of the entry functions of entries.h, chosen by
// QUOB_FUZZ_TARGET_NAME at compile time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entries.h"

namespace {

const quobfuzz::Target *target()
{
    static const quobfuzz::Target *t = quobfuzz::find_target(QUOB_FUZZ_TARGET_NAME);
    if (t == nullptr) {
        std::fprintf(stderr, "quob-fuzz: no target %s\n", QUOB_FUZZ_TARGET_NAME);
        std::abort();
    }
    return t;
}

}  // namespace

// The target's longest input becomes the fuzzer's -max_len unless the
// command line gives one (a flag given later wins).
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static std::string flag = "-max_len=" + std::to_string(target()->max_len);
    static std::vector<char *> args;
    args.assign(*argv, *argv + *argc);
    if (args.empty()) return 0;
    args.insert(args.begin() + 1, flag.data());
    args.push_back(nullptr);
    *argc = (int)args.size() - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const quobfuzz::Target *t = target();
    if (size > t->max_len) size = t->max_len;
    t->run(data, size);
    return 0;
}
