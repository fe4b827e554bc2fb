/*
 * Tells message files by their names and the high-water message by its header, opening no file.
 */
#include "msg/msg_records.h"

#include <string.h>

#include "platform/text.h"

uint32_t msg_number_of_name(const char* name) {
    if (name[0] < '1' || name[0] > '9')
        return 0;
    uint32_t number = 0;
    size_t digits = 0;
    while (name[digits] >= '0' && name[digits] <= '9') {
        // Stopping at a sixth digit keeps number below 100000, far from overflow.
        if (++digits > 5)
            return 0;
        number = number * 10 + static_cast<uint32_t>(name[digits - 1] - '0');
    }
    if (number > MSG_NUMBER_MAX || !text_equal_nocase(name + digits, ".msg"))
        return 0;
    return number;
}

bool msg_is_high_water(const uint8_t* header) {
    // sizeof counts the terminating zero, so a longer name does not match.
    return memcmp(header + MSG_FROM_NAME, MSG_HIGH_WATER_AUTHOR, sizeof MSG_HIGH_WATER_AUTHOR) == 0;
}
