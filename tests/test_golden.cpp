// Golden hashes: the encoded bytes of a few configurations are pinned by
// their SHA-256 in tests/golden/encode_hashes.txt, and the same input and
// options give the same bytes on every run.
//
// Any change to the encoded bits shows here. When a change is meant to
// alter them, regenerate the file with
//   QUOB_REGENERATE_GOLDEN=1 build/tests/quob_tests --gtest_filter='Golden.*'
// and commit it with a message that says why the bytes changed; never
// regenerate to make a failure go away.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "encode_check.h"
#include "sha256.h"
#include "signals.h"
#include "testutil.h"

namespace {

const std::string kHashFile = std::string(QUOB_TEST_DATA) + "/../golden/encode_hashes.txt";

struct Config {
    const char *name;
    int rate, channels;
    std::vector<std::string> args;
    bool tag_free;  // no Xing frame and no tag: standard output gives the same bytes
};

// Two seconds of the music-like signal at the input rate.
const std::vector<Config> &configs()
{
    static const std::vector<Config> c = {
        {"default_cbr_44100_stereo", 44100, 2, {}, true},
        {"vbr_default_44100_stereo", 44100, 2, {"-v"}, false},
        {"vbr_new_44100_stereo", 44100, 2, {"--vbr-new"}, false},
        {"abr_128_44100_stereo", 44100, 2, {"--abr", "128"}, false},
        {"cbr_64_22050_mono", 22050, 1, {"-m", "m", "-b", "64"}, true},
        {"cbr_q2_44100_stereo", 44100, 2, {"-q", "2"}, true},
        {"cbr_16_8000_stereo", 8000, 2, {"-b", "16"}, true},
        {"cbr_crc_44100_stereo", 44100, 2, {"-p", "-b", "192"}, true},
    };
    return c;
}

bool regenerating()
{
    const char *v = std::getenv("QUOB_REGENERATE_GOLDEN");
    return v && *v && std::string(v) != "0";
}

std::map<std::string, std::string> read_hashes()
{
    std::map<std::string, std::string> m;
    std::ifstream f(kHashFile);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string name, hash;
        if (in >> name >> hash) m[name] = hash;
    }
    return m;
}

std::string encode_bytes(const testutil::TempDir &dir, const Config &c, const std::string &out = "out.mp3")
{
    const signals::Samples in = e2e::make_signal(e2e::Sig::music, c.rate, c.channels, (size_t)c.rate * 2);
    const e2e::Encoded enc = e2e::encode(dir, in, c.channels, c.rate, c.args, e2e::Input::wav, out);
    EXPECT_EQ(enc.run.status, 0) << enc.run.err;
    EXPECT_TRUE(enc.walk.ok()) << enc.walk.issues_text();
    return enc.bytes;
}

TEST(Golden, EncodeHashes)
{
    testutil::TempDir dir;
    const auto expected = read_hashes();
    std::ostringstream file;
    file << "# SHA-256 of the file quob writes for each configuration of tests/test_golden.cpp.\n"
            "# Regenerated only by a deliberate change whose commit message says why.\n";
    for (const Config &c : configs()) {
        SCOPED_TRACE(c.name);
        const std::string bytes = encode_bytes(dir, c);
        ASSERT_FALSE(bytes.empty());
        const std::string hash = testutil::sha256_hex(bytes);
        file << c.name << " " << hash << "\n";
        if (regenerating()) continue;
        auto it = expected.find(c.name);
        ASSERT_NE(it, expected.end()) << "no golden hash for " << c.name << " (now " << hash << ")";
        EXPECT_EQ(hash, it->second) << "the encoded bytes changed";
    }
    if (regenerating()) testutil::write_file(kHashFile, file.str());
}

// The same input and options give the same bytes: twice to a file, and to
// standard output where the file has neither Xing frame nor tag.
TEST(Golden, SameBytesEveryRun)
{
    testutil::TempDir dir;
    for (const Config &c : configs()) {
        SCOPED_TRACE(c.name);
        const std::string first = encode_bytes(dir, c, "a.mp3");
        const std::string second = encode_bytes(dir, c, "b.mp3");
        ASSERT_FALSE(first.empty());
        EXPECT_TRUE(first == second) << "two runs differ";
        if (c.tag_free) {
            const std::string piped = encode_bytes(dir, c, "-");
            EXPECT_TRUE(first == piped) << "standard output differs from the file";
        }
    }
}

TEST(Golden, Sha256KnownValues)
{
    EXPECT_EQ(testutil::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(testutil::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(testutil::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // 56 to 64 bytes: the length goes into a second padding block.
    EXPECT_EQ(testutil::sha256_hex(std::string(64, 'a')),
              "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
    EXPECT_EQ(testutil::sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
