// Terminal width for quentor-tree (see terminal.h).
#include "tree/terminal.h"

#include <stdlib.h>

#include "platform/platform.h"

size_t terminal_columns() {
    if (size_t columns = console_columns())
        return columns;
    const char* columns = env_value("COLUMNS");
    if (columns != nullptr) {
        char* end = nullptr;
        long value = strtol(columns, &end, 10);
        // When strtol reads no digit, end stays at columns; "80x" stops at the x and is refused
        // too. The largest width taken is 99999.
        if (end != columns && *end == '\0' && value > 0 && value < 100000)
            return static_cast<size_t>(value);
    }
    return 0;
}
