// ID3 tags: setters, the genre table and listing order, the version 1/1.1
// and 2.3.0 writers byte for byte, the rules for which tag is written, and
// an independent reader (mutagen) reading the tags back.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "frontend.h"
#include "id3tag.h"
#include "testutil.h"
#include "util.h"

namespace {

using bytes = std::vector<unsigned char>;

// The record is zeroed and then initialised. TextSettersIgnoreEmptyAndNull pins the starting state
// the other cases build on: genre 255 for "none" and no flag set.
tag_fields fresh_tag()
{
    tag_fields t{};
    id3tag_init(&t);
    return t;
}

// Reads from the start wherever the writer left the position. The rewind is also what C requires
// between writing to an update stream and reading from it.
bytes stream_bytes(FILE *f)
{
    bytes out;
    std::rewind(f);
    // An int, not a char: a version 1 tag without a genre ends in the byte 0xFF, which must stay
    // distinct from EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back((unsigned char)c);
    return out;
}

// Runs one writer into a temporary stream; returns the bytes written.
bytes written_by(int (*writer)(tag_fields *, FILE *), tag_fields *tag)
{
    // tmpfile opens for update in binary mode, so the bytes come back as written, and the file
    // disappears when it is closed.
    FILE *f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    // A writer also returns 0 when it decides that no tag is due. An empty result here therefore
    // means "no tag", while a failed write shows up as a nonzero status.
    EXPECT_EQ(writer(tag, f), 0);
    bytes out = stream_bytes(f);
    std::fclose(f);
    return out;
}

bytes v2_of(tag_fields *tag) { return written_by(id3tag_write_v2, tag); }
bytes v1_of(tag_fields *tag) { return written_by(id3tag_write_v1, tag); }

// Copies by the string's length, so zero bytes inside it survive if the caller built it with an
// explicit size. No terminator is added.
bytes text_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The parentheses matter: bytes(n, 0) is n zero bytes, whereas braces would make a list of the two
// values n and 0.
bytes zeros(size_t n) { return bytes(n, 0); }

TEST(Id3Tag, Version2TitleOnlyIsExact)
{
    tag_fields t = fresh_tag();
    id3tag_set_title(&t, "abc");
    id3tag_add_v2(&t);
    // The ten header bytes end in the size 0x0E = 14, which leaves out the header itself: 10 bytes
    // of frame header, 1 encoding byte and 3 letters. The frame's own size, 4, counts just the
    // encoding byte and the letters.
    const bytes expected = {0x49, 0x44, 0x33, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x54, 0x49,
                            0x54, 0x32, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63};
    EXPECT_EQ(v2_of(&t), expected);

    // With padding: 128 zero bytes more, size 142 in 7-bit groups.
    id3tag_pad_v2(&t);
    bytes padded = v2_of(&t);
    ASSERT_EQ(padded.size(), expected.size() + 128);
    EXPECT_EQ(bytes(padded.begin() + 6, padded.begin() + 10), (bytes{0x00, 0x00, 0x01, 0x0E}));
    // The comparison starts after the ten header bytes because the size in them has changed; the
    // frame must be the same. The padding then begins at 10 + 14 = 24.
    EXPECT_TRUE(std::equal(expected.begin() + 10, expected.end(), padded.begin() + 10));
    EXPECT_EQ(bytes(padded.begin() + 24, padded.end()), zeros(128));
}

// The tags that the command-line options request.
TEST(Id3Tag, FromCommandLine)
{
    // The arguments leave out the program name and the input file, which the loop adds around
    // them.
    struct tag_case {
        std::vector<std::string> args;
        bytes v2;
        bytes v1_tail;  // the last 3 bytes of the version 1 tag; empty: no tag
    };
    const bytes title_v2 = {0x49, 0x44, 0x33, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x54, 0x49,
                            0x54, 0x32, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63};
    bytes padded = title_v2;
    padded[8] = 0x01;  // size 0x8E = 1 * 128 + 0x0E
    padded.resize(title_v2.size() + 128, 0);
    // The tail is bytes 125 to 127. Without a track the first two are the end of the comment
    // field, zero here, and 0xFF stands for no genre. With --tn 2 and --tg 17 they become the zero
    // marker, the track 2 and the genre 17 = 0x11.
    const std::vector<tag_case> cases = {
        {{"--tt", "abc", "--add-id3v2"}, title_v2, {0x00, 0x00, 0xFF}},
        {{"--tt", "abc", "--add-id3v2", "--pad-id3v2"}, padded, {0x00, 0x00, 0xFF}},
        {{"--tt", "abc", "--pad-id3v2"}, {}, {0x00, 0x00, 0xFF}},  // padding alone asks for no version 2
        {{"--tt", "abc", "--id3v2-only"}, title_v2, {}},
        {{"--tt", "abc", "--tn", "2", "--tg", "17"}, {}, {0x00, 0x02, 0x11}},
        {{"--add-id3v2", "--pad-id3v2"}, {}, {}},
    };
    for (const tag_case &c : cases) {
        std::vector<std::string> args = {"quob"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("in.wav");
        std::string trace;
        for (const auto &a : args) trace += a + " ";
        SCOPED_TRACE(trace);
        // The pointers go straight into the strings of args, so they are taken only after the last
        // push_back. Growing the vector later could move the strings and leave argv dangling.
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        encoder_flags gf;
        ASSERT_EQ(quob_init(&gf), 0);
        quob_parse_args(&gf, (int)argv.size(), argv.data());
        EXPECT_EQ(v2_of(&gf.tag), c.v2);
        bytes v1 = v1_of(&gf.tag);
        // Expected both when version 2 alone is requested and when no text was given at all: a
        // request without any field produces neither tag.
        if (c.v1_tail.empty()) {
            EXPECT_EQ(v1, bytes{});
        } else {
            ASSERT_EQ(v1.size(), 128u);
            EXPECT_EQ(std::string(v1.begin(), v1.begin() + 6), "TAGabc");
            EXPECT_EQ(bytes(v1.end() - 3, v1.end()), c.v1_tail);
        }
        freegfc(gf.internal);
    }
}

// The fields are set in the reverse of the order in which the frames are expected, so the frame
// order must come from the writer and not from the calls.
TEST(Id3Tag, Version2AllFramesInOrder)
{
    tag_fields t = fresh_tag();
    id3tag_set_comment(&t, "hi");
    // Given in lower case but expected as "Rock": the tag holds the genre's number, and the frame
    // text is the table's spelling.
    id3tag_set_genre(&t, "rock");
    id3tag_set_track(&t, "7");
    id3tag_set_year(&t, "1999");
    id3tag_set_album(&t, "L");
    id3tag_set_artist(&t, "A");
    id3tag_set_title(&t, "T");
    // Each of these texts would fit version 1, so version 2 has to be requested for anything to be
    // written.
    id3tag_v2_only(&t);
    // Builds a one-byte-per-character frame. The size counts the text and its encoding byte; the
    // three zeros after it are two flag bytes and that encoding byte. The comment frame is spelled
    // out below because it also has a three-byte language and an empty description with its
    // terminator: 1 + 3 + 1 + 2 = 7 for "hi".
    auto frame = [](const char *id, const std::string &text) {
        return concat({text_bytes(id), {0, 0, 0, (unsigned char)(text.size() + 1), 0, 0, 0}, text_bytes(text)});
    };
    // Body: 3 x 12 + 15 (year) + 12 (track) + 15 (Rock) + 17 (comment) = 95.
    const bytes expected = concat({
        {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 95},
        frame("TIT2", "T"),
        frame("TPE1", "A"),
        frame("TALB", "L"),
        frame("TYER", "1999"),
        frame("TRCK", "7"),
        frame("TCON", "Rock"),
        {'C', 'O', 'M', 'M', 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'},
    });
    EXPECT_EQ(v2_of(&t), expected);
}

// The tag size and the frame size are stored differently, but the two forms look alike below 128.
// The title is long enough to tell them apart: 311 is written as 2, 55 in the header, while 301 is
// written as 1, 0x2D in the frame.
TEST(Id3Tag, Version2SizeUsesSevenBitGroups)
{
    // A 300-character title: body 311 = 2 * 128 + 55.
    std::string title(300, 'x');
    tag_fields t = fresh_tag();
    id3tag_set_title(&t, title.c_str());
    bytes out = v2_of(&t);
    // 10 bytes of tag header, 10 of frame header, 1 encoding byte and 300 characters.
    ASSERT_EQ(out.size(), 321u);
    EXPECT_EQ(bytes(out.begin() + 6, out.begin() + 10), (bytes{0, 0, 2, 55}));
    // The frame size is a plain 32-bit number: 301 = 0x12D.
    EXPECT_EQ(bytes(out.begin() + 14, out.begin() + 18), (bytes{0, 0, 1, 0x2D}));
}

TEST(Id3Tag, Version11TrackAndGenreIsExact)
{
    tag_fields t = fresh_tag();
    id3tag_set_title(&t, "abc");
    id3tag_set_track(&t, "2");
    ASSERT_EQ(id3tag_set_genre(&t, "17"), 0);
    // The zeros are the rest of the title (27), the artist (30), the album (30), the year (4) and
    // the 28 comment bytes left beside a track number. With 6 bytes before and 3 after, that makes
    // 128.
    const bytes expected = concat({text_bytes("TAGabc"), zeros(27 + 30 + 30 + 4 + 28), {0x00, 0x02, 0x11}});
    ASSERT_EQ(expected.size(), 128u);
    EXPECT_EQ(v1_of(&t), expected);
    EXPECT_EQ(v2_of(&t), bytes{});  // everything fits version 1
}

TEST(Id3Tag, Version1FieldsAreCutAndFilled)
{
    tag_fields t = fresh_tag();
    std::string title(31, 't'), comment = "0123456789012345678901234567890123";
    // The 31st character differs from the others, so a cut one place too late would show up as an
    // X at the start of the artist field.
    title[30] = 'X';
    id3tag_set_title(&t, title.c_str());
    id3tag_set_artist(&t, "art");
    id3tag_set_year(&t, "99");
    id3tag_set_comment(&t, comment.c_str());
    bytes out = v1_of(&t);
    // Without a track the comment gets its full 30 bytes of the 34 given. Short fields are filled
    // with zeros to their fixed width, and the closing 255 means that no genre was set.
    const bytes expected = concat({text_bytes("TAG"), text_bytes(std::string(30, 't')), text_bytes("art"), zeros(27),
                                   zeros(30), text_bytes("99"), zeros(2), text_bytes(comment.substr(0, 30)), {255}});
    EXPECT_EQ(out, expected);

    // Spaces instead of zero bytes; byte 125 stays 0 beside a track number.
    id3tag_space_v1(&t);
    id3tag_set_track(&t, "5");
    out = v1_of(&t);
    ASSERT_EQ(out.size(), 128u);
    EXPECT_EQ(std::string(out.begin() + 33, out.begin() + 63), "art" + std::string(27, ' '));
    EXPECT_EQ(std::string(out.begin() + 63, out.begin() + 93), std::string(30, ' '));
    EXPECT_EQ(std::string(out.begin() + 93, out.begin() + 97), "99  ");
    // The track takes two bytes from the comment field, so the same comment is now cut at 28
    // instead of 30.
    EXPECT_EQ(std::string(out.begin() + 97, out.begin() + 125), comment.substr(0, 28));
    EXPECT_EQ(out[125], 0);
    EXPECT_EQ(out[126], 5);
    EXPECT_EQ(out[127], 255);

    // With no track there is no zero marker either: the spaces run through the 4 year bytes and
    // all 30 comment bytes, 34 in a row, up to the genre byte.
    tag_fields s = fresh_tag();
    id3tag_set_title(&s, "abc");
    id3tag_space_v1(&s);
    out = v1_of(&s);
    EXPECT_EQ(std::string(out.begin() + 3, out.begin() + 33), "abc" + std::string(27, ' '));
    EXPECT_EQ(std::string(out.begin() + 93, out.begin() + 127), std::string(34, ' '));
}

TEST(Id3Tag, YearTakesFourBytesOnly)
{
    tag_fields t = fresh_tag();
    id3tag_set_year(&t, "9999");
    id3tag_set_comment(&t, "c");
    bytes out = v1_of(&t);
    ASSERT_EQ(out.size(), 128u);
    // Four digits fill the year field exactly. The comment has to start at the very next byte, 97,
    // with no string terminator in between.
    EXPECT_EQ(std::string(out.begin() + 93, out.begin() + 98), "9999c");

    // Year 99 in version 2: "TYER" with a 3-byte frame (encoding + "99").
    id3tag_add_v2(&t);
    out = v2_of(&t);
    const bytes tyer = {'T', 'Y', 'E', 'R', 0, 0, 0, 5, 0, 0, 0, '9', '9', '9', '9'};
    EXPECT_TRUE(std::search(out.begin(), out.end(), tyer.begin(), tyer.end()) != out.end());
    tag_fields y = fresh_tag();
    id3tag_set_year(&y, "99");
    id3tag_add_v2(&y);
    out = v2_of(&y);
    EXPECT_EQ(out, concat({{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 13}, {'T', 'Y', 'E', 'R', 0, 0, 0, 3, 0, 0, 0, '9', '9'}}));
}

// Which tags appear, from the field lengths and the request calls.
TEST(Id3Tag, WhichTagIsWritten)
{
    // A length of 0 gives an empty string and a null track stays null; the setters ignore both, so
    // such a field counts as not set. The calls run in the order listed.
    struct request {
        const char *what;
        size_t title, artist, album, comment;
        const char *track;
        std::vector<void (*)(tag_fields *)> calls;
        bool v2, v1;
    };
    // The limits are 30 characters for title, artist and album, and 30 for the comment, or 28
    // beside a track; one more character brings version 2 in as well. Among the request calls a
    // later one overrides an earlier one that conflicts with it, and version 1 only wins over a
    // text that is too long.
    const std::vector<request> cases = {
        {"title 30", 30, 0, 0, 0, nullptr, {}, false, true},
        {"title 31", 31, 0, 0, 0, nullptr, {}, true, true},
        {"artist 31", 0, 31, 0, 0, nullptr, {}, true, true},
        {"album 31", 0, 0, 31, 0, nullptr, {}, true, true},
        {"comment 30", 0, 0, 0, 30, nullptr, {}, false, true},
        {"comment 31", 0, 0, 0, 31, nullptr, {}, true, true},
        {"comment 29 no track", 0, 0, 0, 29, nullptr, {}, false, true},
        {"comment 28 + track", 0, 0, 0, 28, "2", {}, false, true},
        {"comment 29 + track", 0, 0, 0, 29, "2", {}, true, true},
        {"add v2", 3, 0, 0, 0, nullptr, {id3tag_add_v2}, true, true},
        {"v2 only", 3, 0, 0, 0, nullptr, {id3tag_v2_only}, true, false},
        {"v1 only, too long", 40, 0, 0, 0, nullptr, {id3tag_v1_only}, false, true},
        {"v1 only then add v2", 3, 0, 0, 0, nullptr, {id3tag_v1_only, id3tag_add_v2}, true, true},
        {"v2 only then v1 only", 3, 0, 0, 0, nullptr, {id3tag_v2_only, id3tag_v1_only}, false, true},
        {"v2 only then space v1", 3, 0, 0, 0, nullptr, {id3tag_v2_only, id3tag_space_v1}, false, true},
        {"pad v2 alone", 0, 0, 0, 0, nullptr, {id3tag_pad_v2}, false, false},
        {"add v2 alone", 0, 0, 0, 0, nullptr, {id3tag_add_v2}, false, false},
        {"pad v2 with title", 3, 0, 0, 0, nullptr, {id3tag_pad_v2}, false, true},
    };
    for (const request &c : cases) {
        SCOPED_TRACE(c.what);
        // The strings must outlive both writes: a setter may keep the caller's pointer, as
        // TextSettersIgnoreEmptyAndNull checks for the album.
        std::string title(c.title, 'a'), artist(c.artist, 'b'), album(c.album, 'c'), comment(c.comment, 'd');
        tag_fields t = fresh_tag();
        id3tag_set_title(&t, title.c_str());
        id3tag_set_artist(&t, artist.c_str());
        id3tag_set_album(&t, album.c_str());
        id3tag_set_comment(&t, comment.c_str());
        id3tag_set_track(&t, c.track);
        for (auto call : c.calls) call(&t);
        // Both tags are written from one record, so writing version 2 must leave it fit for
        // version 1.
        bytes v2 = v2_of(&t), v1 = v1_of(&t);
        EXPECT_EQ(!v2.empty(), c.v2);
        EXPECT_EQ(v1.size(), c.v1 ? 128u : 0u);
        if (c.v2) {
            ASSERT_GE(v2.size(), 10u);
            EXPECT_EQ(std::string(v2.begin(), v2.begin() + 3), "ID3");
            // The whole text goes into version 2.
            if (c.title > 0) {
                // Byte 17 is the low byte of the first frame's size: 10 header bytes, 4 of frame
                // name, then the size in 14 to 17. The title is the first frame when there is one,
                // and the 1 is its encoding byte.
                EXPECT_EQ(v2[17], c.title + 1);
            }
        }
    }
}

TEST(Id3Tag, YearAndTrackParsing)
{
    struct number_case {
        const char *text;
        int value;  // 0: not set
    };
    // Leading space and trailing characters are accepted, so " 42" gives 42 and "2001x" gives
    // 2001. Values above 9999 are held at 9999, even when the digits overflow any integer type;
    // zero, negative and non-numeric text counts as not set.
    const number_case years[] = {{"1999", 1999}, {"0", 0},      {"-5", 0},       {"abc", 0},
                                 {"", 0},        {"12345", 9999}, {"2001x", 2001}, {" 42", 42},
                                 {"99999999999999999999", 9999}, {"-99999999999999999999", 0}};
    for (const number_case &c : years) {
        SCOPED_TRACE(c.text);
        tag_fields t = fresh_tag();
        id3tag_set_year(&t, c.text);
        EXPECT_EQ(t.year, c.value);
        // A refused value must not mark the tag as changed, or a tag could be written for a field
        // that was never set.
        EXPECT_EQ(t.flags & TAG_CHANGED, c.value ? TAG_CHANGED : 0);
    }
    // Tracks are held at 99. 4294967298 is 2^32 + 2: narrowed to 32 bits before the check it would
    // pass for track 2, so the range has to be tested on the wide value.
    const number_case tracks[] = {{"2", 2},    {"0", 0},   {"150", 99}, {"99", 99},
                                  {"x", 0},    {"-1", 0},  {"4294967298", 99}};
    for (const number_case &c : tracks) {
        SCOPED_TRACE(c.text);
        tag_fields t = fresh_tag();
        id3tag_set_track(&t, c.text);
        EXPECT_EQ(t.track, c.value);
        EXPECT_EQ(t.flags & TAG_CHANGED, c.value ? TAG_CHANGED : 0);
    }
    // A refused value leaves an earlier one.
    tag_fields t = fresh_tag();
    id3tag_set_year(&t, "1980");
    id3tag_set_year(&t, "0");
    id3tag_set_track(&t, "3");
    id3tag_set_track(&t, "");
    EXPECT_EQ(t.year, 1980);
    EXPECT_EQ(t.track, 3);
}

TEST(Id3Tag, TextSettersIgnoreEmptyAndNull)
{
    tag_fields t = fresh_tag();
    EXPECT_EQ(t.genre, 255);
    EXPECT_EQ(t.flags, 0);
    id3tag_set_title(&t, "");
    id3tag_set_artist(&t, nullptr);
    id3tag_set_album(&t, "");
    id3tag_set_comment(&t, nullptr);
    EXPECT_EQ(t.flags, 0);
    EXPECT_EQ(t.title, nullptr);
    const char *text = "x";
    id3tag_set_album(&t, text);
    // EXPECT_EQ compares the addresses of C strings, not their characters. The record keeps the
    // caller's pointer, so the text must stay alive until the tag is written.
    EXPECT_EQ(t.album, text);  // not copied
    EXPECT_EQ(t.flags, TAG_CHANGED);
}

TEST(Id3Tag, GenreByNameOrNumber)
{
    // Names match without regard to case, and numbers may have a leading space or plus sign. 0 and
    // 147 are the ends of the valid range.
    const std::pair<const char *, int> accepted[] = {{"rock", 17}, {"ROCK", 17}, {"17", 17},     {" 17", 17},
                                                      {"+17", 17},  {"0", 0},     {"147", 147},   {"Alt. rock", 40},
                                                      {"r&b", 14},  {"synthpop", 147}, {"a cappella", 123}};
    for (const auto &[text, number] : accepted) {
        SCOPED_TRACE(text);
        tag_fields t = fresh_tag();
        EXPECT_EQ(id3tag_set_genre(&t, text), 0);
        EXPECT_EQ(t.genre, number);
        EXPECT_EQ(t.flags, TAG_CHANGED);
    }
    // Stricter than the year: "17x" is refused although "2001x" is a valid year. A name must match
    // as a whole, so a trailing space or letter fails too, and 148 is the first number past the
    // table.
    const char *refused[] = {"148", "-1", "17x", "Rock ", "Rocks", "99999999999999999999", " "};
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        tag_fields t = fresh_tag();
        EXPECT_EQ(id3tag_set_genre(&t, text), -1);
        EXPECT_EQ(t.genre, 255);
        EXPECT_EQ(t.flags, 0);
    }
    tag_fields t = fresh_tag();
    // No text is not an error: the result is 0 as for an accepted genre, but nothing is set. -1 is
    // kept for text that names no genre.
    EXPECT_EQ(id3tag_set_genre(&t, ""), 0);
    EXPECT_EQ(id3tag_set_genre(&t, nullptr), 0);
    EXPECT_EQ(t.flags, 0);
}

// The calls build on one record, so each expectation depends on those before it. Adding or padding
// version 2 clears "version 1 only"; spacing version 1 clears "version 2 only"; "version 1 only"
// drops both version 2 requests but leaves the padding bit. The space and padding bits survive the
// later calls.
TEST(Id3Tag, RequestCallsSetAndClearBits)
{
    tag_fields t = fresh_tag();
    id3tag_v1_only(&t);
    EXPECT_EQ(t.flags, TAG_V1_ONLY);
    id3tag_add_v2(&t);
    EXPECT_EQ(t.flags, TAG_ADD_V2);
    id3tag_v2_only(&t);
    EXPECT_EQ(t.flags, TAG_ADD_V2 | TAG_V2_ONLY);
    id3tag_space_v1(&t);
    EXPECT_EQ(t.flags, TAG_ADD_V2 | TAG_SPACE_V1);
    id3tag_v1_only(&t);
    EXPECT_EQ(t.flags, TAG_SPACE_V1 | TAG_V1_ONLY);
    id3tag_pad_v2(&t);
    EXPECT_EQ(t.flags, TAG_SPACE_V1 | TAG_PAD_V2);
    id3tag_v2_only(&t);
    id3tag_v1_only(&t);
    EXPECT_EQ(t.flags, TAG_SPACE_V1 | TAG_PAD_V2 | TAG_V1_ONLY);
}

TEST(Id3Tag, NullArgumentsAndShortWrites)
{
    tag_fields t = fresh_tag();
    // The tag needs a text and a version 2 request so that both writers have bytes to write. With
    // nothing to write they would return 0, and the read-only stream below would prove nothing.
    id3tag_set_title(&t, "abc");
    id3tag_add_v2(&t);
    EXPECT_EQ(id3tag_write_v1(nullptr, stdout), -1);
    EXPECT_EQ(id3tag_write_v2(nullptr, stdout), -1);
    EXPECT_EQ(id3tag_write_v1(&t, nullptr), -1);
    EXPECT_EQ(id3tag_write_v2(&t, nullptr), -1);
    id3tag_init(nullptr);
    id3tag_set_title(nullptr, "x");
    id3tag_set_year(nullptr, "1");
    // A null record gives 0, the same as a missing text; only the writers report null arguments as
    // -1.
    EXPECT_EQ(id3tag_set_genre(nullptr, "rock"), 0);
    id3tag_add_v2(nullptr);
    id3tag_genre_list(nullptr, nullptr);

    // A stream open for reading only: the write fails.
    testutil::TempDir dir;
    // Opening for reading does not create a file, so an empty one has to exist first.
    testutil::write_file(dir.file("ro"), "");
    FILE *f = std::fopen(dir.file("ro").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(id3tag_write_v1(&t, f), -1);
    EXPECT_EQ(id3tag_write_v2(&t, f), -1);
    std::fclose(f);
}

// The sort key: letters and digits alone, in lower case, so "Alt. Rock" becomes "altrock" and
// "R&B" becomes "rb". The casts are needed because the ctype functions are undefined for negative
// char values.
std::string alnum_key(const char *name)
{
    std::string key;
    for (const char *p = name; *p; p++)
        if (std::isalnum((unsigned char)*p)) key += (char)std::tolower((unsigned char)*p);
    return key;
}

TEST(Id3Tag, GenreListOrder)
{
    // The cookie is handed through unchanged, a null one too.
    static int calls_with_null = 0;
    // A lambda that captures nothing converts to the plain function pointer expected here; the
    // counter is static so that it can be used without a capture.
    id3tag_genre_list([](int, const char *, void *c) { calls_with_null += c == nullptr; }, nullptr);
    EXPECT_EQ(calls_with_null, 148);

    std::vector<std::pair<int, std::string>> listed;
    // Carries the result list through the void pointer, since the callback itself cannot capture
    // it.
    struct collector {
        std::vector<std::pair<int, std::string>> *out;
    } col{&listed};
    id3tag_genre_list(
        [](int number, const char *name, void *c) { static_cast<collector *>(c)->out->emplace_back(number, name); },
        &col);
    ASSERT_EQ(listed.size(), 148u);
    EXPECT_EQ(listed.front(), (std::pair<int, std::string>{123, "A Cappella"}));
    EXPECT_EQ(listed.back(), (std::pair<int, std::string>{28, "Vocal"}));
    std::vector<bool> seen(148, false);
    for (size_t i = 0; i < listed.size(); i++) {
        const auto &[number, name] = listed[i];
        ASSERT_GE(number, 0);
        ASSERT_LT(number, 148);
        // Together with the list size of 148 and the range checks above, finding no number twice
        // proves that each genre is listed exactly once.
        EXPECT_FALSE(seen[number]) << number;
        seen[number] = true;
        EXPECT_EQ(name, genre_names[number]);
        // Alphabetical by letters and digits, case and punctuation aside.
        if (i > 0) {
            // Strictly less, so two names that differ only in case or punctuation would fail as
            // well.
            EXPECT_LT(alnum_key(listed[i - 1].second.c_str()), alnum_key(name.c_str())) << name;
        }
    }
    // Where a plain character sort would differ.
    auto position = [&](const char *name) {
        for (size_t i = 0; i < listed.size(); i++)
            if (listed[i].second == name) return i;
        return listed.size();
    };
    // By key, "alternative" comes before "altrock", since e sorts before r. By plain characters
    // the full stop in "Alt." would sort before the e and reverse the two; the space in "Classic
    // Rock" and the ampersand in "R&B" act the same way.
    EXPECT_LT(position("Alternative"), position("Alt. Rock"));
    EXPECT_LT(position("Classical"), position("Classic Rock"));
    EXPECT_LT(position("Rave"), position("R&B"));
    EXPECT_LT(position("Rap"), position("Rave"));
}

// The genre names against an independent table of the version 1 genres.
TEST(Id3Tag, GenreNamesMatchIndependentTable)
{
    auto listing = testutil::run_quob({"--genre-list"});
    ASSERT_EQ(listing.status, 0);
    auto r = testutil::run({"/usr/bin/python3", QUOB_TEST_SCRIPTS "/genre_differences.py"}, listing.out);
    ASSERT_EQ(r.status, 0) << r.err;
    // Known spellings of this table that the other one writes differently.
    EXPECT_EQ(r.out,
              "81 Folk/Rock | Folk-Rock\n"
              "85 Bebob | Bebop\n"
              "133 Negerpunk | Afro-Punk\n"
              "count 148\n");
}

// Text that is UTF-8 and not plain ASCII is stored as its characters:
// version 2 in ISO-8859-1 where every character fits, else in UTF-16 with
// a byte-order mark; version 1 in ISO-8859-1 with '?' for a character that
// does not fit (and then version 2 is written as well). Other text keeps
// its bytes, as ASCII does.
TEST(Id3Tag, TextEncodings)
{
    const std::string e_acute = "\xC3\xA9";
    // The byte strings that begin with or contain zero are given with an explicit length, because
    // a plain literal would end at the first zero. The UTF-16 bodies start with the mark 0xFF 0xFE
    // and store the low byte first: 'a' is 'a', 0x00.
    struct Case {
        const char *name;
        std::string title;
        std::string v1;        // the 30-byte title field, zero-filled
        bool v2_due;           // without --add-id3v2
        bytes v2_frame_body;   // TIT2 from its encoding byte on
    } cases[] = {
        {"Latin-1 letters in UTF-8", "Bj\xC3\xB6rk", "Bj\xF6rk", false, text_bytes(std::string("\0Bj\xF6rk", 6))},
        {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "???", true,
         {0x01, 0xFF, 0xFE, 0xE5, 0x65, 0x2C, 0x67, 0x9E, 0x8A}},
        {"beyond the BMP: a surrogate pair", "a\xF0\x9F\x98\x80", "a?", true,
         {0x01, 0xFF, 0xFE, 'a', 0x00, 0x3D, 0xD8, 0x00, 0xDE}},
        {"ISO-8859-1 bytes (not UTF-8) stay bytes", "Bj\xF6rk", "Bj\xF6rk", false,
         text_bytes(std::string("\0Bj\xF6rk", 6))},
        {"overlong form is no UTF-8", "a\xC0\xAF", "a\xC0\xAF", false, text_bytes(std::string("\0a\xC0\xAF", 4))},
        {"surrogate in UTF-8 is no UTF-8", "\xED\xA0\x80", "\xED\xA0\x80", false,
         text_bytes(std::string("\0\xED\xA0\x80", 4))},
        {"cut sequence is no UTF-8", "ab\xC3", "ab\xC3", false, text_bytes(std::string("\0ab\xC3", 4))},
        // 20 characters in 40 bytes fit version 1's 30; 31 do not.
        {"20 accented letters", [&] { std::string t; for (int i = 0; i < 20; i++) t += e_acute; return t; }(),
         std::string(20, '\xE9'), false, concat({{0x00}, bytes(20, 0xE9)})},
        {"31 accented letters", [&] { std::string t; for (int i = 0; i < 31; i++) t += e_acute; return t; }(),
         std::string(30, '\xE9'), true, concat({{0x00}, bytes(31, 0xE9)})},
        // Version 1 never holds part of a character.
        {"29 letters and a CJK character", std::string(29, 'a') + "\xE6\x97\xA5", std::string(29, 'a') + "?", true,
         concat({{0x01, 0xFF, 0xFE}, [] { bytes b; for (int i = 0; i < 29; i++) b.insert(b.end(), {'a', 0}); return b; }(),
                 {0xE5, 0x65}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tag_fields t = fresh_tag();
        id3tag_set_title(&t, c.title.c_str());
        const bytes v1 = v1_of(&t);
        ASSERT_EQ(v1.size(), 128u);
        std::string field(30, '\0');
        // The field starts as 30 zero bytes and the expected text is copied over its front, so
        // that text may have at most 30 bytes.
        std::memcpy(&field[0], c.v1.data(), c.v1.size());
        EXPECT_EQ(std::string(v1.begin() + 3, v1.begin() + 33), field);
        // Has to come before id3tag_add_v2: once version 2 is requested it appears in any case,
        // and whether the text alone calls for it could no longer be seen.
        EXPECT_EQ(v2_of(&t).empty(), !c.v2_due);
        id3tag_add_v2(&t);
        const bytes v2 = v2_of(&t);
        // The tag size is the 10-byte frame header plus the body. One byte is enough as long as
        // the sum stays below 128; the largest body here has 63 bytes, giving 73.
        const bytes expected = concat({text_bytes("ID3"), {3, 0, 0, 0, 0, 0, (unsigned char)(10 + c.v2_frame_body.size())},
                                       text_bytes("TIT2"), {0, 0, 0, (unsigned char)c.v2_frame_body.size(), 0, 0},
                                       c.v2_frame_body});
        EXPECT_EQ(v2, expected);
    }

    // The comment frame in UTF-16: its empty description in UTF-16 too.
    tag_fields t = fresh_tag();
    // No version 2 request follows: a single character that does not fit ISO-8859-1 is enough to
    // bring that tag in.
    id3tag_set_comment(&t, "\xE2\x82\xAC");  // the euro sign
    const bytes v2 = v2_of(&t);
    // Size 12 is the encoding byte, 3 language bytes, 4 for the empty description (byte-order mark
    // and a two-byte terminator) and 4 for the text (its own mark and one character).
    const bytes comm = concat({text_bytes("COMM"), {0, 0, 0, 12, 0, 0}, {1, 0, 0, 0, 0xFF, 0xFE, 0, 0},
                               {0xFF, 0xFE, 0xAC, 0x20}});
    EXPECT_EQ(v2, concat({text_bytes("ID3"), {3, 0, 0, 0, 0, 0, (unsigned char)comm.size()}, comm}));
    // Byte 97 is the first of the comment field in version 1.
    EXPECT_EQ(v1_of(&t)[97], '?');

    // Vorbis comments take UTF-8: valid UTF-8 as it is, other text read as
    // ISO-8859-1.
    EXPECT_EQ(tag_text_utf8("Bj\xC3\xB6rk"), "Bj\xC3\xB6rk");
    // The single byte 0xF6 is no valid UTF-8, so it is taken as the ISO-8859-1 character and
    // becomes the two bytes 0xC3 0xB6, the same result as for the UTF-8 spelling above.
    EXPECT_EQ(tag_text_utf8("Bj\xF6rk"), "Bj\xC3\xB6rk");
    EXPECT_EQ(tag_text_utf8("plain"), "plain");
    EXPECT_EQ(tag_text_utf8("\xE6\x97\xA5"), "\xE6\x97\xA5");
}

// A failure of the script is reported with its error output but does not stop the caller, whose
// comparison of the text then fails too.
std::string read_back(const std::string &path)
{
    auto r = testutil::run({"/usr/bin/python3", QUOB_TEST_SCRIPTS "/read_id3.py", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Both tags around a stand-in audio part, read back by mutagen.
TEST(Id3Tag, IndependentReaderReadsBothTags)
{
    testutil::TempDir dir;
    const std::string path = dir.file("tagged.mp3");
    // With 45 characters the title brings in version 2 without a request; the padding call alone
    // would not. In version 1 it is cut to its first 30.
    const std::string title = "A title that is longer than thirty characters";
    tag_fields t = fresh_tag();
    id3tag_set_title(&t, title.c_str());
    id3tag_set_artist(&t, "Artist");
    id3tag_set_album(&t, "Album");
    id3tag_set_year(&t, "2003");
    id3tag_set_comment(&t, "Comment");
    id3tag_set_track(&t, "12");
    ASSERT_EQ(id3tag_set_genre(&t, "Jazz"), 0);
    id3tag_pad_v2(&t);

    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(id3tag_write_v2(&t, f), 0);
    std::fclose(f);
    // Read between the two writes, while the file holds nothing but the version 2 tag, to show
    // that it can be read alone and that no version 1 tag is found yet.
    const std::string v2_only = read_back(path);
    // Append mode keeps the version 2 tag at the front; the version 1 tag has to be the last 128
    // bytes of the file.
    f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::string audio(417, '\0');  // stand-in for the frames
    std::fwrite(audio.data(), 1, audio.size(), f);
    ASSERT_EQ(id3tag_write_v1(&t, f), 0);
    std::fclose(f);

    // Tag size as mutagen reports it: header + frames + padding.
    const int size = 10 + (11 + 45) + (11 + 6) + (11 + 5) + (11 + 4) + (11 + 2) + (11 + 4) + (15 + 7) + 128;
    // In the size, each 11 is a 10-byte frame header and the encoding byte. The comment has 15
    // because of its 3 language bytes and the terminator of its empty description. The leading 10
    // is the tag header and the 128 the padding.
    const std::string v2_text = "v2 3.0 " + std::to_string(size) + "\n" +
                                "TIT2 0 '" + title + "'\n"
                                "TPE1 0 'Artist'\n"
                                "TALB 0 'Album'\n"
                                "TYER 0 '2003'\n"
                                "TRCK 0 '12'\n"
                                "TCON 0 'Jazz'\n"
                                "COMM 0 '\\x00\\x00\\x00' '' 'Comment'\n";
    EXPECT_EQ(v2_only, v2_text + "no v1\n");
    EXPECT_EQ(read_back(path), v2_text +
                                   "v1\n"
                                   "COMM 'Comment'\n"
                                   "TALB 'Album'\n"
                                   "TCON '8'\n"
                                   "TIT2 'A title that is longer than th'\n"
                                   "TPE1 'Artist'\n"
                                   "TRCK '12'\n"
                                   "TYER '2003'\n");
}

// Non-ASCII texts through the program, read back by mutagen:
// every reader shows the texts, not their UTF-8 bytes as ISO-8859-1.
TEST(Id3Tag, NonAsciiTextsReadBackByAnIndependentReader)
{
    testutil::TempDir dir;
    std::string pcm;
    // 16-bit samples, low byte first. The mask on the high byte keeps the values between 0 and
    // 0x1FFF, so none is negative.
    for (int i = 0; i < 4410; i++) pcm += {(char)(i & 0xFF), (char)((i >> 4) & 0x1F)};
    const std::string wav = dir.file("in.wav");
    // WAV numbers are stored low byte first. The braces build a string of exactly four characters,
    // zero bytes included.
    auto le32 = [](uint32_t v) { return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; };
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36, plus the samples. The format fields contain zeros, hence the
    // explicit length of 16.
    testutil::write_file(wav, "RIFF" + le32(36 + (uint32_t)pcm.size()) + "WAVEfmt " + le32(16) +
                                  std::string("\x01\x00\x01\x00\x44\xAC\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00", 16) +
                                  "data" + le32((uint32_t)pcm.size()) + pcm);
    // The literal is split before "c" and "d" because they are hex digits and would otherwise be
    // read as part of the escape before them. The title has 17 characters and some do not fit
    // ISO-8859-1, so its version 2 text takes 2 + 2 * 17 bytes in UTF-16.
    const std::string title = "Title \xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
    const std::string out = dir.file("out.mp3");
    // The artist is given in UTF-8 and the album in ISO-8859-1; both must read back as the same
    // word, 5 bytes long in either tag.
    auto r = testutil::run_quob({"-S", "--tt", title, "--ta", "Bj\xC3\xB6rk", "--tl", "Bj\xF6rk", wav, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The album was given in ISO-8859-1: its bytes, which readers show as
    // the same text.
    EXPECT_EQ(read_back(out), "v2 3.0 " + std::to_string(10 + (11 + 2 + 2 * 17) + (11 + 5) + (11 + 5)) + "\n" +
                                  "TIT2 1 '" + title + "'\n"
                                  "TPE1 0 'Bj\xC3\xB6rk'\n"
                                  "TALB 0 'Bj\xC3\xB6rk'\n"
                                  "v1\n"
                                  "TALB 'Bj\xC3\xB6rk'\n"
                                  "TIT2 'Title \xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9 ?\?\?'\n"
                                  "TPE1 'Bj\xC3\xB6rk'\n");
}

}  // namespace
