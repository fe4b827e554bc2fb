// Linking replies: the cases of the linking rules one by one, a comparison
// of the indexed search with a literal outward scan on many random tables,
// and runs of the built program for what only shows in the written headers
// (readdressing, the origin fallback of MSGIDs).
#include "link/linking.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "link/reply_id.h"
#include "msgbase/pass_options.h"
#include "platform/text.h"
#include "squish/message_record.h"
#include "support/fault_plan.h"
#include "support/jam_writer.h"
#include "support/reply_match.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

const NetAddress DEFAULT_ORIGIN = {2, 5020, 99, 0};

uint32_t draw(std::mt19937& rng) {
    return static_cast<uint32_t>(rng());
}

// Joins keyword and value with a space, as they would stand in a control line, and runs the real
// parser on the result. The identifier is zeroed first, so whatever the parser leaves alone reads
// as 0 or as an empty text.
ReplyId parse_value(const char* keyword, const std::string& value) {
    ReplyId id;
    memset(&id, 0, sizeof id);
    std::string control = std::string(keyword) + " " + value;
    parse_reply_id(keyword, control.c_str(), &id);
    return id;
}

// One message as the Squish pass keeps it: its linking side and its Squish
// side (the reply slots and the modified flag).
struct Rec {
    LinkRecord link;
    SquishMessage sq;
};

// A record table with its text arena, filled the way the area pass fills it.
struct Table {
    TextArena arena = EMPTY_ARENA;
    std::vector<Rec> records;
    Table() = default;
    // The destructor hands the arena to arena_free, so a copied Table would lead to the same arena
    // being given up twice.
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table() { arena_free(&arena); }

    // Adds a record from the values of its MSGID and REPLY lines; a null value
    // means no such line.
    Rec& add(uint32_t number, const char* msgid, const char* reply,
             NetAddress origin = DEFAULT_ORIGIN) {
        ReplyId m;
        memset(&m, 0, sizeof m);
        if (msgid)
            m = parse_value(MSGID_KEYWORD, msgid);
        // An address with net 0 is replaced by the whole origin, which covers both a MSGID without
        // an address and a missing MSGID line, since the identifier is then still zeroed. A REPLY
        // gets no such replacement below.
        if (m.address.net == 0)
            m.address = origin;
        ReplyId r;
        memset(&r, 0, sizeof r);
        if (reply)
            r = parse_value(REPLY_KEYWORD, reply);
        return add_ids(number, m, r);
    }

    // Adds a record from identifiers that are already parsed, putting their keys in this table's
    // arena. The returned reference lasts only until the next record is added, because the vector
    // may then move its elements.
    Rec& add_ids(uint32_t number, const ReplyId& msgid, const ReplyId& reply) {
        Rec rec;
        memset(&rec, 0, sizeof rec);
        rec.link.message_number = number;
        // Index 0 is a real record, so the zero left by memset cannot stand for "no parent".
        rec.link.parent = NO_RECORD;
        EXPECT_TRUE(make_reply_key(msgid, &arena, &rec.link.msgid));
        EXPECT_TRUE(make_reply_key(reply, &arena, &rec.link.reply));
        records.push_back(rec);
        return records.back();
    }

    uint32_t count() const { return static_cast<uint32_t>(records.size()); }
};

// The circles of reply numbers, read literally from the reply_to numbers
// of the table. When the numbers are all different, a link from reply i to
// record j closes a circle when the climb from j, from each message to the
// one its reply_to names, comes to i. When a number is used twice, the
// records of one number are one message, and any path of links between i
// and j, in whichever direction, counts (a breadth-first search). A record
// numbered 0 is named by no reply_to; a link to it closes nothing.
struct ReferenceCircles {
    const std::vector<Rec>& r;
    std::map<uint32_t, std::vector<size_t>> by_number;  // records of each number
    std::map<uint32_t, std::vector<size_t>> answering;  // records whose reply_to is it
    bool distinct = true;

    explicit ReferenceCircles(const std::vector<Rec>& records) : r(records) {
        for (size_t k = 0; k < r.size(); ++k) {
            if (r[k].link.message_number != 0)
                by_number[r[k].link.message_number].push_back(k);
            if (r[k].link.reply_to != 0)
                answering[r[k].link.reply_to].push_back(k);
        }
        for (const auto& e : by_number)
            distinct = distinct && e.second.size() == 1;
    }

    const std::vector<size_t>& numbered(uint32_t number) const {
        static const std::vector<size_t> none;
        auto at = number == 0 ? by_number.end() : by_number.find(number);
        return at == by_number.end() ? none : at->second;
    }

    bool closes(size_t i, size_t j) const {
        if (r[j].link.message_number == 0)
            return false;
        if (distinct) {
            size_t at = j;
            for (size_t steps = 0; steps <= r.size(); ++steps) {
                if (at == i)
                    return true;
                const std::vector<size_t>& up = numbered(r[at].link.reply_to);
                if (up.empty())
                    return false;
                at = up[0];
            }
            return false;  // a circle of older links that i is not on
        }
        std::vector<bool> seen(r.size(), false);
        std::vector<size_t> todo{j};
        seen[j] = true;
        auto visit = [&](size_t k) {
            if (!seen[k]) {
                seen[k] = true;
                todo.push_back(k);
            }
        };
        while (!todo.empty()) {
            size_t at = todo.back();
            todo.pop_back();
            if (at == i)
                return true;
            uint32_t number = r[at].link.message_number;
            for (size_t k : numbered(r[at].link.reply_to))
                visit(k);
            for (size_t k : numbered(number))
                visit(k);
            if (number != 0 && answering.count(number))
                for (size_t k : answering.at(number))
                    visit(k);
        }
        return false;
    }

    void linked(size_t i) { answering[r[i].link.reply_to].push_back(i); }
};

// The linking rules read literally, on the Squish slots themselves: each
// reply scans outward from its own position, earlier records nearest first,
// then later ones, and takes the first match with a free slot, unless that
// link would close a circle of reply numbers. `circles` counts those.
LinkCounters reference_link(std::vector<Rec>& r, const TextArena& arena, uint32_t flags,
                            uint32_t* circles = nullptr) {
    LinkCounters c = {0, 0};
    const size_t n = r.size();
    ReferenceCircles threads(r);
    auto free_slot = [&](size_t j) {
        for (int k = 0; k < REPLY_SLOTS; ++k)
            if (r[j].sq.replies[k] == 0)
                return k;
        return -1;
    };
    for (size_t i = 0; i < n; ++i) {
        if (r[i].link.reply_to != 0 || r[i].link.reply.text_length == 0)
            continue;
        size_t found = n;
        bool backward = true;
        for (size_t j = i; j-- > 0 && found == n;)
            if (reply_keys_match(r[j].link.msgid, r[i].link.reply, arena) && free_slot(j) >= 0)
                found = j;
        for (size_t j = i + 1; j < n && found == n; ++j) {
            if (reply_keys_match(r[j].link.msgid, r[i].link.reply, arena) && free_slot(j) >= 0) {
                found = j;
                backward = false;
            }
        }
        if (found == n)
            continue;
        if (threads.closes(i, found)) {
            if (circles)
                ++*circles;
            continue;
        }
        r[i].link.reply_to = r[found].link.message_number;
        if (r[i].link.reply_to != 0)
            threads.linked(i);
        r[i].link.parent = static_cast<uint32_t>(found);
        r[found].sq.replies[free_slot(found)] = r[i].link.message_number;
        if ((flags & PASS_FIX_ALL) &&
            ((r[i].link.flags & LINK_TO_ALL) || (backward && (r[i].link.flags & LINK_TO_UUCP)))) {
            r[i].link.flags |= LINK_READDRESSED;
            ++c.fixed;
        }
        ++c.linked;
        r[i].sq.flags |= RECORD_MODIFIED;
        r[found].sq.flags |= RECORD_MODIFIED;
    }
    return c;
}

// Links the table as the Squish pass does: free slots counted, link_records,
// then the slots filled. Prints the counters as the pass prints them.
bool pass_link(std::vector<Rec>& r, const TextArena& arena, uint32_t flags,
               LinkCounters* counters) {
    // Linking works on the LinkRecord side alone and sees the Squish slots only as a count, so the
    // two halves of each record go into parallel arrays that share one index.
    std::vector<LinkRecord> links;
    std::vector<SquishMessage> messages;
    for (Rec& rec : r) {
        // The count must be taken before the record is copied into links, since it is the only
        // thing that tells link_records how many replies a parent can still take.
        rec.link.free_slots = count_free_slots(rec.sq.replies);
        links.push_back(rec.link);
        messages.push_back(rec.sq);
    }
    uint32_t n = static_cast<uint32_t>(r.size());
    bool fix_all = (flags & PASS_FIX_ALL) != 0;
    LinkIndex index;
    // On failure the records stay unlinked, nothing is printed and the counters are not set, so a
    // caller must check the result before it reads them.
    if (!link_index_reserve(&index, n))
        return false;
    link_records(links.data(), n, arena, fix_all, &index, counters);
    link_index_free(&index);
    // Turns the parents chosen by link_records into slot numbers. It needs the finished links and
    // the slots as they were when the free ones were counted.
    apply_reply_slots(messages.data(), links.data(), n);
    for (size_t i = 0; i < r.size(); ++i) {
        r[i].link = links[i];
        r[i].sq = messages[i];
    }
    // With fix_all the readdressed count comes first, as in "1/3/4 "; without it only linked and
    // total are printed, as in "3/4 ".
    print_link_counters(*counters, n, fix_all);
    return true;
}

// ---- The linking rules, case by case ----------------------------------------

const char* const X = "2:5020/1 1a2b3c4d";
const char* const Y = "2:5020/2 00000bad";
const char* const Z = "2:5020/3 c0ffee";

// One input record. A null msgid or reply means the line is missing, while an empty string means a
// line without a value. Slots not listed stay 0, and reply_to is nonzero for a reply that is
// linked already.
struct RecordIn {
    uint32_t number;
    const char* msgid;
    const char* reply;
    uint32_t reply_to;
    std::vector<uint32_t> slots;
    uint8_t names;  // LINK_TO_ALL / LINK_TO_UUCP
    NetAddress origin;
};

// What a record must look like after linking. Slots not listed must be 0, and readdress_from is
// the table index of the parent whose author becomes the addressee, not a message number.
struct RecordOut {
    uint32_t reply_to;
    std::vector<uint32_t> slots;
    bool modified;
    int readdress_from;  // -1: not readdressed
};

struct LinkCase {
    const char* label;
    std::vector<RecordIn> in;
    uint32_t flags;
    std::vector<RecordOut> out;
    const char* printed;
};

const std::vector<uint32_t> NONE_FILLED;
// Nine nonzero numbers fill a record, so it can match a REPLY but cannot take it.
const std::vector<uint32_t> ALL_FILLED = {1, 2, 3, 4, 5, 6, 7, 8, 9};
const NetAddress O = DEFAULT_ORIGIN;

std::vector<LinkCase> link_cases() {
    return {
        {"reply after its parent",
         {{10, X, nullptr, 0, {}, 0, O}, {11, Y, X, 0, {}, 0, O}},
         0,
         {{0, {11}, true, -1}, {10, {}, true, -1}},
         "1/2 "},
        {"the nearer of two earlier matches",
         {{10, X, nullptr, 0, {}, 0, O}, {11, X, nullptr, 0, {}, 0, O}, {12, Y, X, 0, {}, 0, O}},
         0,
         {{0, {}, false, -1}, {0, {12}, true, -1}, {11, {}, true, -1}},
         "1/3 "},
        {"a full nearest match is passed over; slots 0,5,0 take slot 0",
         {{10, X, nullptr, 0, {0, 5, 0}, 0, O},
          {11, X, nullptr, 0, ALL_FILLED, 0, O},
          {12, Y, X, 0, {}, 0, O}},
         0,
         {{0, {12, 5}, true, -1}, {0, ALL_FILLED, false, -1}, {10, {}, true, -1}},
         "1/3 "},
        {"no earlier match with a free slot: the nearest later; slots 1,2,0,4 take slot 2",
         {{10, X, nullptr, 0, ALL_FILLED, 0, O},
          {11, Y, X, 0, {}, 0, O},
          {12, X, nullptr, 0, {1, 2, 0, 4}, 0, O},
          {13, X, nullptr, 0, {}, 0, O}},
         0,
         {{0, ALL_FILLED, false, -1},
          {12, {}, true, -1},
          {0, {1, 2, 11, 4}, true, -1},
          {0, {}, false, -1}},
         "1/4 "},
        {"a reply already linked is left alone",
         {{10, X, nullptr, 0, {}, 0, O}, {11, Y, X, 99, {}, 0, O}},
         0,
         {{0, {}, false, -1}, {99, {}, false, -1}},
         "0/2 "},
        {"an empty REPLY is no reply but can be answered",
         {{10, X, "", 0, {}, 0, O},
          {11, nullptr, nullptr, 0, {}, 0, {0, 0, 0, 0}},
          {12, Y, X, 0, {}, 0, O}},
         0,
         {{0, {12}, true, -1}, {0, {}, false, -1}, {10, {}, true, -1}},
         "1/3 "},
        {"never linked to itself", {{10, X, X, 0, {}, 0, O}}, 0, {{0, {}, false, -1}}, "0/1 "},
        {"a chain A, B answering A, C answering B",
         {{10, X, nullptr, 0, {}, 0, O}, {11, Y, X, 0, {}, 0, O}, {12, Z, Y, 0, {}, 0, O}},
         0,
         {{0, {11}, true, -1}, {10, {12}, true, -1}, {11, {}, true, -1}},
         "2/3 "},
        {"B before A is linked forward, C after B backward",
         {{11, Y, X, 0, {}, 0, O}, {10, X, nullptr, 0, {}, 0, O}, {12, Z, Y, 0, {}, 0, O}},
         0,
         {{10, {12}, true, -1}, {0, {11}, true, -1}, {11, {}, true, -1}},
         "2/3 "},
        {"the reply's number already in slot 0 is written again into slot 1",
         {{10, X, nullptr, 0, {11}, 0, O}, {11, Y, X, 0, {}, 0, O}},
         0,
         {{0, {11, 11}, true, -1}, {10, {}, true, -1}},
         "1/2 "},
        {"a parent filled by one reply is passed over by the next",
         {{10, X, nullptr, 0, {}, 0, O},
          {11, X, nullptr, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 0, O},
          {12, Y, X, 0, {}, 0, O},
          {13, Z, X, 0, {}, 0, O}},
         0,
         {{0, {13}, true, -1},
          {0, {1, 2, 3, 4, 5, 6, 7, 8, 12}, true, -1},
          {11, {}, true, -1},
          {10, {}, true, -1}},
         "2/4 "},
        {"a reply numbered 0 leaves the slot free",
         {{10, X, nullptr, 0, {}, 0, O}, {0, Y, X, 0, {}, 0, O}, {12, Z, X, 0, {}, 0, O}},
         0,
         {{0, {12}, true, -1}, {10, {}, true, -1}, {10, {}, true, -1}},
         "2/3 "},
        {"a MSGID line missing: the origin answers a REPLY of that address without serial",
         {{10, nullptr, nullptr, 0, {}, 0, {2, 5020, 7, 1}},
          {11, Y, "2:5020/7.1", 0, {}, 0, O},
          {12, Z, "2:5020/7.1 12ab", 0, {}, 0, O}},
         0,
         {{0, {11}, true, -1}, {10, {}, true, -1}, {0, {}, false, -1}},
         "1/3 "},
        {"-a: all backward and forward, uucp backward only",
         {{20, Y, X, 0, {}, LINK_TO_ALL, O},
          {21, Z, X, 0, {}, LINK_TO_UUCP, O},
          {10, X, nullptr, 0, {}, 0, O},
          {22, "1:1/1 1", X, 0, {}, LINK_TO_ALL, O},
          {23, "1:1/2 2", X, 0, {}, LINK_TO_UUCP, O}},
         PASS_FIX_ALL,
         {{10, {}, true, 2},
          {10, {}, true, -1},
          {0, {20, 21, 22, 23}, true, -1},
          {10, {}, true, 2},
          {10, {}, true, 2}},
         "3/4/5 "},
        {"-a: 3 of 4 linked, 1 readdressed",
         {{10, "1:1/9 9", X, 0, {}, LINK_TO_UUCP, O},
          {11, X, nullptr, 0, {}, 0, O},
          {12, Y, X, 0, {}, 0, O},
          {13, Z, "1:1/9 9", 0, {}, LINK_TO_UUCP, O}},
         PASS_FIX_ALL,
         {{11, {13}, true, -1}, {0, {10, 12}, true, -1}, {11, {}, true, -1}, {10, {}, true, 0}},
         "1/3/4 "},
        {"without -a nothing is readdressed",
         {{10, "1:1/9 9", X, 0, {}, LINK_TO_UUCP, O},
          {11, X, nullptr, 0, {}, 0, O},
          {12, Y, X, 0, {}, LINK_TO_ALL, O},
          {13, Z, "1:1/9 9", 0, {}, LINK_TO_UUCP, O}},
         0,
         {{11, {13}, true, -1}, {0, {10, 12}, true, -1}, {11, {}, true, -1}, {10, {}, true, -1}},
         "3/4 "},
        {"an empty area", {}, PASS_FIX_ALL, {}, "0/0/0 "},
        // Circles of reply numbers: a reader that climbs reply_to would never
        // reach the thread's start.
        {"two messages answering each other: the link back is left out",
         {{10, X, Y, 0, {}, 0, O}, {11, Y, X, 0, {}, 0, O}},
         0,
         {{11, {}, true, -1}, {0, {10}, true, -1}},
         "1/2 "},
        {"a circle of three: the link that closes it is left out",
         {{10, X, Z, 0, {}, 0, O}, {11, Y, X, 0, {}, 0, O}, {12, Z, Y, 0, {}, 0, O}},
         0,
         {{12, {11}, true, -1}, {10, {}, true, -1}, {0, {10}, true, -1}},
         "2/3 "},
        {"a reply left out takes no slot: the next reply gets the last one",
         {{10, X, Y, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 0, O},
          {11, Y, X, 0, {}, LINK_TO_ALL, O},
          {12, Z, X, 0, {}, 0, O}},
         PASS_FIX_ALL,
         {{11, {1, 2, 3, 4, 5, 6, 7, 8, 12}, true, -1}, {0, {10}, true, -1}, {10, {}, true, -1}},
         "0/2/3 "},
        {"the search does not go on past a candidate that closes a circle",
         {{10, X, nullptr, 0, {}, 0, O}, {11, X, Y, 0, {}, 0, O}, {12, Y, X, 0, {}, 0, O}},
         0,
         {{0, {}, false, -1}, {12, {}, true, -1}, {0, {11}, true, -1}},
         "1/3 "},
        {"a circle through links already in the area",
         {{10, X, nullptr, 11, {}, 0, O}, {11, Y, nullptr, 12, {}, 0, O}, {12, Z, X, 0, {}, 0, O}},
         0,
         {{11, {}, false, -1}, {12, {}, false, -1}, {0, {}, false, -1}},
         "0/3 "},
        {"old links that leave the area or run in a circle of their own close none",
         {{10, X, nullptr, 99, {}, 0, O},
          {11, Y, X, 0, {}, 0, O},
          {13, "1:1/1 1", nullptr, 14, {}, 0, O},
          {14, "1:1/2 2", nullptr, 13, {}, 0, O},
          {12, Z, "1:1/1 1", 0, {}, 0, O}},
         0,
         {{99, {11}, true, -1},
          {10, {}, true, -1},
          {14, {12}, true, -1},
          {13, {}, false, -1},
          {13, {}, true, -1}},
         "2/5 "},
        {"a reply to another message of its own number is left out",
         {{10, X, nullptr, 0, {}, 0, O}, {10, Y, X, 0, {}, 0, O}},
         0,
         {{0, {}, false, -1}, {0, {}, false, -1}},
         "0/2 "},
        {"a number used twice: the old link of the other message of that number counts",
         {{10, X, nullptr, 0, {}, 0, O}, {11, Y, X, 0, {}, 0, O}, {10, Z, nullptr, 11, {}, 0, O}},
         0,
         {{0, {}, false, -1}, {0, {}, false, -1}, {11, {}, false, -1}},
         "0/3 "},
        {"a link to a message numbered 0 sets reply_to 0 and closes no circle",
         {{0, X, Y, 0, {}, 0, O}, {11, Y, X, 0, {}, 0, O}},
         0,
         {{11, {11}, true, -1}, {0, {}, true, -1}},
         "2/2 "},
    };
}

// Builds the table through Table::add and then sets the fields that add leaves at 0. Each
// reference is used only until the next add, which may move the records.
void fill_table(Table* t, const std::vector<RecordIn>& in) {
    for (const RecordIn& r : in) {
        Rec& rec = t->add(r.number, r.msgid, r.reply, r.origin);
        rec.link.reply_to = r.reply_to;
        for (size_t k = 0; k < r.slots.size(); ++k)
            rec.sq.replies[k] = r.slots[k];
        rec.link.flags = r.names;
    }
}

TEST(LinkReplies, RuleTable) {
    for (const LinkCase& c : link_cases()) {
        SCOPED_TRACE(c.label);
        Table t;
        fill_table(&t, c.in);
        std::string printed;
        {
            // The capture lives only in this block, so the text has to be copied out before it
            // ends, and the expectations that follow run without it.
            ConsoleCapture out;
            LinkCounters counters;
            EXPECT_TRUE(pass_link(t.records, t.arena, c.flags, &counters));
            printed = out.text;
        }
        EXPECT_EQ(printed, c.printed);
        // The loop below indexes both vectors with one counter, so a difference in size has to end
        // the test here.
        ASSERT_EQ(t.records.size(), c.out.size());
        for (size_t i = 0; i < c.out.size(); ++i) {
            const Rec& r = t.records[i];
            const RecordOut& e = c.out[i];
            SCOPED_TRACE("record " + std::to_string(i));
            EXPECT_EQ(r.link.reply_to, e.reply_to);
            for (int k = 0; k < REPLY_SLOTS; ++k)
                EXPECT_EQ(r.sq.replies[k], k < static_cast<int>(e.slots.size()) ? e.slots[k] : 0u)
                    << "slot " << k;
            EXPECT_EQ((r.sq.flags & RECORD_MODIFIED) != 0, e.modified);
            EXPECT_EQ((r.link.flags & LINK_READDRESSED) != 0, e.readdress_from >= 0);
            if (e.readdress_from >= 0) {
                // The parent's index is compared only for readdressed replies, where it decides
                // whose name is put in; for the others reply_to is enough.
                EXPECT_EQ(r.link.parent, uint32_t(e.readdress_from));
            }
        }
    }
}

// ---- Indexed search against the literal scan --------------------------------

// Identifiers from small pools, so that serials, addresses, texts equal but
// for case and hex-stripped prefixes collide often.
struct IdPool {
    // The generator is borrowed from the caller, so the pool and the rest of the table draw from
    // one sequence and a single seed fixes them both.
    std::mt19937* rng;
    std::vector<ReplyId> ids;

    uint32_t pick(uint32_t n) { return draw(*rng) % n; }

    // Text, serial and address are drawn independently, so two identifiers may agree in one and
    // differ in another. That is what tests whether the index keeps matches by address and matches
    // by text apart.
    ReplyId fresh() {
        static const char* const prefixes[] = {"",          "host.a ", "Host.A ",   "host.b ",
                                               "abc",       "x",       "2:5020/1 ", "abc 1 ",
                                               "\xc0\xe0 ", "<1@b.c> "};
        static const uint32_t serials[] = {0, 0, 1, 0xAB, 0x3F2A, 0x23456789};
        static const NetAddress addresses[] = {
            {0, 0, 0, 0}, {2, 5020, 1, 0}, {2, 5020, 1, 1}, {1, 1, 1, 0}};
        ReplyId id;
        memset(&id, 0, sizeof id);
        std::string text = prefixes[pick(10)];
        int digits = static_cast<int>(pick(10));  // nine-digit tails included
        for (int k = 0; k < digits; ++k)
            text += "0aAfF93"[pick(7)];
        if (pick(10) == 0)
            text += ' ';
        // The longest text is 19 characters: a prefix of 9, nine digits and a space. The copy
        // takes no terminator along; the zero behind it comes from the memset.
        memcpy(id.text, text.data(), text.size());
        id.serial = serials[pick(6)];
        id.address = addresses[pick(4)];
        return id;
    }

    // A pool member, with its letters in a random case now and then.
    ReplyId member() {
        // Works on a copy, so a change of case does not reach the pool and the original spelling
        // can still be drawn later.
        ReplyId id = ids[pick(static_cast<uint32_t>(ids.size()))];
        if (pick(4) == 0) {
            for (char* p = id.text; *p; ++p)
                if (pick(2))
                    *p = static_cast<char>(upper_ascii(static_cast<unsigned char>(*p)));
        }
        return id;
    }
};

// Every round has a seed of its own, and the label of a failed comparison names it, so one bad
// table can be rebuilt without running the rounds before it.
uint32_t random_tables_seed(int round) {
    return 0x5EED0000u + static_cast<uint32_t>(round);
}

// With `distinct_numbers` no two records share a number (0 aside).
void fill_random_table(Table* t, std::mt19937& rng, uint32_t n, bool distinct_numbers = false) {
    std::vector<uint32_t> numbers(2 * n);
    for (uint32_t k = 0; k < 2 * n; ++k)
        numbers[k] = k + 1;
    if (distinct_numbers)
        std::shuffle(numbers.begin(), numbers.end(), rng);
    IdPool pool{&rng, {}};
    uint32_t pool_size = 1 + draw(rng) % (n / 2 + 1);
    for (uint32_t k = 0; k < pool_size; ++k)
        pool.ids.push_back(pool.fresh());
    for (uint32_t i = 0; i < n; ++i) {
        ReplyId msgid;
        memset(&msgid, 0, sizeof msgid);
        uint32_t roll = draw(rng) % 10;
        if (roll == 0) {
            msgid.address = {2, 5020, 1, 0};  // no MSGID line: the origin only
        } else {
            msgid = roll < 8 ? pool.member() : pool.fresh();
        }
        ReplyId reply;
        memset(&reply, 0, sizeof reply);
        roll = draw(rng) % 10;
        if (roll >= 3)
            reply = roll < 8 ? pool.member() : pool.fresh();
        uint32_t number = draw(rng) % 20 == 0 ? 0 : 1 + draw(rng) % (2 * n);
        if (distinct_numbers && number != 0)
            number = numbers[i];
        Rec& r = t->add_ids(number, msgid, reply);
        if (draw(rng) % 10 == 0)
            r.link.reply_to = 1 + draw(rng) % (2 * n);
        roll = draw(rng) % 20;
        if (roll < 3) {
            for (uint32_t& s : r.sq.replies)
                s = 1 + draw(rng) % 50;
        } else if (roll < 8) {
            for (uint32_t& s : r.sq.replies)
                s = draw(rng) % 3 == 0 ? 0 : 1 + draw(rng) % 50;
        }
        roll = draw(rng) % 10;
        r.link.flags = roll < 2 ? LINK_TO_ALL : roll < 3 ? LINK_TO_UUCP : 0;
    }
}

// The ASSERT macros leave only this function, not the test that called it, so callers that loop
// have to look at HasFatalFailure themselves.
void expect_same_tables(const std::vector<Rec>& got, const std::vector<Rec>& want,
                        const std::string& label) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].link.reply_to, want[i].link.reply_to) << label << " record " << i;
        for (int k = 0; k < REPLY_SLOTS; ++k)
            ASSERT_EQ(got[i].sq.replies[k], want[i].sq.replies[k]) << label << " record " << i;
        ASSERT_EQ(got[i].sq.flags, want[i].sq.flags) << label << " record " << i;
        ASSERT_EQ(got[i].link.flags, want[i].link.flags) << label << " record " << i;
        ASSERT_EQ(got[i].link.parent, want[i].link.parent) << label << " record " << i;
    }
}

// Links a copy of the table both ways and compares every field.
void compare_with_reference(const Table& t, uint32_t flags, const std::string& label) {
    // Both searches get their own copy of the records, since each changes what it links. The texts
    // in the arena are shared and are only read.
    std::vector<Rec> want = t.records;
    LinkCounters expected = reference_link(want, t.arena, flags);
    std::vector<Rec> got = t.records;
    LinkCounters counters;
    {
        ConsoleCapture quiet;
        ASSERT_TRUE(pass_link(got, t.arena, flags, &counters)) << label;
    }
    EXPECT_EQ(counters.linked, expected.linked) << label;
    EXPECT_EQ(counters.fixed, expected.fixed) << label;
    expect_same_tables(got, want, label);
}

TEST(LinkRecords, MatchesLiteralScanOnRandomTables) {
    uint64_t linked = 0, full_parents = 0;
    uint32_t circles[2] = {0, 0};  // with numbers used twice, with distinct numbers
    for (int round = 0; round < 3000; ++round) {
        std::mt19937 rng(random_tables_seed(round));
        uint32_t n = round % 100 == 99 ? 1500 + draw(rng) % 1000 : 1 + draw(rng) % 200;
        Table t;
        fill_random_table(&t, rng, n, round % 2 == 1);
        uint32_t flags = PASS_LINK | (draw(rng) % 2 ? PASS_FIX_ALL : 0);
        std::vector<Rec> want = t.records;
        linked += reference_link(want, t.arena, flags, &circles[round % 2]).linked;
        for (const Rec& r : want)
            full_parents += count_free_slots(r.sq.replies) == 0;
        compare_with_reference(t, flags, "seed " + std::to_string(random_tables_seed(round)));
        if (HasFatalFailure())
            return;
    }
    // The tables must give the search real work: many links, many parents
    // that run out of slots, many links left out for closing a circle.
    EXPECT_GT(linked, 50000u);
    EXPECT_GT(full_parents, 10000u);
    printf("[ figures  ] %llu links, %u and %u left out for closing a circle\n",
           static_cast<unsigned long long>(linked), circles[0], circles[1]);
    EXPECT_GT(circles[0], 1000u);
    EXPECT_GT(circles[1], 200u);
}

TEST(LinkRecords, HotParentsAndOrphans) {
    // Hundreds of replies to a few parents that fill up, among replies whose
    // parents are missing; parents standing after their replies.
    for (int round = 0; round < 20; ++round) {
        std::mt19937 rng(0xC0FFEE00u + round);
        Table t;
        const uint32_t n = 3000;
        for (uint32_t i = 0; i < n; ++i) {
            std::string parent = "2:5020/" + std::to_string(draw(rng) % 7) + " " +
                                 std::to_string(1000 + draw(rng) % 5);
            std::string own = "2:5020/9 " + std::to_string(100000 + i);
            bool orphan = draw(rng) % 10 < 3;
            std::string reply = orphan ? "2:5020/8 " + std::to_string(draw(rng)) : parent;
            t.add(i + 1, draw(rng) % 50 == 0 ? parent.c_str() : own.c_str(), reply.c_str());
        }
        compare_with_reference(t, PASS_FIX_ALL, "round " + std::to_string(round));
        if (HasFatalFailure())
            return;
    }
}

// Long chains closed at their end and many small circles, with the
// candidate each left-out reply names. Quadratic climbing would take
// minutes here.
TEST(LinkRecords, LongChainsAndManyCirclesAreLeftOpenOnceEach) {
    const uint32_t n = 200000;
    auto id = [](uint32_t k) {
        char text[40];
        snprintf(text, sizeof text, "2:%u/%u %08x", k / 60000 + 1, k % 60000, k);
        return std::string(text);
    };
    struct Shape {
        const char* label;
        uint32_t (*answers)(uint32_t k, uint32_t n);  // the record k answers
        uint32_t left_open;                           // the records a circle leaves open
    } shapes[] = {
        {"each answers the one before, the first the last",
         [](uint32_t k, uint32_t m) { return k == 0 ? m - 1 : k - 1; }, 1},
        {"each answers the one after, the last the first",
         [](uint32_t k, uint32_t m) { return k + 1 == m ? 0 : k + 1; }, 1},
        {"pairs answering each other", [](uint32_t k, uint32_t) { return k ^ 1; }, n / 2},
        {"rings of three", [](uint32_t k, uint32_t) { return k % 3 == 2 ? k - 2 : k + 1; }, n / 3},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.label);
        const uint32_t count = shape.left_open == n / 3 ? n / 3 * 3 : n;
        Table t;
        for (uint32_t k = 0; k < count; ++k)
            t.add(k + 1, id(k).c_str(), id(shape.answers(k, count)).c_str());
        std::vector<LinkRecord> links;
        for (Rec& rec : t.records) {
            rec.link.free_slots = LINK_SLOTS_UNLIMITED;
            links.push_back(rec.link);
        }
        LinkIndex index;
        ASSERT_TRUE(link_index_reserve(&index, count));
        LinkCounters counters;
        std::vector<uint32_t> circle(count, NO_RECORD);
        link_records(links.data(), count, t.arena, false, &index, &counters, circle.data());
        link_index_free(&index);
        EXPECT_EQ(counters.linked, count - shape.left_open);
        uint32_t open = 0, wrong = 0;
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t want = shape.answers(k, count);
            if (links[k].parent == NO_RECORD) {
                ++open;
                wrong += links[k].reply_to != 0 || circle[k] != want;
            } else {
                wrong += links[k].parent != want || links[k].reply_to != want + 1 ||
                         circle[k] != NO_RECORD;
            }
        }
        EXPECT_EQ(open, shape.left_open);
        EXPECT_EQ(wrong, 0u);
        // The climb from every message ends: no circle is left.
        std::vector<uint8_t> state(count, 0);  // 0 unseen, 1 on the climb, 2 ends
        for (uint32_t k = 0; k < count && !HasFailure(); ++k) {
            std::vector<uint32_t> climb;
            uint32_t at = k;
            while (at != NO_RECORD && state[at] == 0) {
                state[at] = 1;
                climb.push_back(at);
                at = links[at].parent;
            }
            ASSERT_TRUE(at == NO_RECORD || state[at] == 2) << "circle through record " << at;
            for (uint32_t c : climb)
                state[c] = 2;
        }
    }
}

TEST(LinkRecords, MemoryForTheIndexIsTakenAtOnceOrNotAtAll) {
    // No slow fallback and no late failure: the index takes all its memory
    // when it is reserved, and linking then needs none.
    std::mt19937 rng(77);
    Table t;
    fill_random_table(&t, rng, 400);
    int needed = 0;
    {
        // Calls are counted from here, so after the reservation the count is exactly what the
        // index needed.
        FaultPlan plan;
        LinkIndex index;
        ASSERT_TRUE(link_index_reserve(&index, t.count()));
        needed = plan.calls(FaultCall::ALLOC);
        std::vector<LinkRecord> links;
        for (Rec& rec : t.records) {
            rec.link.free_slots = count_free_slots(rec.sq.replies);
            links.push_back(rec.link);
        }
        // Armed only once the index is reserved and the links are copied, so linking is what runs
        // under it. A count that stays at needed shows that link_records asked for nothing.
        plan.fail(FaultCall::ALLOC, 1, ENOMEM, true);
        LinkCounters counters;
        link_records(links.data(), t.count(), t.arena, true, &index, &counters);
        EXPECT_GT(counters.linked, 0u);
        EXPECT_EQ(plan.calls(FaultCall::ALLOC), needed) << "linking allocated memory";
        link_index_free(&index);
    }
    // With no allocation counted, the loop below would run zero times and prove nothing.
    ASSERT_GE(needed, 1);
    // Each allocation of the reservation fails once in turn, under a fresh plan. Whichever one it
    // is, the reservation must report failure and leave null pointers, with no half-built index
    // for the caller to free.
    for (int nth = 1; nth <= needed; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        FaultPlan plan;
        plan.fail(FaultCall::ALLOC, nth, ENOMEM);
        LinkIndex index;
        EXPECT_FALSE(link_index_reserve(&index, t.count()));
        EXPECT_EQ(index.alive, nullptr);
        EXPECT_EQ(index.table, nullptr);
    }
}

// ---- The keyed hash of the candidate index ------------------------------------

TEST(LinkHash, SipHashGivesTheReferenceValues) {
    // The reference key 00 01 .. 0f and messages 00 01 .. (n - 1), with the
    // reference's two and four rounds.
    LinkHashKey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    uint8_t message[64];
    for (int i = 0; i < 64; ++i)
        message[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(siphash(key, message, 0, 2, 4), 0x726fdb47dd0e0e31ull);
    // Fifteen bytes make one full word of eight and a tail of seven, which together with the
    // length byte fills the last word. The empty message above consists of that last word alone.
    EXPECT_EQ(siphash(key, message, 15, 2, 4), 0xa129ca6149be45e5ull);
    // One and three rounds differ from it, and every byte counts.
    EXPECT_NE(siphash(key, message, 15), siphash(key, message, 15, 2, 4));
    EXPECT_NE(siphash(key, message, 15), siphash(key, message, 14));
}

// The key is drawn afresh for every index; where identifiers land in the
// group table depends on it, the links never do.
TEST(LinkHash, KeyChangesWhereTextsLandNeverTheOutput) {
    std::mt19937 rng(4242);
    Table t;
    fill_random_table(&t, rng, 3000);
    std::vector<LinkRecord> start;
    for (Rec& rec : t.records) {
        rec.link.free_slots = count_free_slots(rec.sq.replies);
        start.push_back(rec.link);
    }
    std::vector<LinkRecord> first;
    std::vector<uint32_t> first_hashes;
    LinkCounters first_counters = {0, 0};
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE("key " + std::to_string(k));
        LinkIndex index;
        ASSERT_TRUE(link_index_reserve(&index, t.count()));
        if (k == 5)
            index.key = LinkHashKey{0, 0};  // even the all-zero key
        std::vector<uint32_t> hashes;
        for (const LinkRecord& r : start)
            for (LinkKeyKind kind : {LINK_KEY_ADDRESS, LINK_KEY_TEXT})
                hashes.push_back(link_key_hash(index, kind, r.msgid, t.arena));
        std::vector<LinkRecord> links = start;
        LinkCounters counters;
        link_records(links.data(), t.count(), t.arena, true, &index, &counters);
        link_index_free(&index);
        if (k == 0) {
            first = links;
            first_hashes = hashes;
            first_counters = counters;
            EXPECT_GT(counters.linked, 100u);
            continue;
        }
        EXPECT_EQ(counters.linked, first_counters.linked);
        EXPECT_EQ(counters.fixed, first_counters.fixed);
        EXPECT_EQ(memcmp(links.data(), first.data(), links.size() * sizeof(LinkRecord)), 0)
            << "the links depend on the key";
        // The table positions of the texts under this key and the first: in
        // a table of 4096 slots hardly any position is the same. Each
        // distinct key counts once: the table repeats identifiers many
        // times, and one chance coincidence of a repeated one would
        // otherwise count as many.
        std::map<uint32_t, uint32_t> distinct;
        for (size_t h = 0; h < hashes.size(); ++h)
            distinct[first_hashes[h]] = hashes[h];
        size_t same = 0;
        for (const auto& d : distinct)
            same += (d.first & 4095) == (d.second & 4095);
        EXPECT_GT(distinct.size(), 200u);
        EXPECT_LT(same, distinct.size() / 50) << "the key does not move the texts";
    }
}

// The linking side of every record of `t`, each parent's free slots counted
// from its Squish side.
std::vector<LinkRecord> link_records_of(Table* t) {
    std::vector<LinkRecord> records;
    for (Rec& rec : t->records) {
        rec.link.free_slots = count_free_slots(rec.sq.replies);
        records.push_back(rec.link);
    }
    return records;
}

// The loading threads put each record's key hashes into the index's key
// store, where building reads them before it writes its groups there: the
// links must be those of hashes taken while building, also when records
// were stored in any order and moved afterwards (as loading drops records
// that are no messages).
TEST(LinkHash, HashesStoredWhileLoadingGiveTheLinksOfHashesTakenWhileBuilding) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::mt19937 rng(random_tables_seed(round));
        uint32_t n = round % 10 == 9 ? 3000 + draw(rng) % 2000 : 1 + draw(rng) % 300;
        Table t;
        fill_random_table(&t, rng, n, round % 2 == 1);
        const std::vector<LinkRecord> start = link_records_of(&t);
        const bool fix_all = round % 3 == 0;
        LinkIndex index;
        ASSERT_TRUE(link_index_reserve(&index, n + 7));
        std::vector<LinkRecord> built = start;
        LinkCounters built_counters;
        link_records(built.data(), n, t.arena, fix_all, &index, &built_counters);

        // Stored from the last record to the first, 7 places later than
        // their own (the last ones beyond the count), then moved to their
        // own in table order.
        std::vector<LinkRecord> stored = start;
        LinkKeyStore store = link_index_key_store(index);
        for (uint32_t j = n; j-- > 0;)
            link_key_store_put(store, j + 7, stored[j], t.arena);
        for (uint32_t j = 0; j < n; ++j)
            link_key_store_move(store, j, j + 7);
        index.hashes_stored = true;
        LinkCounters stored_counters;
        link_records(stored.data(), n, t.arena, fix_all, &index, &stored_counters);
        EXPECT_FALSE(index.hashes_stored) << "a later build would read the groups as hashes";
        link_index_free(&index);
        EXPECT_EQ(stored_counters.linked, built_counters.linked);
        EXPECT_EQ(stored_counters.fixed, built_counters.fixed);
        ASSERT_EQ(memcmp(stored.data(), built.data(), n * sizeof(LinkRecord)), 0);
        if (round % 10 == 9) {
            EXPECT_GT(built_counters.linked, 500u);
        }
    }
}

// Links `start` (count_free_slots already applied) with an index built in
// `shape`, the hashes stored first when `stored`; the thread starts of the
// build in `*threads` (each of them failing when `threads_fail`).
std::vector<LinkRecord> link_in_shape(const std::vector<LinkRecord>& start, const TextArena& arena,
                                      LinkBuildShape shape, bool stored, bool fix_all,
                                      LinkCounters* counters, int* threads,
                                      bool threads_fail = false) {
    const uint32_t n = static_cast<uint32_t>(start.size());
    std::vector<LinkRecord> linked = start;
    LinkIndex index;
    EXPECT_TRUE(link_index_reserve(&index, n));
    index.shape = shape;
    if (stored) {
        LinkKeyStore store = link_index_key_store(index);
        for (uint32_t j = 0; j < n; ++j)
            link_key_store_put(store, j, linked[j], arena);
        index.hashes_stored = true;
    }
    FaultPlan plan;
    if (threads_fail)
        plan.fail(FaultCall::THREAD_START, 1, EAGAIN, true);
    link_records(linked.data(), n, arena, fix_all, &index, counters);
    *threads = plan.calls(FaultCall::THREAD_START);
    link_index_free(&index);
    return linked;
}

// Groups built in parts, each thread in its own buckets, are those of one
// table: the links of every shape, with hashes stored or taken while
// building, equal those of one thread. Random tables whose msgids repeat
// from pools of any size load the buckets unevenly, so both the build in
// parts and its falling back to one table are met.
TEST(LinkHash, GroupsBuiltInPartsAreThoseOfOneTable) {
    const LinkBuildShape shapes[] = {{2, 1}, {3, 5}, {4, 5}, {8, 6}, {5, 0}, {8, 12}};
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::mt19937 rng(random_tables_seed(1000 + round));
        uint32_t n = round < 2 ? 1 + draw(rng) % 40 : 3000 + draw(rng) % 2000;
        Table t;
        fill_random_table(&t, rng, n, round % 2 == 1);
        const std::vector<LinkRecord> start = link_records_of(&t);
        const bool fix_all = round % 3 == 0;
        LinkCounters want_counters;
        int threads = 0;
        std::vector<LinkRecord> want =
            link_in_shape(start, t.arena, {1, 0}, false, fix_all, &want_counters, &threads);
        EXPECT_EQ(threads, 0);
        for (const LinkBuildShape& shape : shapes) {
            for (bool stored : {false, true}) {
                SCOPED_TRACE("parts " + std::to_string(shape.parts) + ", bucket bits " +
                             std::to_string(shape.bucket_bits) + (stored ? ", stored" : ""));
                LinkCounters counters;
                std::vector<LinkRecord> got =
                    link_in_shape(start, t.arena, shape, stored, fix_all, &counters, &threads);
                EXPECT_EQ(counters.linked, want_counters.linked);
                EXPECT_EQ(counters.fixed, want_counters.fixed);
                ASSERT_EQ(memcmp(got.data(), want.data(), n * sizeof(LinkRecord)), 0);
            }
        }
    }
}

// Which way a build in parts goes, seen by its thread starts (three steps on
// parts - 1 threads each, for each of the two kinds of keys): distinct
// msgids spread over the buckets and are built in parts; one msgid for all
// puts every member into one bucket, whose table does not fit in a thread's
// share, and the kind falls back to one table after its first step (which
// took the hashes when they were not stored); counters for too many buckets
// do not fit at all; threads that cannot be had leave their parts to this
// one. The links are those of one thread every time.
TEST(LinkHash, BuildInPartsFallsBackToOneTableWhereABucketDoesNotFit) {
    const uint32_t n = 4000;
    struct Case {
        const char* name;
        bool one_msgid;
        LinkBuildShape shape;
        bool threads_fail;
        int thread_starts;  // for both kinds of keys
    };
    const Case cases[] = {
        {"distinct msgids", false, {4, 5}, false, 2 * 3 * 3},
        {"one msgid for all", true, {4, 5}, false, 2 * 1 * 3},
        {"counters too many", false, {4, 14}, false, 0},
        {"no thread to be had", false, {4, 5}, true, 2 * 3 * 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        for (uint32_t i = 0; i < n; ++i) {
            char msgid[40];
            char reply[40];
            snprintf(msgid, sizeof msgid, "2:5020/%u %08x", c.one_msgid ? 1 : i % 97 + 1,
                     c.one_msgid ? 0xabcdu : 0x10000u + i);
            snprintf(reply, sizeof reply, "2:5020/%u %08x", c.one_msgid ? 1 : i / 3 % 97 + 1,
                     c.one_msgid ? 0xabcdu : 0x10000u + i / 3);
            t.add(i + 1, msgid, i % 3 == 0 ? nullptr : reply);
        }
        std::vector<LinkRecord> start;
        for (Rec& rec : t.records) {
            rec.link.free_slots = LINK_SLOTS_UNLIMITED;
            start.push_back(rec.link);
        }
        LinkCounters want_counters;
        int threads = 0;
        std::vector<LinkRecord> want =
            link_in_shape(start, t.arena, {1, 0}, false, false, &want_counters, &threads);
        EXPECT_GT(want_counters.linked, n / 2);
        for (bool stored : {false, true}) {
            SCOPED_TRACE(stored ? "stored" : "taken while building");
            LinkCounters counters;
            std::vector<LinkRecord> got = link_in_shape(start, t.arena, c.shape, stored, false,
                                                        &counters, &threads, c.threads_fail);
            EXPECT_EQ(threads, c.thread_starts);
            EXPECT_EQ(counters.linked, want_counters.linked);
            ASSERT_EQ(memcmp(got.data(), want.data(), n * sizeof(LinkRecord)), 0);
        }
    }
}

TEST(LinkHash, KeyComesFromTheSystemsRandomSource) {
    LinkHashKey keys[2];
    for (LinkHashKey& key : keys) {
        FaultPlan plan;
        LinkIndex index;
        ASSERT_TRUE(link_index_reserve(&index, 10));
        EXPECT_GE(plan.calls(FaultCall::RANDOM), 1);
        key = index.key;
        link_index_free(&index);
    }
    // Two indexes reserved one after the other must not share a key; differing in either half is
    // enough.
    EXPECT_TRUE(keys[0].k0 != keys[1].k0 || keys[0].k1 != keys[1].k1);
    // No random source: still a key, not a fixed one of the program.
    FaultPlan plan;
    // From here the random source reports ENOSYS. The reservation must succeed all the same,
    // because a missing source is no reason to leave an area unlinked, and the key must still not
    // be all zero.
    plan.fail(FaultCall::RANDOM, 1, ENOSYS, true);
    LinkIndex index;
    ASSERT_TRUE(link_index_reserve(&index, 10));
    EXPECT_TRUE(index.key.k0 != 0 || index.key.k1 != 0);
    link_index_free(&index);
}

// ---- Runs of the program --------------------------------------------------------

TestMessage message(uint32_t number, const std::string& msgid, const std::string& reply,
                    const std::string& from, const std::string& to) {
    TestMessage m;
    m.number = number;
    m.from = from;
    m.to = to;
    m.control = control_lines(msgid, reply);
    return m;
}

TEST(LinkRepliesRun, ReaddressesRepliesToAllAndUucp) {
    const std::string P = "2:5020/1 1a2b3c4d";
    const std::string Q = "2:5020/2 0000abcd";
    struct Case {
        std::string to;
        bool parent_earlier;
        std::string expected_to;
    } cases[] = {
        {"All", true, "Al"},     {"All", false, "Al"},     {"ALL", true, "Al"},
        {"ALL", false, "Al"},    {"aLl", true, "Al"},      {"aLl", false, "Al"},
        {"uucp", true, "Al"},    {"UUCP", true, "Al"},     {"uucp", false, "uucp"},
        {"UuCp", false, "UuCp"}, {"all ", true, "all "},   {"All users", true, "All users"},
        {"Alla", false, "Alla"}, {"Sysop", true, "Sysop"},
    };
    // The parent is always number 5 and the reply number 6, also when the reply stands first in
    // the file. The headers must therefore name message numbers, not positions: reply_to is 5 and
    // the parent's first slot is 6 in both orders.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to + (c.parent_earlier ? " backward" : " forward"));
        TempDir dir;
        std::vector<TestMessage> msgs;
        TestMessage parent = message(5, P, "", "Al", "Bo");
        TestMessage reply = message(6, Q, P, "Cy", c.to);
        if (c.parent_earlier) {
            msgs = {parent, reply};
        } else {
            msgs = {reply, parent};
        }
        write_base(dir / "area", build_base(msgs));
        ProcessResult run = run_quentor_binary({"-la", "area"}, dir.path);
        // A changed name is what marks a case as readdressed, so the expected first counter
        // follows from the table: "1/1/2" for "All", "0/1/2" for "Sysop".
        bool fixed = c.expected_to != c.to;
        EXPECT_EQ(run.out, "Processing mask area...\n    0001: area: " +
                               std::string(fixed ? "1" : "0") + "/1/2 OK\n");
        size_t r = c.parent_earlier ? 1 : 0;
        HeaderView h = read_header(dir / "area", r);
        EXPECT_EQ(h.to_name(), c.expected_to);
        EXPECT_EQ(h.reply_to(), 5u);
        EXPECT_EQ(read_header(dir / "area", 1 - r).reply(0), 6u);
    }
}

TEST(LinkRepliesRun, ReaddressingKeepsTheBytesBehindTheName) {
    TempDir dir;
    TestMessage parent = message(1, "2:5020/1 11", "", "Al", "Bo");
    // The explicit length 8 keeps the bytes behind the zero, which a plain string literal would
    // lose.
    TestMessage reply = message(2, "2:5020/2 22", "2:5020/1 11", "Cy", std::string("UUCP\0XYZ", 8));
    TestBase base = build_base({parent, reply});
    write_base(dir / "area", base);
    HeaderView before = read_header(dir / "area", 1);
    ProcessResult run = run_quentor_binary({"-l", "-a", "area"}, dir.path);
    EXPECT_EQ(run.out, "Processing mask area...\n    0001: area: 1/1/2 OK\n");
    HeaderView after = read_header(dir / "area", 1);
    const uint8_t* to = after.bytes + HEADER_TO_NAME;
    // The new name and its zero cover three bytes, so of "UUCP", zero, "XYZ" the "P" and
    // everything after it stay where they were.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(to), 8), std::string("Al\0P\0XYZ", 8));
    EXPECT_EQ(memcmp(to + 8, before.bytes + HEADER_TO_NAME + 8, HEADER_NAME_SIZE - 8), 0);
}

// Authors of every length, around the place of the zero behind "All" and
// "uucp" and up to the whole field (no terminating zero): each readdressed
// reply gets its parent's author with its zero, and the bytes behind stay.
TEST(LinkRepliesRun, ReaddressingCopiesAuthorsOfEveryLength) {
    TempDir dir;
    std::vector<TestMessage> msgs;
    std::vector<std::string> authors;
    uint32_t number = 1;
    for (const char* to : {"All", "uucp", "ALL"}) {
        for (size_t length = 1; length <= HEADER_NAME_SIZE; ++length) {
            std::string author;
            for (size_t k = 0; k < length; ++k)
                author += static_cast<char>('a' + (k + length) % 26);
            std::string msgid = "2:5020/1 " + std::to_string(number);
            msgs.push_back(message(number, msgid, "", author, "Bo"));
            msgs.push_back(message(number + 1, "2:5020/2 " + std::to_string(number), msgid, "Cy",
                                   std::string(to) + std::string("\0XYZ", 4)));
            authors.push_back(author);
            number += 2;
        }
    }
    write_base(dir / "area", build_base(msgs));
    std::vector<HeaderView> before;
    for (size_t k = 0; k < authors.size(); ++k)
        before.push_back(read_header(dir / "area", 2 * k + 1));
    ProcessResult run = run_quentor_binary({"-la", "area"}, dir.path);
    const std::string pairs = std::to_string(authors.size());
    EXPECT_EQ(run.out, "Processing mask area...\n    0001: area: " + pairs + "/" + pairs + "/" +
                           std::to_string(msgs.size()) + " OK\n");
    for (size_t k = 0; k < authors.size(); ++k) {
        SCOPED_TRACE(authors[k] + " for " + before[k].to_name());
        HeaderView after = read_header(dir / "area", 2 * k + 1);
        const uint8_t* to = after.bytes + HEADER_TO_NAME;
        size_t n = std::min(authors[k].size() + 1, HEADER_NAME_SIZE);
        EXPECT_EQ(memcmp(to, authors[k].c_str(), n), 0);
        EXPECT_EQ(memcmp(to + n, before[k].bytes + HEADER_TO_NAME + n, HEADER_NAME_SIZE - n), 0);
        EXPECT_EQ(after.reply_to(), 2 * k + 1);
    }
}

TEST(LinkRepliesRun, MsgidWithoutNetTakesTheWholeOrigin) {
    // The first parent's MSGID has no address (net 0): its origin stands in,
    // zone and point included, so a REPLY naming that origin and serial
    // matches although the texts differ. The second parent has no MSGID line.
    TempDir dir;
    TestMessage a = message(1, "some.host 3f2a", "", "A", "B");
    a.origin = {3, 50, 7, 2};
    TestMessage b = message(2, "", "", "A", "B");
    // Replaces the control lines made by the helper with one that is neither MSGID nor REPLY, so
    // this parent can be found by its origin alone.
    b.control = "\x01PID: x";
    b.origin = {4, 60, 8, 9};
    // Names origin 3:50/7.2 and serial 3f2a, which matches the first parent. The next reply
    // differs from it only in the zone and must stay unlinked, hence 2 links for 5 messages.
    TestMessage ra = message(3, "2:1/1 1", "3:50/7.2 3f2a", "C", "D");
    TestMessage wrong_zone = message(4, "2:1/1 2", "1:50/7.2 3f2a", "C", "D");
    // Has no serial, as the second parent has none, so the bare address is enough for a match.
    TestMessage rb = message(5, "2:1/1 3", "4:60/8.9", "C", "D");
    write_base(dir / "area", build_base({a, b, ra, wrong_zone, rb}));
    ProcessResult run = run_quentor_binary({"-l", "area"}, dir.path);
    EXPECT_EQ(run.out, "Processing mask area...\n    0001: area: 2/5 OK\n");
    EXPECT_EQ(read_header(dir / "area", 2).reply_to(), 1u);
    EXPECT_EQ(read_header(dir / "area", 3).reply_to(), 0u);
    EXPECT_EQ(read_header(dir / "area", 4).reply_to(), 2u);
    EXPECT_EQ(read_header(dir / "area", 0).reply(0), 3u);
    EXPECT_EQ(read_header(dir / "area", 1).reply(0), 5u);
}

// The same messages as a Squish area and as a JAM area, linked by one run:
// in neither is a link made that would close a circle of reply numbers, the
// left-out reply stays open on the next run, and -r, which clears the old
// links first, judges the circles afresh.
TEST(LinkRepliesRun, NoCircleOfRepliesInSquishOrJamAreas) {
    struct In {
        std::string msgid, reply;
        uint32_t reply_to;  // an old link: the reply_to, and a slot (JAM: Reply1st) of the parent
    };
    struct Case {
        const char* label;
        std::vector<In> in;
        const char* linked;             // counters of -l
        std::vector<uint32_t> after;    // every reply_to after -l
        const char* relinked;           // counters of -lr
        std::vector<uint32_t> after_r;  // every reply_to after -lr
    } cases[] = {
        {"two messages answering each other", {{X, Y, 0}, {Y, X, 0}}, "1/2", {2, 0}, "1/2", {2, 0}},
        {"a circle of three",
         {{X, Z, 0}, {Y, X, 0}, {Z, Y, 0}},
         "2/3",
         {3, 1, 0},
         "2/3",
         {3, 1, 0}},
        {"a circle through a link already in the base",
         {{X, "", 2}, {Y, X, 0}},
         "0/2",
         {2, 0},
         "1/2",
         {0, 1}},
        {"mutual links written before: -r leaves one",
         {{X, Y, 2}, {Y, X, 1}},
         "0/2",
         {2, 1},
         "1/2",
         {2, 0}},
        // The first message answers the last through an old link: under -r
        // a plain chain.
        {"a chain closed at its end by an old link",
         {{X, "", 4}, {Y, X, 0}, {Z, Y, 0}, {"2:5020/4 d", Z, 0}},
         "2/4",
         {4, 1, 2, 0},
         "3/4",
         {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const uint32_t n = static_cast<uint32_t>(c.in.size());
        std::vector<TestMessage> sq;
        std::vector<JamTestMessage> jm;
        for (uint32_t k = 0; k < n; ++k) {
            TestMessage m = message(k + 1, c.in[k].msgid, c.in[k].reply, "A", "B");
            JamTestMessage j;
            j.msgid = c.in[k].msgid;
            j.reply = c.in[k].reply;
            if (uint32_t parent = c.in[k].reply_to) {
                m.reply_to = j.reply_to = parent;
            }
            sq.push_back(m);
            jm.push_back(j);
        }
        for (uint32_t k = 0; k < n; ++k) {
            if (uint32_t parent = c.in[k].reply_to) {
                sq[parent - 1].replies[0] = k + 1;
                jm[parent - 1].reply_first = k + 1;
            }
        }
        TempDir dir;
        const JamTestBase jam = build_jam_base(jm, 1, 3);
        write_base(dir / "sq", build_base(sq));
        write_jam_base(dir / "jm", jam);
        auto reply_tos = [&](const char* area) {
            std::vector<uint32_t> got;
            std::vector<uint8_t> jhr = read_file_bytes(dir / "jm.jhr");
            for (uint32_t k = 0; k < n; ++k)
                got.push_back(strcmp(area, "sq") == 0
                                  ? read_header(dir / "sq", k).reply_to()
                                  : jam_header_at(jhr, jam.header_offsets[k]).reply_to);
            return got;
        };
        // The second -l finds the left-out replies open and leaves them so.
        const std::string none = "0/" + std::to_string(n);
        const struct {
            const char* flags;
            std::string counters;
            const std::vector<uint32_t>& after;
        } runs[] = {
            {"-l", c.linked, c.after}, {"-l", none, c.after}, {"-lr", c.relinked, c.after_r}};
        for (const auto& r : runs) {
            SCOPED_TRACE(r.flags);
            ProcessResult run = run_quentor_binary({r.flags, "sq", "jm"}, dir.path);
            for (const char* area : {"sq", "jm"}) {
                SCOPED_TRACE(area);
                EXPECT_NE(run.out.find(std::string(area) + ": " + r.counters + " OK\n"),
                          std::string::npos)
                    << run.out;
                EXPECT_EQ(reply_tos(area), r.after);
            }
        }
    }
}

}  // namespace

namespace {

// The index hash of an addressee, from its definition (see squish_records.h).
uint32_t expected_hash(const std::string& name) {
    uint32_t h = 0;
    for (unsigned char c : name) {
        if (c == 0)
            break;
        // Each character is folded to lower case before it is added, so "All" and "aLL" give the
        // same hash. The unsigned type keeps bytes above 0x7F from being added as negative
        // numbers.
        h = (h << 4) + fold_ascii(c);
        // Once the top four bits are in use they are merged into bits 4 to 7 before the next shift
        // pushes them out of the word, so early characters of a long name still count.
        uint32_t g = h & 0xF0000000u;
        if (g) {
            h |= g >> 24;
            h |= g;
        }
    }
    // Bit 31 is cleared because the index entry uses it for the "received" mark.
    return h & 0x7FFFFFFFu;
}

// Under -a the index entry of every readdressed reply gets the hash of its
// new addressee, with its "received" bit 31 as it was; no other byte of the
// index changes, and without -a none at all.
TEST(LinkRepliesRun, ReaddressingRewritesTheIndexHash) {
    // Worked through by hand: 0x61 for the a, then 0x610 + 0x6C = 0x67C, then 0x67C0 + 0x6C =
    // 0x682C.
    EXPECT_EQ(expected_hash("All"), 0x682Cu);
    // At 32 bytes the name is long enough for the hash to reach its top four bits and take the
    // folding branch, which "All" never does. It also holds bytes above 0x7F.
    const std::string author = "\x88\xa2\xa0\xad Sysoev-Petrovsky, Station 5";  // CP866, long
    std::vector<TestMessage> m = {
        message(1, "2:5020/1 11", "", author, "Bo"),
        message(2, "2:5020/2 22", "2:5020/1 11", "Cy", "All"),
        message(3, "2:5020/3 33", "2:5020/1 11", "Di", "aLL"),
        message(4, "2:5020/4 44", "2:5020/1 11", "Ed", "Sysop"),
    };
    TestBase base = build_base(m);
    // Of the two replies to be readdressed one has bit 31 set and the other does not, so both
    // states must survive. The last entry holds a value that is not the hash of its addressee,
    // which would show up if the pass recomputed entries it has no reason to touch.
    const uint32_t hashes[] = {expected_hash("Bo"), expected_hash("All") | 0x80000000u,
                               expected_hash("All"), 0x12345678u};
    for (size_t i = 0; i < m.size(); ++i)
        store_u32(base.sqi.data() + i * INDEX_ENTRY_SIZE + 8, hashes[i]);

    for (const char* flags : {"-l", "-la"}) {
        SCOPED_TRACE(flags);
        TempDir dir;
        write_base(dir / "area", base);
        ProcessResult run = run_quentor_binary({flags, "area"}, dir.path);
        bool fix_all = strcmp(flags, "-la") == 0;
        EXPECT_EQ(run.out, std::string("Processing mask area...\n    0001: area: ") +
                               (fix_all ? "2/3/4 OK\n" : "3/4 OK\n"));
        std::vector<uint8_t> sqi = read_file_bytes(dir / "area.sqi");
        // The expected index starts as the original bytes, and under -la only the hashes of
        // entries 1 and 2 are replaced. Comparing the whole file then also proves that nothing
        // else in it moved.
        std::vector<uint8_t> want = base.sqi;
        if (fix_all) {
            store_u32(want.data() + 1 * INDEX_ENTRY_SIZE + 8, expected_hash(author) | 0x80000000u);
            store_u32(want.data() + 2 * INDEX_ENTRY_SIZE + 8, expected_hash(author));
            EXPECT_EQ(read_header(dir / "area", 1).to_name(), author.substr(0, 35));
        }
        EXPECT_EQ(sqi, want);
    }
}

}  // namespace
