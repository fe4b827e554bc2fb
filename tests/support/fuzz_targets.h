// Test library: the bodies of the fuzz targets, shared by the libFuzzer
// programs in fuzz/ and by the gtest that replays fuzz/corpus and
// fuzz/regressions (tests/fuzz_regression_test.cpp). They hold no libFuzzer
// code, so both can call them.
//
// Each target feeds one input to a part of the program and checks what came
// out. The parsers are compared with small reference models written straight
// from the file formats they read; the area pass runs on an in-memory Squish
// base through the platform call table and is checked against the rules of
// what quentor may write. A target returns the empty string when every check
// held, and otherwise a description of the first one that failed; memory
// faults are left to the sanitizers.
//
// Input layouts:
//   area_config  the configuration text (up to its first zero byte), with a
//                fixed environment (HOME, FIDO, EMPTY)
//   config_files bytes 0-1: four nibbles that pick the lines where the text
//                is cut into a main file, a file it includes and a file that
//                one includes; byte 2: the allocation that fails in a second
//                reading (0 none); then the text (up to its first zero byte)
//   wildcard     byte 0: fold flag (bit 0); then pattern, a zero byte, text
//   reply_id     the control text (up to its first zero byte)
//   import_log   the import log text (up to its first zero byte)
//   area_pass    byte 0: option bits (1 -r, 2 -l, 4 -a); byte 1: fault kind
//                (bits 0-1: none, EINTR, short transfer, hard failure) and
//                call (bits 2-4: open, pread, pwrite, fstat, fdatasync, lock,
//                alloc, map); byte 2: which call of that kind (1-256); bytes 3-4:
//                index size, little-endian; then the index bytes; the rest is
//                the data file
//   jam_area_pass  as area_pass, with the .jdx as the index and the .jhr as
//                the data file
//   msg_area_pass  byte 0: option bits as for area_pass; byte 1: bits 1-3
//                pick the call that fails (none, open, pread, pwrite, fstat,
//                the flush, the directory listing, alloc); byte 2: which call
//                of that kind (1-256); then files, each a name byte (one of
//                18 names: message names in both letter cases, a number
//                given twice, names that are no messages), a 2-byte length
//                (little-endian) and its bytes
#ifndef QUENTOR_TESTS_SUPPORT_FUZZ_TARGETS_H
#define QUENTOR_TESTS_SUPPORT_FUZZ_TARGETS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "msgbase/pass_options.h"

// The pass flags an input's first byte asks for: bit 0 -r, bit 1 -l, bit 2 -a.
PassFlags fuzz_pass_flags(uint8_t bits);

std::string fuzz_area_config(const uint8_t* data, size_t size);
std::string fuzz_wildcard(const uint8_t* data, size_t size);
std::string fuzz_reply_id(const uint8_t* data, size_t size);
std::string fuzz_import_log(const uint8_t* data, size_t size);
std::string fuzz_area_pass(const uint8_t* data, size_t size);
std::string fuzz_config_files(const uint8_t* data, size_t size);
std::string fuzz_jam_area_pass(const uint8_t* data, size_t size);
std::string fuzz_msg_area_pass(const uint8_t* data, size_t size);

// The targets by name, for the replay test and the seed writer.
struct FuzzTarget {
    const char* name;  // also the folder under fuzz/corpus and fuzz/regressions
    std::string (*run)(const uint8_t* data, size_t size);
};
extern const FuzzTarget FUZZ_TARGETS[];
extern const size_t FUZZ_TARGET_COUNT;

// Builds an area_pass input from its parts.
std::vector<uint8_t> area_pass_input(uint8_t option_bits, uint8_t fault, uint8_t nth,
                                     const std::vector<uint8_t>& sqi,
                                     const std::vector<uint8_t>& sqd);

#endif
