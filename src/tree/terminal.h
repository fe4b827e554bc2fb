// The width of the terminal that quentor-tree writes to.
#ifndef QUENTOR_TREE_TERMINAL_H
#define QUENTOR_TREE_TERMINAL_H

#include <stddef.h>

// The columns of the terminal on standard output; when standard output is no
// terminal, the number in the COLUMNS environment variable; 0 (no limit) when
// neither gives one.
size_t terminal_columns();

#endif
