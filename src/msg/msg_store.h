// Stores into one *.MSG message file in place: only the link fields (reply,
// up) and the addressee that change, each 2-byte field with one 2-byte
// write, and only into the very file that was read, while its header still
// holds what it held when it was read.
//
// No program locks a *.MSG area, and tossers and editors rewrite whole
// headers from copies they read earlier. So the header is read again just
// before the writes, and the file is left alone when it is no longer the
// file that was read (another file under its name) or its header changed
// since: a link decided on what it held then is not written over what it
// holds now.
#ifndef QUENTOR_MSG_MSG_STORE_H
#define QUENTOR_MSG_MSG_STORE_H

#include <stdint.h>

// What to store.
enum MsgStoreFields : uint8_t {
    MSG_STORE_REPLY = 0x01,
    MSG_STORE_UP = 0x02,
    MSG_STORE_TO_NAME = 0x04,
};

enum MsgStoreResult {
    MSG_STORED,         // every byte that differed is written (not flushed)
    MSG_STORE_CHANGED,  // another file under the name, or another header: nothing written
    MSG_STORE_FAILED,   // the file cannot be opened, read or written
};

// Stores, of the fields `fields`, the bytes in which `wanted` differs from
// `loaded` (both 190-byte headers) into the message file at `path`, which
// was read as the file (device, inode) with the header `loaded`: up, then
// to_name, then reply. On success `loaded` takes the bytes written. One file
// is open during the call, none after it.
MsgStoreResult msg_store(const char* path, uint64_t device, uint64_t inode, uint8_t* loaded,
                         const uint8_t* wanted, uint8_t fields);

#endif
