// Tests of import-log line splitting, and of logs that open but cannot be
// read (the binary runs in selection_e2e_test.cpp cover the rest).
#include "main/import_log.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "main/run.h"
#include "support/fault_plan.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

template <size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

// Cuts lines out of `text` the way the log is used: while the cursor is not
// on the terminating zero.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<char> block(text.begin(), text.end());
    block.push_back('\0');
    std::vector<std::string> lines;
    char* cursor = block.data();
    while (*cursor != '\0') {
        char* line = next_line(&cursor);
        EXPECT_TRUE(line >= block.data() && line < block.data() + block.size())
            << "the line must be cut out of the block in place";
        lines.push_back(line);
    }
    return lines;
}

TEST(ImportLog, NextLineTable) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"empty log", "", {}},
        {"CR LF with an empty line between", "a\r\n\r\nb\r\n", {"a", "b"}},
        {"LF, CR and mixed runs", "a\nb\rc\r\n\n\r\rd\n", {"a", "b", "c", "d"}},
        {"a leading line end gives one empty first line", "\na", {"", "a"}},
        {"a leading run of line ends gives one empty first line", "\r\n\r\n\na\n", {"", "a"}},
        {"last line without a line end", "a\nlast", {"a", "last"}},
        {"spaces and tabs are kept", " FIDO.GENERAL \t\n\tb", {" FIDO.GENERAL \t", "\tb"}},
        {"a line beginning with @ is an ordinary line", "@other\n", {"@other"}},
        {"a zero byte ends the text", bytes("a\nb\0c\nd"), {"a", "b"}},
        {"only line ends", "\r\n\r\n", {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lines_of(c.text), c.lines) << c.name;
    }
}

TEST(ImportLog, NextLineMovesTheCursorPastTheWholeLineEnd) {
    char text[] = "ab\r\n\ncd";
    char* cursor = text;
    char* line = next_line(&cursor);
    EXPECT_EQ(line, text);
    EXPECT_STREQ(line, "ab");
    EXPECT_EQ(cursor, text + 5);
    line = next_line(&cursor);
    EXPECT_EQ(line, text + 5);
    EXPECT_STREQ(line, "cd");
    EXPECT_EQ(cursor, text + 7);
    // At the end of the text the line is empty and the cursor stays.
    line = next_line(&cursor);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(cursor, text + 7);
}

TEST(ImportLog, LogThatOpensButCannotBeReadIsReportedAndKept) {
    const struct {
        const char* name;
        FaultCall call;
        int nth;
        bool shorten;        // a read that brings nothing: the log shrank meanwhile
        const char* reason;  // on standard error
    } cases[] = {
        // The first fstat belongs to the open.
        {"size query fails", FaultCall::FSTAT, 2, false, "Input/output error"},
        {"no memory for the text", FaultCall::ALLOC, 1, false, "Cannot allocate memory"},
        {"read fails", FaultCall::READ, 1, false, "Input/output error"},
        {"read comes up short", FaultCall::READ, 1, true, "it became shorter while it was read"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string log = dir / "import.log";
        write_text_file(log, "FIDO.TEST\r\n");
        static ::Run run;  // ::Run: inside a test body "Run" names the fixture's member
        memset(&run, 0, sizeof run);
        run.options.flags = OPT_RESET | OPT_KILL_LOG;
        const std::string argument = "@" + log;
        std::string printed, errors;
        {
            FaultPlan plan;  // first: it puts the default calls back when it begins
            ConsoleCapture out;
            ErrorCapture err;
            if (c.shorten)
                plan.shorten(c.call, c.nth, 0);
            else
                plan.fail(c.call, c.nth, EIO);
            process_argument(&run, argument.c_str());
            printed = out.text;
            errors = err.text;
        }
        EXPECT_EQ(printed, "Processing file " + log + "...\nERROR: Can't read import log\n")
            << c.name;
        EXPECT_EQ(errors, "quentor: " + log + ": " + c.reason + "\n") << c.name;
        EXPECT_TRUE(file_exists(log)) << c.name << ": a log whose lines were not used is kept";
    }
}

}  // namespace
