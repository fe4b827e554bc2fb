#include "area_generator.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "squish/squish_records.h"

namespace {

// splitmix64: small, fast and the same on every platform.
struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Takes the remainder, so n must not be zero.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    // The rate is in tenths of a percent: chance(150) holds for the draws 0 to 149 of 1000, which
    // is 15%.
    bool chance(uint32_t percent_times_ten) { return below(1000) < percent_times_ten; }
};

// Marks an absent index or store offset; zero cannot serve, since message 0 and offset 0 are both
// valid.
constexpr uint32_t NONE = 0xFFFFFFFFu;
constexpr uint32_t AUTHORS = 3000;
constexpr uint32_t THREAD_WINDOW = 3000;  // replies go to one of the last messages

enum Addressee : uint8_t { TO_PERSON, TO_ALL, TO_UUCP };

// There are only 18 x 18 = 324 different names for the 3000 authors, so many authors share a name
// and differ by address.
struct Author {
    char name[36];
    NetAddress address;
    bool gated;   // writes RFC-style MSGIDs
    bool domain;  // adds "@fidonet" to its address
};

// One message in thread order, before it gets its place in the index.
struct Planned {
    // Offsets rather than pointers, because the store may reallocate while it grows.
    uint32_t msgid;   // offset of the MSGID value in the text store
    uint32_t reply;   // offset of the REPLY value, NONE for none
    uint32_t parent;  // thread-order index of the answered message, NONE
    uint32_t root;    // thread-order index of the thread's first message
    uint32_t author;
    uint32_t addressee_author;
    Addressee to;
};

const char* const FIRST_NAMES[] = {"Alexey", "Sergey", "Dmitry", "Andrey",  "Vladimir", "Igor",
                                   "Pavel",  "Oleg",   "Yuri",   "Nikolay", "Michael",  "Ivan",
                                   "Boris",  "Roman",  "Denis",  "Maxim",   "Eugene",   "Victor"};
const char* const LAST_NAMES[] = {"Ivanov",  "Petrov",     "Sidorov",  "Smirnov", "Kuznetsov",
                                  "Popov",   "Sokolov",    "Lebedev",  "Kozlov",  "Novikov",
                                  "Morozov", "Volkov",     "Alekseev", "Pavlov",  "Semenov",
                                  "Golubev", "Vinogradov", "Bogdanov"};
const char* const WORDS[] = {"linux",  "kernel",  "module",  "the",     "a",     "is",     "not",
                             "works",  "config",  "file",    "error",   "boot",  "disk",   "why",
                             "how",    "install", "package", "mount",   "root",  "user",   "shell",
                             "script", "network", "driver",  "version", "fixed", "thanks", "and"};
const char* const HOSTS[] = {"ddt.demos.su", "news.example.org", "relcom.ru", "mail.gate.net",
                             "fido7.ru"};

// The list's length is deduced from the array, so words can be added without a count to update,
// though the areas generated from a given seed then change.
template <size_t N>
const char* pick(Random& rng, const char* const (&list)[N]) {
    return list[rng.below(N)];
}

void make_authors(Random& rng, std::vector<Author>* authors) {
    authors->resize(AUTHORS);
    for (Author& a : *authors) {
        memset(&a, 0, sizeof a);
        snprintf(a.name, sizeof a.name, "%s %s", pick(rng, FIRST_NAMES), pick(rng, LAST_NAMES));
        // 90% of the authors are in zone 2; the rest draw from 1 to 6, which can give 2 again.
        a.address.zone = rng.chance(900) ? 2 : static_cast<uint16_t>(1 + rng.below(6));
        a.address.net = static_cast<uint16_t>(5000 + rng.below(100));
        a.address.node = static_cast<uint16_t>(1 + rng.below(2000));
        // Zero stands for no point, and new_msgid then leaves out the ".point" part.
        a.address.point = rng.chance(400) ? static_cast<uint16_t>(1 + rng.below(50)) : 0;
        a.gated = rng.chance(150);
        a.domain = rng.chance(300);
    }
}

// Appends a MSGID value to the store and gives its offset.
uint32_t new_msgid(Random& rng, const Author& a, std::vector<char>* store) {
    char value[96];
    uint32_t serial = static_cast<uint32_t>(rng.next());
    if (a.gated) {
        snprintf(value, sizeof value, "<%u@%s> %08x",
                 static_cast<unsigned>(rng.next() % 2000000000u), pick(rng, HOSTS), serial);
    } else {
        char point[16] = "";
        if (a.address.point)
            snprintf(point, sizeof point, ".%u", a.address.point);
        snprintf(value, sizeof value, "%u:%u/%u%s%s %08x", a.address.zone, a.address.net,
                 a.address.node, point, a.domain ? "@fidonet" : "", serial);
    }
    uint32_t offset = static_cast<uint32_t>(store->size());
    // The terminating zero is stored too, so that &store[offset] can be read as a C string later.
    store->insert(store->end(), value, value + strlen(value) + 1);
    return offset;
}

// Remembers the first failure: after it nothing more is written to the file, but `written` still
// counts. The frame offsets are taken from `written`, so all output to the file has to go through
// put.
struct Writer {
    FILE* file = nullptr;
    uint64_t written = 0;
    bool ok = true;
    void put(const void* bytes, size_t n) {
        if (ok && fwrite(bytes, 1, n, file) != n)
            ok = false;
        written += n;
    }
};

void append(std::string* s, const char* text) {
    s->append(text);
}

std::string body_text(Random& rng, const Author& author) {
    std::string body;
    // The text stops at the first word that reaches the target of 100 to 899 bytes; the origin and
    // the SEEN-BY and PATH lines come on top of that.
    uint32_t target = 100 + rng.below(800);
    size_t line = 0;
    while (body.size() < target) {
        const char* w = pick(rng, WORDS);
        body += w;
        line += strlen(w) + 1;
        // The count includes the separator after each word. With words of at most 7 letters, a
        // line therefore ends at 67 visible characters or fewer.
        if (line > 60) {
            body += '\r';
            line = 0;
        } else {
            body += ' ';
        }
    }
    char origin[128];
    snprintf(origin, sizeof origin, "\r--- GoldED+/LNX 1.1.5\r * Origin: somewhere (%u:%u/%u)\r",
             author.address.zone, author.address.net, author.address.node);
    body += origin;
    body += "SEEN-BY: 5020/1 52 758 1042\r\x01PATH: 5020/52 1042\r";
    return body;
}

}  // namespace

bool generate_area(const std::string& base_name, uint32_t messages, uint64_t seed,
                   GeneratedArea* area, std::string* error) {
    *area = GeneratedArea();
    area->messages = messages;
    Random rng{seed};
    std::vector<Author> authors;
    make_authors(rng, &authors);

    // Thread order: every message is planned before the area is laid out.
    std::vector<char> store;
    store.reserve(static_cast<size_t>(messages) * 36);
    std::vector<Planned> plan(messages);
    for (uint32_t k = 0; k < messages; ++k) {
        Planned& p = plan[k];
        p.author = rng.below(AUTHORS);
        p.msgid = new_msgid(rng, authors[p.author], &store);
        p.reply = NONE;
        p.parent = NONE;
        p.root = k;
        p.addressee_author = rng.below(AUTHORS);
        bool starts_thread = k == 0 || rng.chance(250);
        if (starts_thread) {
            p.to = rng.chance(600) ? TO_ALL : TO_PERSON;
            continue;
        }
        if (rng.chance(300)) {
            // The message answered is not in the area (expired, or never came).
            const Author& other = authors[rng.below(AUTHORS)];
            p.reply = new_msgid(rng, other, &store);
            ++area->orphans;
        } else {
            uint32_t window = k < THREAD_WINDOW ? k : THREAD_WINDOW;
            uint32_t parent = k - 1 - rng.below(window);
            // Popular first messages collect many replies.
            if (rng.chance(300))
                parent = plan[parent].root;
            p.parent = parent;
            p.root = plan[parent].root;
            p.reply = plan[parent].msgid;
            p.addressee_author = plan[parent].author;
        }
        ++area->replies;
        uint32_t roll = rng.below(1000);
        p.to = roll < 150 ? TO_ALL : roll < 170 ? TO_UUCP : TO_PERSON;
    }

    // Index order: a few replies are moved a little ahead, some of them
    // before the message they answer.
    std::vector<uint64_t> order(messages);
    for (uint32_t k = 0; k < messages; ++k) {
        uint64_t place = static_cast<uint64_t>(k) * 64 + 63;
        if (plan[k].parent != NONE && rng.chance(20)) {
            // Arrives just before the message it answers.
            uint64_t parent_place = order[plan[k].parent] >> 32;
            place = parent_place - 1 - rng.below(parent_place < 3 ? 1 : 3);
        } else if (plan[k].reply != NONE && rng.chance(50)) {
            uint64_t shift = (1 + rng.below(40)) * 64;
            if (shift < place)
                place -= shift;
        }
        order[k] = place << 32 | k;
    }
    std::sort(order.begin(), order.end());
    std::vector<uint32_t> position(messages);
    for (uint32_t i = 0; i < messages; ++i)
        position[static_cast<uint32_t>(order[i])] = i;
    for (uint32_t k = 0; k < messages; ++k)
        if (plan[k].parent != NONE && position[plan[k].parent] > position[k])
            ++area->early;

    // Links from an earlier run, and slots taken by messages long gone.
    std::vector<uint32_t> reply_to(messages, 0);
    std::vector<uint32_t> slots(static_cast<size_t>(messages) * 9, 0);
    for (uint32_t k = 0; k < messages; ++k) {
        uint32_t i = position[k];
        if (rng.chance(5)) {
            for (int s = 0; s < 9; ++s)
                slots[size_t{i} * 9 + s] = messages + 1 + rng.below(100000);
            ++area->full;
        }
    }
    for (uint32_t k = 0; k < messages; ++k) {
        if (plan[k].parent == NONE || !rng.chance(30))
            continue;
        uint32_t i = position[k], j = position[plan[k].parent];
        uint32_t* parent_slots = &slots[size_t{j} * 9];
        int s = 0;
        while (s < 9 && parent_slots[s] != 0)
            ++s;
        if (s == 9)
            continue;
        parent_slots[s] = i + 1;
        reply_to[i] = j + 1;
        ++area->prelinked;
    }

    std::string sqd_name = base_name + ".sqd";
    std::string sqi_name = base_name + ".sqi";
    Writer sqd, sqi;
    sqd.file = fopen(sqd_name.c_str(), "wb");
    sqi.file = fopen(sqi_name.c_str(), "wb");
    if (!sqd.file || !sqi.file) {
        if (sqd.file)
            fclose(sqd.file);
        if (sqi.file)
            fclose(sqi.file);
        *error = "cannot create " + base_name + ".sq?";
        return false;
    }
    std::vector<char> sqd_buffer(1 << 22), sqi_buffer(1 << 20);
    setvbuf(sqd.file, sqd_buffer.data(), _IOFBF, sqd_buffer.size());
    setvbuf(sqi.file, sqi_buffer.data(), _IOFBF, sqi_buffer.size());

    // The base header: 256 bytes, of which quentor reads none.
    uint8_t base[256];
    memset(base, 0, sizeof base);
    store_u16(base, 256);
    store_u32(base + 4, messages);
    store_u32(base + 8, messages);
    store_u32(base + 20, messages + 1);
    snprintf(reinterpret_cast<char*>(base + 24), 80, "%s", "bench.area");
    store_u16(base + 252, MESSAGE_HEADER_SIZE);
    sqd.put(base, sizeof base);

    uint32_t previous = 0;
    for (uint32_t i = 0; i < messages; ++i) {
        uint32_t k = static_cast<uint32_t>(order[i]);
        const Planned& p = plan[k];
        const Author& author = authors[p.author];
        std::string control = "\x01MSGID: ";
        append(&control, &store[p.msgid]);
        if (p.reply != NONE) {
            append(&control, "\x01REPLY: ");
            append(&control, &store[p.reply]);
        }
        append(&control,
               "\x01PID: GoldED+/LNX 1.1.5\x01"
               "CHRS: CP866 2\x01TZUTC: 0300");
        std::string body = body_text(rng, author);
        uint32_t offset = static_cast<uint32_t>(sqd.written);
        uint32_t control_length = static_cast<uint32_t>(control.size());
        uint32_t frame_length =
            static_cast<uint32_t>(MESSAGE_HEADER_SIZE + control.size() + body.size());

        uint8_t frame[FRAME_READ_SIZE];
        memset(frame, 0, sizeof frame);
        store_u32(frame, 0xAFAE4453u);  // frame id
        store_u32(frame + 4, i + 1 < messages
                                 ? static_cast<uint32_t>(offset + FRAME_HEADER_SIZE + frame_length)
                                 : 0);
        store_u32(frame + 8, previous);
        store_u32(frame + 12, frame_length);
        store_u32(frame + 16, frame_length);
        store_u32(frame + FRAME_CONTROL_LENGTH, control_length);
        uint8_t* h = frame + FRAME_HEADER_SIZE;
        store_u32(h, 0x0100);  // attributes
        snprintf(reinterpret_cast<char*>(h + HEADER_FROM_NAME), HEADER_NAME_SIZE, "%s",
                 author.name);
        const char* to = p.to == TO_ALL    ? "All"
                         : p.to == TO_UUCP ? "UUCP"
                                           : authors[p.addressee_author].name;
        snprintf(reinterpret_cast<char*>(h + HEADER_TO_NAME), HEADER_NAME_SIZE, "%s", to);
        snprintf(reinterpret_cast<char*>(h + 76), 72, "Re: thread %u", p.root);
        store_u16(h + HEADER_ORIGIN, author.address.zone);
        store_u16(h + HEADER_ORIGIN + 2, author.address.net);
        store_u16(h + HEADER_ORIGIN + 4, author.address.node);
        store_u16(h + HEADER_ORIGIN + 6, author.address.point);
        store_u32(h + 164, 0x5A3C0000u + i);  // dates
        store_u32(h + 168, 0x5A3C0000u + i);
        store_u32(h + HEADER_REPLY_TO, reply_to[i]);
        for (int s = 0; s < 9; ++s)
            store_u32(h + HEADER_REPLIES + 4 * s, slots[size_t{i} * 9 + s]);
        store_u32(h + 214, i + 1);
        snprintf(reinterpret_cast<char*>(h + 218), 20, "01 Jan 18  12:00:00");
        if (p.to == TO_ALL)
            ++area->to_all;

        sqd.put(frame, sizeof frame);
        sqd.put(control.data(), control.size());
        sqd.put(body.data(), body.size());
        previous = offset;

        uint8_t entry[INDEX_ENTRY_SIZE];
        store_u32(entry, offset);
        store_u32(entry + 4, i + 1);
        store_u32(entry + 8, static_cast<uint32_t>(rng.next()) & 0x7FFFFFFF);  // name hash
        sqi.put(entry, sizeof entry);
        if (!sqd.ok || !sqi.ok)
            break;
    }
    area->data_bytes = sqd.written;
    bool ok = sqd.ok && sqi.ok;
    // On the disk before anything is measured, so that no write-back of the
    // new files runs beside the measured runs.
    ok = ok && fflush(sqd.file) == 0 && fflush(sqi.file) == 0;
    ok = ok && fsync(fileno(sqd.file)) == 0 && fsync(fileno(sqi.file)) == 0;
    ok = fclose(sqd.file) == 0 && ok;
    ok = fclose(sqi.file) == 0 && ok;
    if (!ok)
        *error = "cannot write " + base_name + ".sq?";
    return ok;
}
