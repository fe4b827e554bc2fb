// Little-endian loads and stores of 16- and 32-bit numbers, for the binary
// records of the message base formats. Every integer quentor reads from or
// writes to a base goes through these four, or, for a store into a mapped
// window, through store_u32_single (map_window.h).
#ifndef QUENTOR_PLATFORM_BYTE_ORDER_H
#define QUENTOR_PLATFORM_BYTE_ORDER_H

#include <stdint.h>

inline uint16_t load_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void store_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

#endif
