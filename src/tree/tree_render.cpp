// Layout of the quentor-tree report (see tree_render.h).
#include "tree/tree_render.h"

#include <string.h>

#include <algorithm>

namespace {

const char BRANCH[] = "\xE2\x94\x9C\xE2\x94\x80";       // "├─"
const char LAST_BRANCH[] = "\xE2\x94\x94\xE2\x94\x80";  // "└─"
const char STEM[] = "\xE2\x94\x82 ";                    // "│ "
const char GAP[] = "  ";
const char ELLIPSIS[] = "\xE2\x80\xA6";
const char PROBLEM_SIGN[] = "! ";
const char NOTE_SIGN[] = "\xC2\xB7 ";  // "· "
const size_t COLUMN_GAP = 2;
const size_t MAX_LEVELS = 32;

struct Row {
    uint32_t message;
    uint32_t depth;     // levels of the drawing in front of the number; 0 for a thread start
    bool last;          // the last answer of its parent
    bool has_children;  // answers are shown below it
};

// Thread order (of all threads, or of the one that `only_root` starts): each
// thread start, then its replies depth first. A message that is already shown
// (the start of a loop) is not shown again. Rows keep their shape only, so
// that a thread thousands of levels deep costs no more than its lines.
std::vector<Row> thread_rows(const ThreadTree& tree, uint32_t only_root) {
    std::vector<Row> rows;
    std::vector<bool> shown(tree.parent.size(), false);
    struct Pending {
        uint32_t message;
        uint32_t depth;
        bool last;
    };
    std::vector<uint32_t> children;
    for (uint32_t root : tree.roots) {
        if (shown[root] || (only_root != NO_PARENT && root != only_root))
            continue;
        std::vector<Pending> stack{{root, 0, true}};
        while (!stack.empty()) {
            Pending at = stack.back();
            stack.pop_back();
            shown[at.message] = true;
            children.clear();
            for (uint32_t c : tree.children[at.message])
                if (!shown[c])
                    children.push_back(c);
            rows.push_back(Row{at.message, at.depth, at.last, !children.empty()});
            for (size_t k = children.size(); k-- > 0;)
                stack.push_back(Pending{children[k], at.depth + 1, k + 1 == children.size()});
        }
    }
    return rows;
}

// Each level of a drawing takes two columns. A row with more levels than the
// tree column holds is shown from a later level on, behind "… ". That level
// moves in steps of half the room, so that neighbouring rows of a deep
// thread share it and their lines still meet.
struct DepthWindow {
    size_t room;  // levels shown behind the ellipsis
    size_t step;
};

// `number_width` is the widest number of the report: behind the ellipsis
// every row fits.
DepthWindow depth_window(size_t tree_width, size_t number_width) {
    size_t free = tree_width > number_width ? tree_width - number_width : 0;
    size_t room = free >= 4 ? (free - 2) / 2 : 1;
    return DepthWindow{room, room >= 2 ? room / 2 : 1};
}

// The first level shown of a row with `depth` levels in front of a number
// of `number_width` digits, in a tree column `tree_width` wide: 0 when the
// whole drawing fits in front of its own number.
size_t first_level(size_t depth, size_t number_width, size_t tree_width, const DepthWindow& w) {
    if (2 * depth + number_width <= tree_width || depth <= w.room)
        return 0;
    return (depth - w.room + w.step - 1) / w.step * w.step;
}

// Draws the levels of the rows in thread order. more[j] tells whether the
// message at depth j on the current path has a later sibling, that is
// whether its line goes on down.
struct Drawing {
    std::vector<bool> more;

    void enter(const Row& row) {
        more.resize(size_t{row.depth} + 1);
        more[row.depth] = !row.last;
    }

    // Levels `first` to the row's depth in front of its number, or with
    // `marks` one level more, in front of its mark lines.
    std::string levels(const Row& row, size_t first, bool marks) const {
        std::string out;
        if (first > 0)
            out = std::string(ELLIPSIS) + " ";
        const size_t d = row.depth;
        for (size_t u = first; u < d + (marks ? 1 : 0); ++u) {
            if (u + 1 < d)
                out += more[u + 1] ? STEM : GAP;
            else if (u + 1 == d)
                out += marks ? (row.last ? GAP : STEM) : (row.last ? LAST_BRANCH : BRANCH);
            else
                out += row.has_children ? STEM : GAP;
        }
        return out;
    }
};

std::string counted(uint32_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// One line of the report: trailing blanks dropped, cut to `columns` (0: no
// limit) with "…" at its end, and "\n" after it.
void end_line(std::string* line, size_t columns) {
    auto rtrim = [line] {
        while (!line->empty() && line->back() == ' ')
            line->pop_back();
    };
    rtrim();
    if (columns != 0 && display_width(*line) > columns) {
        *line = fit_columns(*line, columns);
        rtrim();
    }
    *line += '\n';
}

struct Widths {
    size_t tree, from, to, subject, date;
};

// Shrinks the four flexible columns, widest share first, until the line
// fits. No column goes below its minimum; a line may stay too long when even
// the minimums do not fit.
void fit_widths(Widths* w, const Widths& minimum, size_t columns) {
    size_t* cols[] = {&w->tree, &w->from, &w->to, &w->subject};
    const size_t mins[] = {minimum.tree, minimum.from, minimum.to, minimum.subject};
    const size_t weight[] = {3, 2, 2, 3};  // the drawing and the subject first
    auto total = [&] { return w->tree + w->from + w->to + w->subject + w->date + 4 * COLUMN_GAP; };
    while (total() > columns) {
        int widest = -1;
        for (int k = 0; k < 4; ++k) {
            if (*cols[k] <= mins[k])
                continue;
            if (widest < 0 || *cols[k] * weight[widest] > *cols[widest] * weight[k])
                widest = k;
        }
        if (widest < 0)
            return;
        --*cols[widest];
    }
}

}  // namespace

uint32_t thread_start(const ThreadTree& tree, uint32_t index) {
    // Climb the reply-to links to a thread start; on a loop, to the message
    // that starts the loop's thread. Every climb ends within count steps.
    for (size_t steps = 0; steps <= tree.parent.size(); ++steps) {
        if (std::binary_search(tree.roots.begin(), tree.roots.end(), index))
            return index;
        index = tree.parent[index];
    }
    return index;
}

Charset area_default_charset(const TreeArea& area) {
    uint32_t seen[CHARSET_COUNT_] = {};
    for (const TreeMessage& m : area.messages)
        ++seen[m.charset];
    Charset best = CHARSET_CP437;
    for (int c = CHARSET_UNSET + 1; c < CHARSET_COUNT_; ++c)
        if (seen[c] > seen[best])
            best = static_cast<Charset>(c);
    return best;
}

void write_tree_report(const TreeArea& area, const ThreadTree& tree, const RenderOptions& options,
                       ReportWriter write, void* context) {
    const Charset fallback = options.default_charset != CHARSET_UNSET ? options.default_charset
                                                                      : area_default_charset(area);
    // The report goes out in pieces of about 64 KiB.
    std::string out;
    auto flush = [&](size_t above) {
        if (out.size() > above) {
            write(context, out.data(), out.size());
            out.clear();
        }
    };
    // Every line, the title and the summary too, fits the width; the table's
    // columns shrink first, so that only widths below their minimums cut it.
    auto put_line = [&](std::string text) {
        end_line(&text, options.columns);
        out += text;
    };
    std::string title = printable_argument(area.name) + ": " +
                        counted(static_cast<uint32_t>(area.messages.size()), "message", "messages");
    if (!area.messages.empty())
        title += std::string(", shown in ") + charset_name(fallback) +
                 " where no CHRS line names a code page";
    put_line(title);

    std::vector<Row> rows = thread_rows(
        tree, options.thread_of == NO_PARENT ? NO_PARENT : thread_start(tree, options.thread_of));
    // A row's cells are decoded once to measure the columns and once more
    // to write the row, so that no more than one row's texts are held.
    struct Cells {
        std::string number, from, to, subject;
    };
    auto cells_of = [&](const TreeMessage& m, Cells* c) {
        const Charset cs = m.charset != CHARSET_UNSET ? m.charset : fallback;
        c->number = std::to_string(m.number);
        c->from.clear();
        c->to.clear();
        c->subject.clear();
        decode_to_utf8(reinterpret_cast<const uint8_t*>(m.from), strlen(m.from), cs, &c->from);
        decode_to_utf8(reinterpret_cast<const uint8_t*>(m.to), strlen(m.to), cs, &c->to);
        decode_to_utf8(reinterpret_cast<const uint8_t*>(m.subject), strlen(m.subject), cs,
                       &c->subject);
    };
    Cells c;
    Widths natural = {3, 4, 2, 7, 4};  // the column titles
    Widths minimum = {3, 8, 8, 10, 0};
    size_t number_width = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        const TreeMessage& m = area.messages[rows[r].message];
        cells_of(m, &c);
        natural.tree = std::max(natural.tree, 2 * size_t{rows[r].depth} + c.number.size());
        natural.from = std::max(natural.from, display_width(c.from));
        natural.to = std::max(natural.to, display_width(c.to));
        natural.subject = std::max(natural.subject, display_width(c.subject));
        natural.date = std::max(natural.date, strlen(m.date));
        number_width = std::max(number_width, c.number.size());
    }
    // Even without a width limit the drawing takes at most MAX_LEVELS levels:
    // every line is padded to the tree column, so a thread thousands deep
    // would make every line of the report that wide.
    natural.tree = std::min(natural.tree, 2 * MAX_LEVELS + number_width);
    minimum.tree = std::max(minimum.tree, number_width + 4);
    minimum.tree = std::min(minimum.tree, natural.tree);
    minimum.from = std::min(minimum.from, natural.from);
    minimum.to = std::min(minimum.to, natural.to);
    minimum.subject = std::min(minimum.subject, natural.subject);
    Widths w = natural;
    if (options.columns != 0)
        fit_widths(&w, minimum, options.columns);

    const DepthWindow window = depth_window(w.tree, number_width);
    Drawing drawing;
    const std::string gap(COLUMN_GAP, ' ');
    auto line = [&](const std::string& tree_cell, const std::string& from, const std::string& to,
                    const std::string& subject, const std::string& date) {
        put_line(fit_columns(tree_cell, w.tree) + gap + fit_columns(from, w.from) + gap +
                 fit_columns(to, w.to) + gap + fit_columns(subject, w.subject) + gap + date);
    };
    if (!rows.empty()) {
        out += "\n";
        line("Msg", "From", "To", "Subject", "Date");
    }
    for (size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        cells_of(area.messages[row.message], &c);
        drawing.enter(row);
        const size_t first = first_level(row.depth, c.number.size(), w.tree, window);
        line(drawing.levels(row, first, false) + c.number, c.from, c.to, c.subject,
             area.messages[row.message].date);
        for (const TreeMark& mark : tree.marks[row.message])
            put_line(drawing.levels(row, first, true) + (mark.problem ? PROBLEM_SIGN : NOTE_SIGN) +
                     mark.text);
        flush(64 * 1024);
    }

    out += "\n";
    put_line(counted(static_cast<uint32_t>(area.messages.size()), "message", "messages") + " in " +
             counted(static_cast<uint32_t>(tree.roots.size()), "thread", "threads") + ", " +
             std::to_string(tree.linked) + " linked as replies.");
    if (tree.linkable != 0)
        put_line(counted(tree.linkable, "unlinked reply", "unlinked replies") +
                 " can be linked by quentor -l.");
    if (tree.slots_full != 0)
        put_line(counted(tree.slots_full, "unlinked reply answers", "unlinked replies answer") +
                 " messages whose nine reply slots are all taken.");
    if (tree.original_missing != 0)
        put_line(tree.original_missing == 1
                     ? std::string("1 reply answers a message that is not in the area.")
                     : std::to_string(tree.original_missing) +
                           " replies answer messages that are not in the area.");
    if (tree.circles != 0)
        put_line(tree.circles == 1
                     ? std::string("1 unlinked reply answers a message that answers it, directly "
                                   "or through other replies: quentor -l leaves it unlinked, as a "
                                   "link would close a loop.")
                     : std::to_string(tree.circles) +
                           " unlinked replies answer messages that answer them, directly or "
                           "through other replies: quentor -l leaves them unlinked, as a link "
                           "would close a loop.");
    if (tree.answer_zero != 0)
        put_line(counted(tree.answer_zero, "unlinked reply answers", "unlinked replies answer") +
                 " message 0, which no reply link can name.");
    if (tree.loops != 0)
        put_line(counted(tree.loops, "loop", "loops") + " of reply links.");
    if (area.stale_records != 0)
        put_line(counted(area.stale_records, "index record names", "index records name") +
                 (area.format == TREE_JAM ? " no message header and " : " no message frame and ") +
                 (area.stale_records == 1 ? "is" : "are") + " left out.");
    if (tree.problems() == 0) {
        put_line("Links are consistent.");
    } else {
        put_line(
            "Links are not consistent: " + std::to_string(tree.not_mutual) + " not mutual, " +
            std::to_string(tree.not_in_area) + " to messages not in the area" +
            (area.format == TREE_JAM ? ", " + counted(tree.chain_loops, "reply chain that loops",
                                                      "reply chains that loop")
                                     : std::string()) +
            (tree.listed_twice != 0
                 ? ", " + counted(tree.listed_twice, "reply listed twice", "replies listed twice")
                 : std::string()) +
            ".");
    }
    flush(0);
}
