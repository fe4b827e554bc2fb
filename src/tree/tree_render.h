// The report of quentor-tree: a title, one line per message in thread order
// with its number (indented under the message it answers), from, to, subject
// and date, the marks of each message on lines of their own, and a summary.
// Columns are fitted to the given width.
#ifndef QUENTOR_TREE_TREE_RENDER_H
#define QUENTOR_TREE_TREE_RENDER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tree/charset.h"
#include "tree/thread_tree.h"
#include "tree/tree_base.h"

struct RenderOptions {
    size_t columns = 0;                       // 0: no limit
    Charset default_charset = CHARSET_UNSET;  // CHARSET_UNSET: area_default_charset
    uint32_t thread_of = NO_PARENT;           // a message index: show only its thread
};

// The charset for messages that do not name a code page of their own: the
// one named most often by the area's CHRS lines (CP437 when none names one).
Charset area_default_charset(const TreeArea& area);

// The start of the thread that holds message `index`.
uint32_t thread_start(const ThreadTree& tree, uint32_t index);

// Receives the report piece by piece.
typedef void (*ReportWriter)(void* context, const char* text, size_t length);

// Writes the whole report as UTF-8 text, every line ended by "\n", through
// `write`, in pieces of whole lines.
void write_tree_report(const TreeArea& area, const ThreadTree& tree, const RenderOptions& options,
                       ReportWriter write, void* context);

#endif
