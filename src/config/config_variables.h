// The set variables of a fidoconfig: names compared without regard to ASCII
// case, in an open-addressing table, so that a file of many `set` lines is
// read in time linear in its size.
#ifndef QUENTOR_CONFIG_CONFIG_VARIABLES_H
#define QUENTOR_CONFIG_CONFIG_VARIABLES_H

#include <stddef.h>

// A deleted variable keeps its name with a null value.
struct ConfigVariable {
    char* name;
    char* value;
};

// Capacity is zero or a power of two.
struct VariableTable {
    ConfigVariable* slots;
    size_t capacity;
    size_t used;
};

// Sets NAME to the value (a null value deletes it). False when memory ran
// out; the table is then as it was.
bool set_variable(VariableTable* t, const char* name, size_t name_length, const char* value,
                  size_t value_length);

// The value of a set variable, or null when it is not set (or deleted).
const char* find_variable(const VariableTable* t, const char* name, size_t name_length);

void free_variables(VariableTable* t);

#endif
