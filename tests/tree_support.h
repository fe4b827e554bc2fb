// Test library of the quentor-tree tests: runs of the built quentor-tree
// binary and Squish bases laid out for it.
#ifndef QUENTOR_TESTS_TREE_SUPPORT_H
#define QUENTOR_TESTS_TREE_SUPPORT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "support/squish_writer.h"
#include "support/test_env.h"

// The subject, date and FTS date fields of a message header, which the
// writer fills with junk.
constexpr size_t TREE_SUBJECT = 76;
constexpr size_t TREE_DATE_WRITTEN = 164;
constexpr size_t TREE_FTS_DATE = 218;

std::string tree_binary();

// Runs quentor-tree with `args` in `cwd`. Expects it to end by itself, not
// by a signal.
ProcessResult run_tree(const std::vector<std::string>& args, const std::string& cwd);

// The same under a limit of the process's address space (ulimit -v, in
// KiB).
ProcessResult run_tree_limited(const std::vector<std::string>& args, const std::string& cwd,
                               long address_space_kib);

// Whether the tests run under AddressSanitizer, which needs more address
// space than any limit these tests set.
bool under_address_sanitizer();

// Writes the frame signature (53 44 AE AF) at the start of every frame.
void sign_frames(TestBase* base);

void put_header_bytes(TestBase* base, size_t i, size_t offset, const std::string& bytes);
void set_date(TestBase* base, size_t i, uint16_t date, uint16_t time);

// DOS date and time words of 2024-01-02 03:04.
constexpr uint16_t TREE_DOS_DATE = (44 << 9) | (1 << 5) | 2;
constexpr uint16_t TREE_DOS_TIME = (3 << 11) | (4 << 5);

// A signed base whose messages all carry the subject "Topic" (or the one
// given) and the date 2024-01-02 03:04.
TestBase tree_base(const std::vector<TestMessage>& messages,
                   const std::vector<std::string>& subjects = {});

TestMessage message(uint32_t number, const std::string& from, const std::string& to,
                    uint32_t reply_to, std::vector<uint32_t> replies = {});

bool has_line(const std::string& text, const std::string& line);

// The number N of the summary line "N unlinked replies can be linked by
// quentor -l." (or "1 unlinked reply ..."); 0 when there is none.
uint32_t linkable_count(const std::string& report);

// The linked count of quentor's first area line ("    0001: name: L/T OK").
uint32_t quentor_linked_count(const std::string& out);

#endif
