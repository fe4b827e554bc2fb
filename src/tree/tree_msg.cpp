// *.MSG areas in quentor-tree (see tree_msg.h).
#include "tree/tree_msg.h"

#include <string.h>

#include "msg/msg_listing.h"
#include "msg/msg_reader.h"
#include "msg/msg_records.h"
#include "platform/byte_order.h"
#include "platform/platform.h"

namespace {

// The header's date and time text (offset 144, 20 bytes).
constexpr size_t MSG_DATE = 144;
constexpr size_t MSG_DATE_SIZE = 20;
constexpr size_t MSG_SUBJECT = 72;
constexpr size_t MSG_SUBJECT_SIZE = 72;

}  // namespace

bool load_tree_msg_area(const std::string& dir, TreeArea* area, std::string* error) {
    const std::string shown = printable_argument(dir);
    MsgListing listing = EMPTY_LISTING;
    switch (msg_list_area(dir.c_str(), &listing)) {
        case MSG_LIST_FAILED:
            *error = tree_error_with_reason("can't list directory " + shown);
            return false;
        case MSG_LIST_NOT_DIRECTORY:
            *error = shown + " is not a directory";
            return false;
        case MSG_LIST_NO_MEMORY:
            *error = "not enough memory";
            return false;
        case MSG_LISTED:
            break;
    }
    // One buffer serves every file of the loop and is freed once behind it, so a failure inside
    // the loop sets ok and breaks instead of returning: a return there would pass over both free
    // calls.
    MsgBuffer buffer = NO_MSG_BUFFER;
    bool ok = true;
    for (uint32_t k = 0; k < listing.count && ok; ++k) {
        char path[MSG_PATH_BUFFER];
        const MsgFile& f = listing.files[k];
        if (!msg_file_path(dir.c_str(), f.name, path, sizeof path)) {
            *error = "the name of " + shown + " is too long";
            ok = false;
            break;
        }
        MsgRead read;
        MsgReadResult result = msg_read(path, &buffer, &read);
        if (result == MSG_READ_NO_MESSAGE)
            continue;
        // Files without a message were skipped above, but any other failure ends the load. If such
        // a file were passed over, replies to its message would show up as links to a message that
        // is not in the area. Messages read before the failure stay in area, so the caller has to
        // go by the false result.
        if (result != MSG_READ_MESSAGE) {
            std::string what = "can't read message file " + printable_argument(path);
            *error = result == MSG_READ_FAILED ? tree_error_with_reason(what)
                     : result == MSG_READ_CUT  ? what + ": it was cut shorter while it was read"
                                               : std::string("not enough memory");
            ok = false;
            break;
        }
        TreeMessage m;
        memset(&m, 0, sizeof m);
        // The number comes from the listing, not from the header that was read.
        m.number = f.number;
        m.reply_to = load_u16(read.header + MSG_REPLY);
        m.reply_first = load_u16(read.header + MSG_UP);
        tree_copy_text(m.from, sizeof m.from, read.header + MSG_FROM_NAME, MSG_NAME_SIZE);
        tree_copy_text(m.to, sizeof m.to, read.header + MSG_TO_NAME, MSG_NAME_SIZE);
        tree_copy_text(m.subject, sizeof m.subject, read.header + MSG_SUBJECT, MSG_SUBJECT_SIZE);
        std::string date =
            format_fts_date(reinterpret_cast<const char*>(read.header + MSG_DATE), MSG_DATE_SIZE);
        // A date shorter than the field brings its own zero byte (size + 1); a longer one fills
        // the field, and the next line then turns its last character into the end.
        memcpy(m.date, date.c_str(), std::min(date.size() + 1, sizeof m.date));
        m.date[sizeof m.date - 1] = '\0';
        m.charset = charset_of_control(read.text, read.text_length);
        LinkRecord link;
        memset(&link, 0, sizeof link);
        if (!msg_link_record(&read, f.number, false, true, &area->arena, &link)) {
            *error = "not enough memory";
            ok = false;
            break;
        }
        // Both lists grow together, and only after the link record was made, so that one index
        // finds a message and its links in either list.
        area->messages.push_back(m);
        area->links.push_back(link);
    }
    msg_buffer_free(&buffer);
    msg_listing_free(&listing);
    return ok;
}
