/*
 * Stores variables by open addressing with linear probing, each slot owning its copies of name and
 * value. set_variable grows the table before it looks for a slot, and find_slot relies on the free
 * slots this leaves to end its probe. A stored name stays until free_variables, because emptying
 * its slot would cut the probe chains that pass over it.
 */
#include "config/config_variables.h"

#include <stdint.h>

#include "config/config_text.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

// Folds each byte as name_equal does, so that OS and os start at the same slot.
uint64_t hash_name(const char* name, size_t length) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < length; ++i) {
        h ^= fold_ascii(static_cast<unsigned char>(name[i]));
        h *= 1099511628211ull;
    }
    return h;
}

bool name_equal(const char* stored, const char* name, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (stored[i] == '\0' || fold_ascii(static_cast<unsigned char>(stored[i])) !=
                                     fold_ascii(static_cast<unsigned char>(name[i])))
            return false;
    }
    return stored[length] == '\0';
}

// The slot that holds `name`, or the free slot where it belongs.
ConfigVariable* find_slot(const VariableTable* t, const char* name, size_t length) {
    // Needs a nonzero power of two: with 16 slots the mask is 15, and a probe at slot 15 goes on
    // at 0.
    size_t mask = t->capacity - 1;
    size_t i = static_cast<size_t>(hash_name(name, length)) & mask;
    while (t->slots[i].name != nullptr && !name_equal(t->slots[i].name, name, length))
        i = (i + 1) & mask;
    return &t->slots[i];
}

bool grow_table(VariableTable* t) {
    size_t grown = t->capacity ? t->capacity * 2 : 16;
    ConfigVariable* slots =
        static_cast<ConfigVariable*>(mem_alloc_zeroed(grown, sizeof(ConfigVariable)));
    if (slots == nullptr)
        return false;
    VariableTable bigger = {slots, grown, t->used};
    for (size_t i = 0; i < t->capacity; ++i) {
        const ConfigVariable& v = t->slots[i];
        if (v.name != nullptr) {
            size_t length = 0;
            while (v.name[length] != '\0')
                ++length;
            *find_slot(&bigger, v.name, length) = v;
        }
    }
    // The strings now belong to the new array, so only the old slots go.
    mem_free(t->slots);
    *t = bigger;
    return true;
}

}  // namespace

bool set_variable(VariableTable* t, const char* name, size_t name_length, const char* value,
                  size_t value_length) {
    // Keeps the table at most half full: with 16 slots, the ninth name doubles it to 32 first.
    if ((t->used + 1) * 2 > t->capacity && !grow_table(t))
        return false;
    ConfigVariable* slot = find_slot(t, name, name_length);
    char* copy = nullptr;
    // Copied before the slot changes, so that running out of memory leaves the old value.
    if (value != nullptr) {
        copy = copy_bytes(value, value_length);
        if (copy == nullptr)
            return false;
    }
    if (slot->name == nullptr) {
        slot->name = copy_bytes(name, name_length);
        if (slot->name == nullptr) {
            mem_free(copy);
            return false;
        }
        ++t->used;
    }
    mem_free(slot->value);
    slot->value = copy;
    return true;
}

const char* find_variable(const VariableTable* t, const char* name, size_t name_length) {
    if (t->capacity == 0)
        return nullptr;
    // A free slot is zeroed, so an unset name gives null just as a deleted one does.
    return find_slot(t, name, name_length)->value;
}

void free_variables(VariableTable* t) {
    for (size_t i = 0; i < t->capacity; ++i) {
        mem_free(t->slots[i].name);
        mem_free(t->slots[i].value);
    }
    mem_free(t->slots);
    *t = VariableTable();
}
