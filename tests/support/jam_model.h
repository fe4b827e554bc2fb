// Test library: what any JAM pass must leave, checked on the bytes before
// and after it. The model reads a base the way the rules of the format say
// (which .jdx records are messages, their numbers) and checks what a pass
// wrote: only reply fields of messages and mod_counter; every number written
// names a message; every chain the pass wrote to ends, names each message at
// most once and holds every reply the pass linked to its parent; no reply it
// linked climbs its reply_to numbers back to itself; mod_counter one up
// exactly when a header changed.
#ifndef QUENTOR_TESTS_SUPPORT_JAM_MODEL_H
#define QUENTOR_TESTS_SUPPORT_JAM_MODEL_H

#include <stdint.h>

#include <string>
#include <vector>

struct JamModelMessage {
    uint32_t record;  // .jdx position
    uint32_t number;
    uint32_t header_offset;
};

struct JamModelArea {
    bool readable = false;  // base header present and signed, .jdx size a multiple of 8
    uint32_t base_number = 0;
    std::vector<JamModelMessage> messages;  // .jdx order
};

JamModelArea read_jam_model(const std::vector<uint8_t>& jdx, const std::vector<uint8_t>& jhr);

// "" when the .jhr after a pass that ended with "OK" (or with a write
// failure, `complete` false: then the reply fields may hold their old
// values, 0, or the new ones, and mod_counter its old value) is one a pass
// may leave; else what is wrong.
std::string check_jam_result(const std::vector<uint8_t>& jdx, const std::vector<uint8_t>& before,
                             const std::vector<uint8_t>& after, bool complete);

// The parent of every message (table position, -1 for none) as the reply
// fields after a pass say, for comparisons with another format.
std::vector<int> jam_parents(const JamModelArea& area, const std::vector<uint8_t>& jhr);

#endif
