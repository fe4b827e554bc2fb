#include "msg/msg_store.h"

#include <string.h>

#include "msg/msg_records.h"
#include "platform/platform.h"

namespace {

// Writes the bytes of [from, to) of `wanted` that differ from `loaded`, one
// write for each run of differing bytes.
bool write_differing(FileHandle h, const uint8_t* loaded, const uint8_t* wanted, size_t from,
                     size_t to) {
    size_t i = from;
    while (i < to) {
        if (loaded[i] == wanted[i]) {
            ++i;
            continue;
        }
        size_t run = i;
        while (run < to && loaded[run] != wanted[run])
            ++run;
        if (!file_write_at(h, wanted + i, run - i, i))
            return false;
        i = run;
    }
    return true;
}

MsgStoreResult store_open_file(FileHandle h, uint64_t device, uint64_t inode, uint8_t* loaded,
                               const uint8_t* wanted, uint8_t fields) {
    uint64_t held_device = 0, held_inode = 0;
    if (!file_identity(h, &held_device, &held_inode))
        return MSG_STORE_FAILED;
    if (held_device != device || held_inode != inode)
        return MSG_STORE_CHANGED;
    uint8_t now[MSG_HEADER_SIZE];
    long got = file_read_at(h, now, sizeof now, 0);
    if (got < 0)
        return MSG_STORE_FAILED;
    if (static_cast<size_t>(got) != sizeof now || memcmp(now, loaded, sizeof now) != 0)
        return MSG_STORE_CHANGED;
    // A 2-byte field is written whole or not at all: both bytes together.
    bool ok = true;
    if ((fields & MSG_STORE_UP) && memcmp(loaded + MSG_UP, wanted + MSG_UP, 2) != 0)
        ok = file_write_at(h, wanted + MSG_UP, 2, MSG_UP);
    if (ok && (fields & MSG_STORE_TO_NAME))
        ok = write_differing(h, loaded, wanted, MSG_TO_NAME, MSG_TO_NAME + MSG_NAME_SIZE);
    if (ok && (fields & MSG_STORE_REPLY) && memcmp(loaded + MSG_REPLY, wanted + MSG_REPLY, 2) != 0)
        ok = file_write_at(h, wanted + MSG_REPLY, 2, MSG_REPLY);
    if (!ok)
        return MSG_STORE_FAILED;
    // The header's page on its way to the device now, so that the flush at
    // the end of the area waits for less.
    file_start_writeout(h, 0, MSG_HEADER_SIZE);
    if (fields & MSG_STORE_TO_NAME)
        memcpy(loaded + MSG_TO_NAME, wanted + MSG_TO_NAME, MSG_NAME_SIZE);
    if (fields & MSG_STORE_REPLY)
        memcpy(loaded + MSG_REPLY, wanted + MSG_REPLY, 2);
    if (fields & MSG_STORE_UP)
        memcpy(loaded + MSG_UP, wanted + MSG_UP, 2);
    return MSG_STORED;
}

}  // namespace

MsgStoreResult msg_store(const char* path, uint64_t device, uint64_t inode, uint8_t* loaded,
                         const uint8_t* wanted, uint8_t fields) {
    FileHandle h = file_open(path, FILE_READ_WRITE);
    if (!file_is_open(h))
        return MSG_STORE_FAILED;
    MsgStoreResult result = store_open_file(h, device, inode, loaded, wanted, fields);
    file_close(&h);
    return result;
}
