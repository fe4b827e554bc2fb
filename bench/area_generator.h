// Synthetic Squish echo areas for the benchmarks, written frame by frame so
// that a million messages need no more memory than their identifiers.
//
// An area looks like a busy echo: threads that start with a message, often
// to "All", and grow by replies to recent messages (popular ones collect more
// than nine); 30% of the replies answer messages that are not in the area; a
// few replies arrive before the message they answer; some replies go to
// "All" or "UUCP"; a few messages carry links from an earlier run, and a few
// have all nine reply slots taken already. MSGIDs come in FidoNet form
// ("2:5020/1234.5 1a2b3c4d", some with a domain) and in gated RFC form
// ("<1187448185@host.example> 3a5debd0"). Everything follows from the seed.
#ifndef QUENTOR_BENCH_AREA_GENERATOR_H
#define QUENTOR_BENCH_AREA_GENERATOR_H

#include <stdint.h>

#include <string>

struct GeneratedArea {
    uint32_t messages = 0;
    uint32_t replies = 0;     // messages with a REPLY line
    uint32_t orphans = 0;     // replies whose message is not in the area
    uint32_t early = 0;       // replies standing before the message they answer
    uint32_t prelinked = 0;   // replies already linked in their headers
    uint32_t full = 0;        // messages with all nine slots taken from the start
    uint32_t to_all = 0;      // messages addressed to "All"
    uint64_t data_bytes = 0;  // size of the .sqd
};

// Writes base_name + ".sqi" and ".sqd". False (with a message in *error)
// when a file cannot be written.
bool generate_area(const std::string& base_name, uint32_t messages, uint64_t seed,
                   GeneratedArea* area, std::string* error);

#endif
