// A FidoNet address: zone, net, node and point, four unsigned 16-bit numbers.
// On disk (in a Squish header, for one) it is 8 bytes, little-endian, in that
// order. Addresses are compared field by field, for equality only.
#ifndef QUENTOR_LINK_NET_ADDRESS_H
#define QUENTOR_LINK_NET_ADDRESS_H

#include <stdint.h>

#include "platform/byte_order.h"

struct NetAddress {
    uint16_t zone;
    uint16_t net;
    uint16_t node;
    uint16_t point;
};

inline bool addresses_equal(const NetAddress& a, const NetAddress& b) {
    return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

inline NetAddress load_address(const uint8_t* p) {
    return NetAddress{load_u16(p), load_u16(p + 2), load_u16(p + 4), load_u16(p + 6)};
}

#endif
