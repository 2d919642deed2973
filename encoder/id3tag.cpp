// Not built yet: every entry stops the program with a message.
#include "encoder_state.h"
#include "pending.h"

void id3tag_init(tag_fields *tag)
{
    quob_not_built("id3tag_init");
}

void id3tag_set_title(tag_fields *tag, const char *title)
{
    quob_not_built("id3tag_set_title");
}

void id3tag_set_artist(tag_fields *tag, const char *artist)
{
    quob_not_built("id3tag_set_artist");
}

void id3tag_set_album(tag_fields *tag, const char *album)
{
    quob_not_built("id3tag_set_album");
}

void id3tag_set_year(tag_fields *tag, const char *year)
{
    quob_not_built("id3tag_set_year");
}

void id3tag_set_comment(tag_fields *tag, const char *comment)
{
    quob_not_built("id3tag_set_comment");
}

void id3tag_set_track(tag_fields *tag, const char *track)
{
    quob_not_built("id3tag_set_track");
}

int id3tag_set_genre(tag_fields *tag, const char *genre)
{
    quob_not_built("id3tag_set_genre");
}

void id3tag_add_v2(tag_fields *tag)
{
    quob_not_built("id3tag_add_v2");
}

void id3tag_v1_only(tag_fields *tag)
{
    quob_not_built("id3tag_v1_only");
}

void id3tag_v2_only(tag_fields *tag)
{
    quob_not_built("id3tag_v2_only");
}

void id3tag_space_v1(tag_fields *tag)
{
    quob_not_built("id3tag_space_v1");
}

void id3tag_pad_v2(tag_fields *tag)
{
    quob_not_built("id3tag_pad_v2");
}

void id3tag_genre_list(id3tag_genre_list_handler handler, void *cookie)
{
    quob_not_built("id3tag_genre_list");
}

int id3tag_write_v1(tag_fields *tag, FILE *fp)
{
    quob_not_built("id3tag_write_v1");
}

int id3tag_write_v2(tag_fields *tag, FILE *fp)
{
    quob_not_built("id3tag_write_v2");
}

