// ID3 tags: the genre table shared by the tag writers, the genre list and
// the tests. The request record and the calls are in quob.h.
#ifndef QUOB_ID3TAG_H
#define QUOB_ID3TAG_H

#include <string>

#include "quob.h"

// Number of ID3 version 1 genres (numbers 0..147).
constexpr int GENRE_COUNT = 148;
// `tag_fields.genre` when no genre was set.
constexpr int GENRE_NONE = 255;

// Genre names indexed by their version 1 number.
extern const char *const genre_names[GENRE_COUNT];
// Genre numbers in the order the genre list shows them (alphabetical by name).
extern const int genre_alpha_map[GENRE_COUNT];

// Whether a version 1 tag is written for these tag requests: tag data
// was given and the tag is not limited to version 2.
inline bool id3tag_v1_wanted(const tag_fields *tag)
{
    return (tag->flags & TAG_CHANGED) && !(tag->flags & TAG_V2_ONLY);
}

// A tag text as UTF-8, for the Vorbis comments: valid UTF-8 as it is,
// any other text read as ISO-8859-1 (the tags keep such text as its bytes).
std::string tag_text_utf8(const char *text);

#endif
