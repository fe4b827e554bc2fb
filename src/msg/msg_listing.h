// The listing of a *.MSG directory into its message files, in number order.
#ifndef QUENTOR_MSG_MSG_LISTING_H
#define QUENTOR_MSG_MSG_LISTING_H

#include <stddef.h>
#include <stdint.h>

#include "msg/msg_records.h"

// A message file of the directory: its number and its name as the
// directory spells it (letter case included).
struct MsgFile {
    uint16_t number;
    char name[MSG_FILE_NAME_MAX + 1];
};

struct MsgListing {
    MsgFile* files;  // ascending numbers
    uint32_t count;
};
constexpr MsgListing EMPTY_LISTING = {nullptr, 0};

enum MsgListResult {
    MSG_LISTED,              // *listing holds the message files (maybe none)
    MSG_LIST_FAILED,         // no such directory, or it cannot be listed (platform_last_error)
    MSG_LIST_NOT_DIRECTORY,  // the name is that of another kind of file
    MSG_LIST_NO_MEMORY       // the names do not fit in memory
};

// Lists the message files of directory `dir` (program-side path): the
// entries that are no directories and whose names are message names
// (msg_number_of_name). A number that two names give (5.msg and 5.MSG) is
// no message: neither file is listed. Every other entry is left alone.
MsgListResult msg_list_area(const char* dir, MsgListing* listing);

// Releases the listing; EMPTY_LISTING afterwards.
void msg_listing_free(MsgListing* listing);

// The program-side path of the file `name` in directory `dir`, with a
// separator between them unless `dir` ends in one. False when it does not
// fit `size` bytes.
bool msg_file_path(const char* dir, const char* name, char* out, size_t size);

#endif
