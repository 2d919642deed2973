// ID3 tags: the tag request built from the command line, the genre table,
// and the writers of the 128-byte version 1/1.1 tag (end of file) and the
// version 2.3.0 tag (start of file).
#include "id3tag.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// Builds a tag request one field at a time and serialises it in two forms, a fixed 128-byte record
// and a sized run of frames. The setters store accepted values in the caller's tag_fields and
// raise TAG_CHANGED, without which both writers write nothing. The switch functions edit flags
// alone, clearing those that conflict, so of two conflicting calls the later one wins. The writers
// only read the record, so call id3tag_init first, then setters and switches, then the writers.
const char *const genre_names[GENRE_COUNT] = {
    "Blues", "Classic Rock", "Country", "Dance",
    "Disco", "Funk", "Grunge", "Hip-Hop",
    "Jazz", "Metal", "New Age", "Oldies",
    "Other", "Pop", "R&B", "Rap",
    "Reggae", "Rock", "Techno", "Industrial",
    "Alternative", "Ska", "Death Metal", "Pranks",
    "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop",
    "Vocal", "Jazz+Funk", "Fusion", "Trance",
    "Classical", "Instrumental", "Acid", "House",
    "Game", "Sound Clip", "Gospel", "Noise",
    "Alt. Rock", "Bass", "Soul", "Punk",
    "Space", "Meditative", "Instrumental Pop", "Instrumental Rock",
    "Ethnic", "Gothic", "Darkwave", "Techno-Industrial",
    "Electronic", "Pop-Folk", "Eurodance", "Dream",
    "Southern Rock", "Comedy", "Cult", "Gangsta Rap",
    "Top 40", "Christian Rap", "Pop/Funk", "Jungle",
    "Native American", "Cabaret", "New Wave", "Psychedelic",
    "Rave", "Showtunes", "Trailer", "Lo-Fi",
    "Tribal", "Acid Punk", "Acid Jazz", "Polka",
    "Retro", "Musical", "Rock & Roll", "Hard Rock",
    "Folk", "Folk/Rock", "National Folk", "Swing",
    "Fast-Fusion", "Bebob", "Latin", "Revival",
    "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock",
    "Progressive Rock", "Psychedelic Rock", "Symphonic Rock", "Slow Rock",
    "Big Band", "Chorus", "Easy Listening", "Acoustic",
    "Humour", "Speech", "Chanson", "Opera",
    "Chamber Music", "Sonata", "Symphony", "Booty Bass",
    "Primus", "Porn Groove", "Satire", "Slow Jam",
    "Club", "Tango", "Samba", "Folklore",
    "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle",
    "Duet", "Punk Rock", "Drum Solo", "A Cappella",
    "Euro-House", "Dance Hall", "Goa", "Drum & Bass",
    "Club-House", "Hardcore", "Terror", "Indie",
    "BritPop", "Negerpunk", "Polsk Punk", "Beat",
    "Christian Gangsta Rap", "Heavy Metal", "Black Metal", "Crossover",
    "Contemporary Christian", "Christian Rock", "Merengue", "Salsa",
    "Thrash Metal", "Anime", "JPop", "Synthpop",
};

// Alphabetical by name, punctuation and case aside ("Alternative" before
// "Alt. Rock", "Rap" and "Rave" before "R&B").
const int genre_alpha_map[GENRE_COUNT] = {
    123, 34, 74, 73, 99, 20, 40, 26, 145, 90, 116, 41, 135, 85, 96, 138,
    89, 0, 107, 132, 65, 88, 104, 102, 97, 136, 61, 141, 32, 1, 112, 128,
    57, 140, 2, 139, 58, 3, 125, 50, 22, 4, 55, 127, 122, 120, 98, 52,
    48, 54, 124, 25, 84, 80, 115, 81, 119, 5, 30, 36, 59, 126, 38, 49,
    91, 6, 129, 79, 137, 7, 35, 100, 131, 19, 33, 46, 47, 8, 29, 146,
    63, 86, 71, 45, 142, 9, 77, 82, 64, 133, 10, 66, 39, 11, 103, 12,
    75, 134, 13, 53, 62, 109, 117, 23, 108, 92, 67, 93, 43, 121, 15, 68,
    14, 16, 76, 87, 118, 17, 78, 143, 114, 110, 69, 21, 111, 95, 105, 42,
    37, 24, 56, 44, 101, 83, 94, 106, 147, 113, 18, 51, 130, 144, 60, 70,
    31, 72, 27, 28,
};

namespace {
constexpr int V1_TAG_SIZE = 128;
constexpr int V1_TEXT_WIDTH = 30;     // title, artist, album, comment
// The 28 bytes plus a zero byte and the track number fill the same 30 bytes as a plain comment, so
// the genre byte stays at offset 127.
constexpr int V1_COMMENT_WIDTH_11 = 28;  // comment beside a track number
constexpr int V2_HEADER_SIZE = 10;
constexpr int V2_TEXT_FRAME_OVERHEAD = 11;  // id 4, size 4, flags 2, encoding 1
constexpr int V2_COMM_FRAME_OVERHEAD = 15;  // text frame + language 3, description 1
constexpr int V2_PADDING = 128;
// Largest tag body the 4 x 7-bit size field of the header can state.
constexpr size_t V2_MAX_BODY = (size_t(1) << 28) - 1;

// Stores the pointer, not a copy, so the caller's text must stay valid and unchanged until the
// tags are written.
void set_text(tag_fields *tag, const char **field, const char *text)
{
    // Empty text counts as no request: it neither clears a field set earlier nor raises
    // TAG_CHANGED.
    if (tag == nullptr || text == nullptr || *text == '\0') return;
    *field = text;
    tag->flags |= TAG_CHANGED;
}

// A number field from its text, 1..max; 0 (a refused or zero value) leaves
// the field as it was.
void set_number(tag_fields *tag, int32_t *field, const char *text, int max)
{
    if (tag == nullptr || text == nullptr || *text == '\0') return;
    int n = quob_atoi_bounded(text, 0, max);
    if (n != 0) {
        *field = n;
        tag->flags |= TAG_CHANGED;
    }
}

// ASCII letters compared without case; other bytes as they are.
bool equal_ignoring_case(const char *a, const char *b)
{
    // A shorter string differs at its terminator, so "Rock" does not match "Rock & Roll"; only a
    // terminator reached in both at once is a match.
    for (;; a++, b++) {
        unsigned char ca = (unsigned char)*a, cb = (unsigned char)*b;
        if (ca >= 'A' && ca <= 'Z') ca = (unsigned char)(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = (unsigned char)(cb - 'A' + 'a');
        if (ca != cb) return false;
        if (ca == '\0') return true;
    }
}


// The characters of `text` when it is valid UTF-8 (shortest forms only, no
// surrogates, nothing above U+10FFFF) and not plain ASCII; false for ASCII
// and for text that is not UTF-8, which the tags keep as its bytes.
bool unicode_text(const char *text, std::u32string *chars)
{
    chars->clear();
    if (text == nullptr) return false;
    bool ascii = true;
    for (const unsigned char *p = (const unsigned char *)text; *p != 0;) {
        const unsigned char b = *p;
        int extra;
        char32_t c, least;
        if (b < 0x80) {
            extra = 0, c = b, least = 0;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1, c = b & 0x1F, least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, c = b & 0x0F, least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, c = b & 0x07, least = 0x10000;
        } else {
            return false;
        }
        p++;
        for (int i = 0; i < extra; i++, p++) {
            if ((*p & 0xC0) != 0x80) return false;
            c = c << 6 | (*p & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c >= 0x80) ascii = false;
        chars->push_back(c);
    }
    return !ascii;
}

// A text as version 1 holds it, in ISO-8859-1: a character beyond it
// becomes '?' (*lossy set), and text kept as bytes stays as it is.
std::string v1_text(const char *text, bool *lossy)
{
    *lossy = false;
    std::u32string chars;
    if (!unicode_text(text, &chars)) return text ? std::string(text) : std::string();
    std::string out;
    for (char32_t c : chars) {
        if (c > 0xFF) *lossy = true;
        out.push_back(c > 0xFF ? '?' : (char)(unsigned char)c);
    }
    return out;
}

// One version 1 text field: the text cut to `width`, then fill bytes.
void put_v1_text(unsigned char *dst, const char *text, size_t width, unsigned char fill)
{
    bool lossy;
    const std::string v1 = v1_text(text, &lossy);
    const size_t n = std::min(v1.size(), width);
    std::memcpy(dst, v1.data(), n);
    std::memset(dst + n, fill, width - n);
}

// A text as a version 2 frame holds it: the encoding byte and the encoded
// text without terminator. ASCII and text that is not UTF-8 go as their
// bytes (encoding 0); other UTF-8 text in ISO-8859-1 (encoding 0) where
// every character fits, else in UTF-16 with a byte-order mark (encoding 1).
struct v2_text {
    unsigned char encoding = 0;
    std::string bytes;
};

v2_text encode_v2(const char *text)
{
    v2_text out;
    std::u32string chars;
    if (!unicode_text(text, &chars)) {
        if (text) out.bytes = text;
        return out;
    }
    bool latin1 = true;
    for (char32_t c : chars) latin1 = latin1 && c <= 0xFF;
    if (latin1) {
        for (char32_t c : chars) out.bytes.push_back((char)(unsigned char)c);
        return out;
    }
    out.encoding = 1;
    auto unit = [&out](uint32_t u) {
        out.bytes.push_back((char)(u & 0xFF));
        out.bytes.push_back((char)(u >> 8));
    };
    unit(0xFEFF);  // byte-order mark: little-endian
    for (char32_t c : chars) {
        if (c < 0x10000) {
            unit((uint32_t)c);
        } else {
            unit(0xD800 + ((uint32_t)(c - 0x10000) >> 10));
            unit(0xDC00 + ((uint32_t)(c - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// Stores the high byte first on any host and returns the position after the field; 260 becomes 0,
// 0, 1, 4.
unsigned char *put_be32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
    return p + 4;
}

// A text frame: id, size (text + encoding byte), two zero flag bytes, the
// encoding byte, the text without terminator.
unsigned char *put_v2_text_frame(unsigned char *p, const char *id, const v2_text &text)
{
    std::memcpy(p, id, 4);
    p = put_be32(p + 4, (uint32_t)(text.bytes.size() + 1));
    *p++ = 0;
    *p++ = 0;
    *p++ = text.encoding;
    std::memcpy(p, text.bytes.data(), text.bytes.size());
    return p + text.bytes.size();
}

// Whether a text field does not fit version 1: longer than its width
// there, or with a character that ISO-8859-1 lacks.
bool v1_overflows(const char *text, size_t width)
{
    bool lossy;
    return v1_text(text, &lossy).size() > width || lossy;
}

bool v1_field_overflows(const tag_fields *tag)
{
    return v1_overflows(tag->title, V1_TEXT_WIDTH) || v1_overflows(tag->artist, V1_TEXT_WIDTH) ||
           v1_overflows(tag->album, V1_TEXT_WIDTH) || v1_overflows(tag->comment, V1_TEXT_WIDTH) ||
           (tag->track != 0 && v1_overflows(tag->comment, V1_COMMENT_WIDTH_11));
}
}  // namespace

std::string tag_text_utf8(const char *text)
{
    if (text == nullptr) return std::string();
    std::u32string chars;
    bool ascii = true;
    for (const char *p = text; *p; p++) ascii = ascii && (unsigned char)*p < 0x80;
    if (ascii || unicode_text(text, &chars)) return text;
    // ISO-8859-1: each byte is the character of that number.
    std::string out;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (*p < 0x80) {
            out.push_back((char)*p);
        } else {
            out.push_back((char)(0xC0 | *p >> 6));
            out.push_back((char)(0x80 | (*p & 0x3F)));
        }
    }
    return out;
}

void id3tag_init(tag_fields *tag)
{
    if (tag == nullptr) return;
    tag->flags = 0;
    // Zero cannot stand for "no genre", since it is the number of "Blues".
    tag->genre = GENRE_NONE;
}

// The conditional avoids forming a member address from a null tag; set_text then returns before it
// uses the null field pointer.
void id3tag_set_title(tag_fields *tag, const char *title) { set_text(tag, tag ? &tag->title : nullptr, title); }
void id3tag_set_artist(tag_fields *tag, const char *artist) { set_text(tag, tag ? &tag->artist : nullptr, artist); }
void id3tag_set_album(tag_fields *tag, const char *album) { set_text(tag, tag ? &tag->album : nullptr, album); }
void id3tag_set_comment(tag_fields *tag, const char *comment)
{
    set_text(tag, tag ? &tag->comment : nullptr, comment);
}

void id3tag_set_year(tag_fields *tag, const char *year) { set_number(tag, tag ? &tag->year : nullptr, year, 9999); }

void id3tag_set_track(tag_fields *tag, const char *track) { set_number(tag, tag ? &tag->track : nullptr, track, 99); }

// Accepts a table number or a name in any case: "17" and "rock" both store 17. Returns -1 for an
// unknown genre, leaving the record unchanged, and 0 for success or when there is nothing to set.
int id3tag_set_genre(tag_fields *tag, const char *genre)
{
    if (tag == nullptr || genre == nullptr || *genre == '\0') return 0;
    char *end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    long num = std::strtol(genre, &end, 10);
    int number = -1;
    // Both tests are needed: the first rules out text with no digits, the second text with
    // something after them, which is then looked up as a name.
    if (end != genre && *end == '\0') {
        // A whole decimal number: only the table's numbers are accepted.
        if (errno != 0 || num < 0 || num >= GENRE_COUNT) return -1;
        number = (int)num;
    } else {
        for (int i = 0; i < GENRE_COUNT; i++)
            if (equal_ignoring_case(genre, genre_names[i])) {
                number = i;
                break;
            }
        if (number < 0) return -1;
    }
    tag->genre = number;
    tag->flags |= TAG_CHANGED;
    return 0;
}

void id3tag_add_v2(tag_fields *tag)
{
    if (tag == nullptr) return;
    // A version 2 request cancels an earlier version 1 only request, which would otherwise make
    // id3tag_write_v2 return early.
    tag->flags &= ~TAG_V1_ONLY;
    tag->flags |= TAG_ADD_V2;
}

void id3tag_v1_only(tag_fields *tag)
{
    if (tag == nullptr) return;
    // Both version 2 requests are dropped. TAG_PAD_V2 may stay, as it has no effect unless a
    // version 2 tag is written.
    tag->flags &= ~(TAG_ADD_V2 | TAG_V2_ONLY);
    tag->flags |= TAG_V1_ONLY;
}

void id3tag_v2_only(tag_fields *tag)
{
    if (tag == nullptr) return;
    tag->flags &= ~TAG_V1_ONLY;
    tag->flags |= TAG_V2_ONLY;
}

void id3tag_space_v1(tag_fields *tag)
{
    if (tag == nullptr) return;
    // Space filling matters only in a version 1 tag, so asking for it lets that tag be written
    // again.
    tag->flags &= ~TAG_V2_ONLY;
    tag->flags |= TAG_SPACE_V1;
}

void id3tag_pad_v2(tag_fields *tag)
{
    if (tag == nullptr) return;
    // Padding alone does not force a version 2 tag: one is still written only on request or when a
    // version 1 field overflows.
    tag->flags &= ~TAG_V1_ONLY;
    tag->flags |= TAG_PAD_V2;
}

void id3tag_genre_list(id3tag_genre_list_handler handler, void *cookie)
{
    if (handler == nullptr) return;
    for (int i = 0; i < GENRE_COUNT; i++) {
        int number = genre_alpha_map[i];
        handler(number, genre_names[number], cookie);
    }
}

int id3tag_write_v1(tag_fields *tag, FILE *fp)
{
    if (tag == nullptr || fp == nullptr) return -1;
    if (!id3tag_v1_wanted(tag)) return 0;

    const unsigned char fill = (tag->flags & TAG_SPACE_V1) ? ' ' : 0;
    unsigned char buf[V1_TAG_SIZE];
    std::memcpy(buf, "TAG", 3);
    put_v1_text(buf + 3, tag->title, V1_TEXT_WIDTH, fill);
    put_v1_text(buf + 33, tag->artist, V1_TEXT_WIDTH, fill);
    put_v1_text(buf + 63, tag->album, V1_TEXT_WIDTH, fill);

    // Year: up to four digits, then fill bytes; nothing written past byte 96.
    char year[16] = "";
    if (tag->year != 0) std::snprintf(year, sizeof year, "%d", tag->year);
    put_v1_text(buf + 93, year, 4, fill);

    if (tag->track != 0) {
        // Version 1.1: 28-byte comment, a zero byte, the track number.
        put_v1_text(buf + 97, tag->comment, V1_COMMENT_WIDTH_11, fill);
        buf[125] = 0;
        buf[126] = (unsigned char)tag->track;
    } else {
        put_v1_text(buf + 97, tag->comment, V1_TEXT_WIDTH, fill);
    }
    buf[127] = (unsigned char)tag->genre;

    return std::fwrite(buf, 1, sizeof buf, fp) == sizeof buf ? 0 : -1;
}

namespace {

// The frames of a version 2 tag, each text in the encoding it is written
// in; an empty text is a frame left out.
struct v2_frames {
    struct text_frame {
        const char *id;
        v2_text text;
    };
    text_frame texts[6];
    v2_text comment;
    // The empty content description of the comment, in its encoding.
    std::string description;
};

v2_frames collect_v2_frames(const tag_fields *tag)
{
    char year[16] = "", track[16] = "";
    if (tag->year != 0) std::snprintf(year, sizeof year, "%d", tag->year);
    if (tag->track != 0) std::snprintf(track, sizeof track, "%d", tag->track);
    // Only the table's numbers have a name; 255 means no genre.
    const char *genre = (tag->genre >= 0 && tag->genre < GENRE_COUNT) ? genre_names[tag->genre] : nullptr;
    v2_frames f{{{"TIT2", encode_v2(tag->title)},
                 {"TPE1", encode_v2(tag->artist)},
                 {"TALB", encode_v2(tag->album)},
                 {"TYER", encode_v2(year)},
                 {"TRCK", encode_v2(track)},
                 {"TCON", encode_v2(genre)}},
                encode_v2(tag->comment),
                {}};
    f.description = f.comment.encoding == 1 ? std::string("\xFF\xFE\0\0", 4) : std::string(1, '\0');
    return f;
}

// Body size of the tag (frames and padding); false when the header's
// 28-bit size field cannot hold it.
bool v2_body_size(const v2_frames &f, bool padded, size_t *body)
{
    *body = 0;
    for (const v2_frames::text_frame &t : f.texts)
        if (!t.text.bytes.empty()) {
            if (t.text.bytes.size() > V2_MAX_BODY) return false;
            *body += V2_TEXT_FRAME_OVERHEAD + t.text.bytes.size();
        }
    const size_t comment_len = f.comment.bytes.size();
    if (comment_len > V2_MAX_BODY) return false;
    if (comment_len > 0) *body += V2_COMM_FRAME_OVERHEAD - 1 + f.description.size() + comment_len;
    if (padded) *body += V2_PADDING;
    return *body <= V2_MAX_BODY;
}

// Header: "ID3", version 3.0, no flags, body size in 4 x 7 bits.
unsigned char *put_v2_header(unsigned char *p, size_t body)
{
    std::memcpy(p, "ID3", 3);
    p[3] = 3;
    p[4] = 0;
    p[5] = 0;
    p[6] = (unsigned char)((body >> 21) & 0x7F);
    p[7] = (unsigned char)((body >> 14) & 0x7F);
    p[8] = (unsigned char)((body >> 7) & 0x7F);
    p[9] = (unsigned char)(body & 0x7F);
    return p + V2_HEADER_SIZE;
}

// COMM: encoding, language of three zero bytes, empty description, text.
unsigned char *put_v2_comment_frame(unsigned char *p, const v2_text &comment, const std::string &description)
{
    const size_t comment_len = comment.bytes.size();
    std::memcpy(p, "COMM", 4);
    p = put_be32(p + 4, (uint32_t)(comment_len + 4 + description.size()));
    std::memset(p, 0, 6);  // flags 2, encoding 1, language 3
    p[2] = comment.encoding;
    p += 6;
    std::memcpy(p, description.data(), description.size());
    p += description.size();
    std::memcpy(p, comment.bytes.data(), comment_len);
    return p + comment_len;
}

}  // namespace

int id3tag_write_v2(tag_fields *tag, FILE *fp)
{
    if (tag == nullptr || fp == nullptr) return -1;
    const int flags = tag->flags;
    if (!(flags & TAG_CHANGED) || (flags & TAG_V1_ONLY)) return 0;
    if (!(flags & (TAG_ADD_V2 | TAG_V2_ONLY)) && !v1_field_overflows(tag)) return 0;

    const v2_frames frames = collect_v2_frames(tag);
    size_t body = 0;
    if (!v2_body_size(frames, (flags & TAG_PAD_V2) != 0, &body)) return -1;
    const size_t size = V2_HEADER_SIZE + body;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[size]());
    if (!buf) return -1;

    unsigned char *p = put_v2_header(buf.get(), body);
    for (const v2_frames::text_frame &t : frames.texts)
        if (!t.text.bytes.empty()) p = put_v2_text_frame(p, t.id, t.text);
    if (!frames.comment.bytes.empty()) put_v2_comment_frame(p, frames.comment, frames.description);
    // The padding, when asked for, is already zero.

    return std::fwrite(buf.get(), 1, size, fp) == size ? 0 : -1;
}
