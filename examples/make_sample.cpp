// Writes the sample echo area examples/sample/echo.sqi and echo.sqd: a few
// dozen messages in threads as they arrive at a node, with MSGID and REPLY
// lines, replies written to "All", a reply that arrives before the message
// it answers, replies to messages that never reached this node, and one
// thread that came through an Internet gateway. No header holds a reply link
// yet: that is what `quentor -l` adds.
//
// The test library lays the frames out; this program then fills in the
// Squish bookkeeping that quentor itself never reads (base header, frame
// chain, subjects, dates, index hashes), so that any Squish reader shows the
// area properly.
//
// Usage: make_sample [output-folder]   (default: examples/sample)
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/squish_writer.h"

namespace {

struct Sample {
    const char* from;
    NetAddress from_address;
    const char* to;
    const char* subject;
    const char* msgid;  // the MSGID value
    const char* reply;  // the REPLY value, or ""
    const char* text;   // message text, lines separated by "\r"
    int day, hour, minute;
};

constexpr NetAddress PAVEL = {2, 5020, 1042, 7};
constexpr NetAddress OLEG = {2, 463, 68, 0};
constexpr NetAddress ANDREI = {2, 5030, 830, 57};
constexpr NetAddress DMITRY = {2, 5020, 2112, 0};
constexpr NetAddress SERGEI = {2, 5054, 12, 0};
constexpr NetAddress NIKOLAI = {2, 450, 1024, 3};
constexpr NetAddress GATE = {2, 5020, 4441, 0};
constexpr NetAddress MARINA = {2, 5011, 97, 0};
constexpr NetAddress VIKTOR = {2, 4624, 8, 1};
constexpr NetAddress ELENA = {2, 5080, 102, 0};

// In the order in which they arrived, which is the index order.
const Sample SAMPLES[] = {
    {"Pavel Sidorov", PAVEL, "All", "Echo rules, March", "2:5020/1042.7 4f903400", "",
     "Hello All!\r\rThe rules of this echo are unchanged: stay on topic, no\rbinaries, "
     "quote only what you answer.\r",
     1, 9, 0},
    {"Pavel Sidorov", PAVEL, "All", "Squish base keeps growing", "2:5020/1042.7 4f903477", "",
     "Hello All!\r\rMy netmail area has grown to 40 MB although I purge it\revery week. "
     "Does anyone know why the data file never shrinks?\r",
     2, 21, 14},
    {"Oleg Kuznetsov", OLEG, "Pavel Sidorov", "Re: Squish base keeps growing", "2:463/68 5a1c0de0",
     "2:5020/1042.7 4f903477",
     "Hello Pavel!\r\r PS> Does anyone know why the data file never shrinks?\r\rDeleted "
     "frames go to the free chain and are reused, but\rthe file is not cut. Pack the "
     "base now and then.\r",
     2, 23, 2},
    {"Andrei Volkov", ANDREI, "All", "Re: Squish base keeps growing", "2:5030/830.57 61c2e9aa",
     "2:5020/1042.7 4f903477", "Hi!\r\rSame here. Packing once a month keeps mine small.\r", 3, 8,
     40},
    {"Pavel Sidorov", PAVEL, "Oleg Kuznetsov", "Re: Squish base keeps growing",
     "2:5020/1042.7 4f9034a1", "2:463/68 5a1c0de0",
     "Hello Oleg!\r\rThanks, packing helped: 40 MB down to 6.\r", 3, 10, 5},
    // This reply arrives before the message it answers.
    {"Sergei Morozov", SERGEI, "Dmitry Orlov", "Re: Binkd over IPv6", "2:5054/12 7d31a0f2",
     "2:5020/2112 1b7e4c20",
     "Hello Dmitry!\r\r DO> Has anyone got a mailer listening on IPv6 only?\r\rYes, for a "
     "year now. Put the address in brackets in the\rnodelist flag.\r",
     3, 12, 31},
    {"Dmitry Orlov", DMITRY, "All", "Binkd over IPv6", "2:5020/2112 1b7e4c20", "",
     "Hello All!\r\rHas anyone got a mailer listening on IPv6 only? My\rprovider gives me "
     "no IPv4 address any more.\r",
     3, 11, 58},
    {"Dmitry Orlov", DMITRY, "Sergei Morozov", "Re: Binkd over IPv6", "2:5020/2112 1b7e4ca3",
     "2:5054/12 7d31a0f2", "Hello Sergei!\r\rWorks, thank you. Polls go through now.\r", 3, 14, 12},
    {"Marina Belova", MARINA, "Dmitry Orlov", "Re: Binkd over IPv6", "2:5011/97 0c0ffee1",
     "2:5020/2112 1b7e4c20", "Hello Dmitry!\r\rDo not forget the INA flag, or nobody finds you.\r",
     3, 15, 47},
    // An answer to a message that never reached this node.
    {"Nikolai Fedorov", NIKOLAI, "Ivan Lebedev", "Re: Nodelist segment", "2:450/1024.3 3e8a5b11",
     "2:5010/77 00c0ffee",
     "Hello Ivan!\r\r IL> Who sends the segment to the zone coordinator?\r\rThe net "
     "coordinator does, every Friday.\r",
     4, 7, 20},
    {"Viktor Zaitsev", VIKTOR, "All", "Which tosser for Linux?", "2:4624/8.1 2201ab90", "",
     "Hello All!\r\rI am moving my point from DOS to Linux. Which tosser\rwrites Squish "
     "bases and runs there?\r",
     4, 19, 3},
    {"Oleg Kuznetsov", OLEG, "Viktor Zaitsev", "Re: Which tosser for Linux?", "2:463/68 5a1c0e41",
     "2:4624/8.1 2201ab90",
     "Hello Viktor!\r\rSeveral do. Look for one that keeps the Squish format\rand "
     "builds with a plain C compiler.\r",
     4, 20, 44},
    {"Elena Sokolova", ELENA, "All", "Re: Which tosser for Linux?", "2:5080/102 00a1b2c3",
     "2:4624/8.1 2201ab90", "Hi!\r\rI run mine from cron every ten minutes, no trouble.\r", 4, 21,
     9},
    {"Viktor Zaitsev", VIKTOR, "Oleg Kuznetsov", "Re: Which tosser for Linux?",
     "2:4624/8.1 2201abf7", "2:463/68 5a1c0e41",
     "Hello Oleg!\r\rDoes it link replies by itself, or do I need another\rtool for that?\r", 5, 8,
     30},
    {"Oleg Kuznetsov", OLEG, "Viktor Zaitsev", "Re: Which tosser for Linux?", "2:463/68 5a1c0e9c",
     "2:4624/8.1 2201abf7",
     "Hello Viktor!\r\rUse a reply linker after each toss; it reads MSGID and\rREPLY "
     "lines and fills in the links.\r",
     5, 9, 55},
    {"Andrei Volkov", ANDREI, "Elena Sokolova", "Re: Which tosser for Linux?",
     "2:5030/830.57 61c2ea10", "2:5080/102 00a1b2c3",
     "Hi Elena!\r\rEvery ten minutes is a lot for a point. Once an hour\ris plenty.\r", 5, 11, 26},
    {"Elena Sokolova", ELENA, "all", "Re: Which tosser for Linux?", "2:5080/102 00a1b2d8",
     "2:5030/830.57 61c2ea10", "Hi!\r\rMy uplink polls me, so it costs nothing.\r", 5, 12, 2},
    // A thread that came in through an Internet gateway.
    {"Alexey Popov", GATE, "All", "Areafix does not answer",
     "<1187448185@news.example.org> 3a5debd0", "",
     "Hello All!\r\rI sent %LIST to my uplink's areafix twice, no reply.\r", 5, 17, 40},
    {"Pavel Sidorov", PAVEL, "Alexey Popov", "Re: Areafix does not answer",
     "2:5020/1042.7 4f9035c3", "<1187448185@news.example.org> 3a5debd0",
     "Hello Alexey!\r\rThe password in the subject must match the one in\ryour uplink's "
     "configuration, letter case included.\r",
     5, 18, 11},
    {"Alexey Popov", GATE, "Pavel Sidorov", "Re: Areafix does not answer",
     "<1187452230@news.example.org> 3a5df1a4", "2:5020/1042.7 4f9035c3",
     "Hello Pavel!\r\rThat was it. Thank you.\r", 6, 9, 3},
    {"Marina Belova", MARINA, "All", "Old nodelists", "2:5011/97 0c0fff20", "",
     "Hello All!\r\rDoes anyone keep the nodelists of the nineties? I would\rlike to "
     "find a few old addresses.\r",
     6, 13, 37},
    {"Nikolai Fedorov", NIKOLAI, "Marina Belova", "Re: Old nodelists", "2:450/1024.3 3e8a5c02",
     "2:5011/97 0c0fff20", "Hello Marina!\r\rI have them from 1994 on. Netmail me.\r", 6, 15, 1},
    {"Viktor Zaitsev", VIKTOR, "All", "Re: Old nodelists", "2:4624/8.1 2201ac55",
     "2:5011/97 0c0fff20", "Hello All!\r\rThere is an archive of them on a file echo too.\r", 6, 16,
     48},
    {"Marina Belova", MARINA, "Nikolai Fedorov", "Re: Old nodelists", "2:5011/97 0c0fff71",
     "2:450/1024.3 3e8a5c02", "Hello Nikolai!\r\rThank you, netmail is on its way.\r", 6, 18, 20},
    // Another answer to a message this node never got.
    {"Sergei Morozov", SERGEI, "Pavel Sidorov", "Re: Point setup", "2:5054/12 7d31a14e",
     "2:5020/1042.7 4f902f10",
     "Hello Pavel!\r\r PS> Which flags does a point need in the pointlist?\r\rNone but "
     "its number and the boss node.\r",
     7, 10, 15},
    {"Dmitry Orlov", DMITRY, "All", "Mailer logs at night", "2:5020/2112 1b7e4d70", "",
     "Hello All!\r\rMy mailer writes a log line every second between two\rand four "
     "in the morning. Anyone seen this?\r",
     7, 22, 10},
    {"Andrei Volkov", ANDREI, "Dmitry Orlov", "Re: Mailer logs at night", "2:5030/830.57 61c2eb03",
     "2:5020/2112 1b7e4d70",
     "Hi Dmitry!\r\rThat is your uplink calling and finding you busy. Check\rthe "
     "number of lines in your config.\r",
     8, 7, 51},
    {"Dmitry Orlov", DMITRY, "Andrei Volkov", "Re: Mailer logs at night", "2:5020/2112 1b7e4d9b",
     "2:5030/830.57 61c2eb03", "Hi Andrei!\r\rRight, two lines were set. Quiet now.\r", 8, 9, 4},
    {"Elena Sokolova", ELENA, "All", "Re: Echo rules, March", "2:5080/102 00a1b340",
     "2:5020/1042.7 4f903400", "Hi!\r\rMay we post areafix help here, or is that off topic?\r", 8,
     12, 0},
    {"Pavel Sidorov", PAVEL, "Elena Sokolova", "Re: Echo rules, March", "2:5020/1042.7 4f903611",
     "2:5080/102 00a1b340", "Hello Elena!\r\rAreafix help is welcome here.\r", 8, 13, 30},
};

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int YEAR = 2024;
constexpr int MONTH = 3;

std::string address_text(const NetAddress& a) {
    char text[40];
    if (a.point != 0)
        snprintf(text, sizeof text, "%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
    else
        snprintf(text, sizeof text, "%u:%u/%u", a.zone, a.net, a.node);
    return text;
}

// The control information as a Squish base keeps it: control lines, each
// beginning with 0x01, and a terminating zero byte.
std::string control_of(const Sample& s) {
    std::string c = std::string("\x01MSGID: ") + s.msgid;
    if (*s.reply)
        c += std::string("\x01REPLY: ") + s.reply;
    c += "\x01PID: SampleEd 1.0";
    c += "\x01TZUTC: 0300";
    c += '\0';
    return c;
}

std::string body_of(const Sample& s) {
    std::string b = s.text;
    b += "\r--- SampleEd 1.0\r * Origin: Sample station (" + address_text(s.from_address) + ")\r";
    b += "SEEN-BY: 450/1024 463/68 4624/8 5011/97 5020/1042 2112 4441 5030/830\r";
    b += "SEEN-BY: 5054/12 5080/102\r";
    b += "\x01PATH: " + std::to_string(s.from_address.net) + "/" +
         std::to_string(s.from_address.node) + " 5020/1042\r";
    b += '\0';
    return b;
}

void put_u16(std::vector<uint8_t>* bytes, size_t at, uint16_t v) {
    store_u16(bytes->data() + at, v);
}
void put_u32(std::vector<uint8_t>* bytes, size_t at, uint32_t v) {
    store_u32(bytes->data() + at, v);
}

// A text field of `size` bytes, zero-filled behind the text.
void put_text(std::vector<uint8_t>* bytes, size_t at, size_t size, const std::string& text) {
    memset(bytes->data() + at, 0, size);
    memcpy(bytes->data() + at, text.data(), text.size() < size ? text.size() : size - 1);
}

// A DOS date and time as the Squish header keeps them: the date word, then
// the time word.
void put_stamp(std::vector<uint8_t>* bytes, size_t at, const Sample& s, int extra_minutes) {
    int minute = s.minute + extra_minutes;
    int hour = s.hour + minute / 60;
    minute %= 60;
    uint16_t date = static_cast<uint16_t>(s.day | (MONTH << 5) | ((YEAR - 1980) << 9));
    uint16_t time = static_cast<uint16_t>((minute << 5) | (hour << 11));
    put_u16(bytes, at, date);
    put_u16(bytes, at + 2, time);
}

// The addressee hash of an index entry: over the name folded to lower case,
// with the top bit clear (the bit marks a message as received).
uint32_t name_hash(const std::string& name) {
    uint32_t hash = 0;
    for (unsigned char c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c + 32);
        hash = (hash << 4) + c;
        uint32_t high = hash & 0xF0000000u;
        if (high != 0) {
            hash |= high >> 24;
            hash |= high;
        }
    }
    return hash & 0x7FFFFFFFu;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder = argc > 1 ? argv[1] : "examples/sample";
    const size_t count = sizeof SAMPLES / sizeof SAMPLES[0];

    std::vector<TestMessage> messages;
    for (size_t i = 0; i < count; ++i) {
        const Sample& s = SAMPLES[i];
        TestMessage m;
        m.number = static_cast<uint32_t>(i + 1);
        m.from = s.from;
        m.to = s.to;
        m.origin = s.from_address;
        m.control = control_of(s);
        m.body = body_of(s);
        messages.push_back(m);
    }
    TestBase base = build_base(messages, 1);
    std::vector<uint8_t>& sqd = base.sqd;
    const std::vector<uint32_t>& frames = base.frame_offsets;

    // Base header.
    std::fill(sqd.begin(), sqd.begin() + 256, 0);
    put_u16(&sqd, 0, 256);
    put_u32(&sqd, 4, static_cast<uint32_t>(count));       // messages
    put_u32(&sqd, 8, static_cast<uint32_t>(count));       // highest message
    put_u32(&sqd, 20, static_cast<uint32_t>(count + 1));  // next unique id
    put_text(&sqd, 24, 80, "echo");
    put_u32(&sqd, 104, frames.front());                     // first frame
    put_u32(&sqd, 108, frames.back());                      // last frame
    put_u32(&sqd, 120, static_cast<uint32_t>(sqd.size()));  // end of the frames
    put_u16(&sqd, 130, static_cast<uint16_t>(FRAME_HEADER_SIZE));

    for (size_t i = 0; i < count; ++i) {
        const Sample& s = SAMPLES[i];
        const TestMessage& m = messages[i];
        uint32_t at = frames[i];
        uint32_t end = i + 1 < count ? frames[i + 1] : static_cast<uint32_t>(sqd.size());
        uint32_t used =
            static_cast<uint32_t>(MESSAGE_HEADER_SIZE + m.control.size() + m.body.size());

        // Frame header: signature, chain, lengths, frame type "message".
        std::fill(sqd.begin() + at, sqd.begin() + at + FRAME_HEADER_SIZE, 0);
        put_u32(&sqd, at, 0xAFAE4453u);
        put_u32(&sqd, at + 4, i + 1 < count ? frames[i + 1] : 0);
        put_u32(&sqd, at + 8, i > 0 ? frames[i - 1] : 0);
        put_u32(&sqd, at + 12, end - at - static_cast<uint32_t>(FRAME_HEADER_SIZE));
        put_u32(&sqd, at + 16, used);
        put_u32(&sqd, at + FRAME_CONTROL_LENGTH, static_cast<uint32_t>(m.control.size()));

        // Message header: everything quentor does not read, filled in as a
        // tosser would.
        size_t h = at + FRAME_HEADER_SIZE;
        std::fill(sqd.begin() + h, sqd.begin() + h + MESSAGE_HEADER_SIZE, 0);
        put_text(&sqd, h + HEADER_FROM_NAME, HEADER_NAME_SIZE, s.from);
        put_text(&sqd, h + HEADER_TO_NAME, HEADER_NAME_SIZE, s.to);
        put_text(&sqd, h + 76, 72, s.subject);
        put_u16(&sqd, h + HEADER_ORIGIN, s.from_address.zone);
        put_u16(&sqd, h + HEADER_ORIGIN + 2, s.from_address.net);
        put_u16(&sqd, h + HEADER_ORIGIN + 4, s.from_address.node);
        put_u16(&sqd, h + HEADER_ORIGIN + 6, s.from_address.point);
        put_stamp(&sqd, h + 164, s, 0);    // written
        put_stamp(&sqd, h + 168, s, 7);    // arrived
        put_u32(&sqd, h + 214, m.number);  // unique id
        char date[20];
        snprintf(date, sizeof date, "%02d %s %02d  %02d:%02d:00", s.day, MONTHS[MONTH - 1],
                 YEAR % 100, s.hour, s.minute);
        put_text(&sqd, h + 218, 20, date);

        // The slack behind the text.
        size_t slack = at + FRAME_HEADER_SIZE + used;
        std::fill(sqd.begin() + slack, sqd.begin() + end, 0);

        put_u32(&base.sqi, i * INDEX_ENTRY_SIZE + 8, name_hash(s.to));
    }

    std::string name = folder + "/echo";
    try {
        write_base(name, base);
    } catch (const std::exception& e) {
        fprintf(stderr, "make_sample: %s\n", e.what());
        return 1;
    }
    printf("%s.sqi, %s.sqd: %zu messages\n", name.c_str(), name.c_str(), count);
    return 0;
}
