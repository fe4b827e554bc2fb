// Synthetic JAM areas for the benchmarks: the same area as a generated
// Squish area (area_generator.h), written as JAM, so that the two formats can
// be timed on the same messages.
//
// Every message of the Squish area becomes one JAM message in the same
// order, numbered from 1: its origin an OADDRESS subfield, its names
// SENDERNAME and RECEIVERNAME subfields, its subject a SUBJECT subfield, and
// its control lines subfields as JAM writers store them ("MSGID: " and
// "REPLY: " lines MSGID and REPLYID subfields, "PID: " a PID subfield, every
// other line an FTSKLUDGE). Links already in the Squish headers become JAM
// links: reply_to as ReplyTo, the filled reply slots of a parent as its chain
// (Reply1st, then ReplyNext from slot to slot). The .jdt holds the texts.
// The files are written as they are read, so a million messages need little
// more memory than their reply fields.
#ifndef QUENTOR_BENCH_JAM_GENERATOR_H
#define QUENTOR_BENCH_JAM_GENERATOR_H

#include <stdint.h>

#include <string>

#include "area_generator.h"

// Reads squish_base + ".sqi"/".sqd" and writes jam_base + ".jhr", ".jdx",
// ".jdt" and ".jlr". False (with a message in *error) when a file cannot be
// read or written, or the Squish area is not one the generator wrote.
bool convert_to_jam(const std::string& squish_base, const std::string& jam_base,
                    uint64_t* header_bytes, std::string* error);

// The area generate_area writes for these arguments, as a JAM area at
// base_name (the Squish copy is written beside it and removed). `area` gets
// the generator's counts, its data_bytes the size of the .jhr.
bool generate_jam_area(const std::string& base_name, uint32_t messages, uint64_t seed,
                       GeneratedArea* area, std::string* error);

#endif
