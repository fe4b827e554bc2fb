// Code page tables and UTF-8 handling for quentor-tree (see charset.h).
#include "tree/charset.h"

#include <errno.h>
#include <iconv.h>
#include <string.h>

#include "platform/platform.h"
#include "platform/text.h"

namespace {

// The names iconv knows the code pages by.
const char* iconv_name(Charset charset) {
    switch (charset) {
        case CHARSET_CP437:
            return "CP437";
        case CHARSET_CP850:
            return "CP850";
        case CHARSET_CP852:
            return "CP852";
        case CHARSET_CP865:
            return "CP865";
        case CHARSET_CP866:
            return "CP866";
        case CHARSET_CP1125:
            return "CP1125";
        case CHARSET_LATIN1:
            return "ISO-8859-1";
        default:
            return nullptr;
    }
}

// One converter into UTF-8 per code page, opened when first needed and kept
// for the run. A code page that iconv cannot convert is said once on
// standard error; its bytes 0x80 to 0xFF are then shown as "?".
struct Converter {
    bool tried;
    iconv_t cd;
};
Converter g_converters[CHARSET_COUNT_];

const iconv_t NO_CONVERTER = reinterpret_cast<iconv_t>(-1);

iconv_t converter_for(Charset charset) {
    Converter& c = g_converters[charset];
    if (!c.tried) {
        c.tried = true;
        const char* name = iconv_name(charset);
        c.cd = name != nullptr ? iconv_open("UTF-8", name) : NO_CONVERTER;
        if (c.cd == NO_CONVERTER)
            console_error_text((std::string("quentor-tree: the system's iconv cannot convert ") +
                                charset_name(charset) + "; its letters are shown as \"?\"\n")
                                   .c_str());
    }
    return c.cd;
}

struct CharsetName {
    const char* name;
    Charset charset;
};

// Names as they stand in CHRS lines. "+7_FIDO" is the Russian FidoNet name of
// CP866. IBMPC and ASCII are absent on purpose: they leave bytes 0x80 to 0xFF
// open.
const CharsetName CHARSET_NAMES[] = {
    {"CP437", CHARSET_CP437},   {"CP850", CHARSET_CP850},    {"CP852", CHARSET_CP852},
    {"CP865", CHARSET_CP865},   {"CP866", CHARSET_CP866},    {"+7_FIDO", CHARSET_CP866},
    {"CP1125", CHARSET_CP1125}, {"LATIN-1", CHARSET_LATIN1}, {"ISO-8859-1", CHARSET_LATIN1},
    {"UTF-8", CHARSET_UTF8},    {"UTF8", CHARSET_UTF8},
};

struct Range {
    uint32_t first, last;
};

// Characters that must not reach the terminal as they are: the C0 and C1
// controls and DEL, and the invisible format characters that reorder or
// hide the text around them (bidirectional embeddings, overrides, isolates
// and marks; zero-width spaces and joiners; line and paragraph separators;
// the byte order mark; interlinear annotation marks).
const Range HIDDEN[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x061C, 0x061C}, {0x180E, 0x180E}, {0x200B, 0x200F},
    {0x2028, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
};

bool in_ranges(uint32_t cp, const Range* ranges, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (cp >= ranges[i].first && cp <= ranges[i].last)
            return true;
    return false;
}

// Decodes one UTF-8 sequence at `p` (with `left` bytes available). Returns the
// bytes it takes, 0 when the sequence is not valid UTF-8.
size_t utf8_sequence(const uint8_t* p, size_t left, uint32_t* cp) {
    uint8_t b = p[0];
    size_t need;
    uint32_t value, min;
    if (b < 0x80) {
        *cp = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        need = 1, value = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2, value = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3, value = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (left < need + 1)
        return 0;
    for (size_t k = 1; k <= need; ++k) {
        if ((p[k] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (p[k] & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *cp = value;
    return need + 1;
}

const Range WIDE[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

const Range ZERO_WIDTH[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE20, 0xFE2F},
};

size_t code_point_width(uint32_t cp) {
    // Latin, Greek and Cyrillic letters, and the box drawing of the code
    // pages, without a look at the tables.
    if (cp < 0x0300 || (cp >= 0x0370 && cp < 0x0483) || (cp >= 0x2500 && cp < 0x2600))
        return 1;
    if (in_ranges(cp, ZERO_WIDTH, sizeof ZERO_WIDTH / sizeof ZERO_WIDTH[0]))
        return 0;
    if (in_ranges(cp, WIDE, sizeof WIDE / sizeof WIDE[0]))
        return 2;
    return 1;
}

// Our own output is valid UTF-8; a stray byte still counts one column.
size_t next_code_point(const std::string& s, size_t at, uint32_t* cp) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
    size_t n = utf8_sequence(p, s.size() - at, cp);
    if (n == 0) {
        *cp = '?';
        return 1;
    }
    return n;
}

}  // namespace

Charset charset_by_name(const char* name, size_t length) {
    for (const CharsetName& entry : CHARSET_NAMES) {
        size_t n = strlen(entry.name);
        if (n != length)
            continue;
        size_t k = 0;
        while (k < n && fold_ascii(static_cast<unsigned char>(name[k])) ==
                            fold_ascii(static_cast<unsigned char>(entry.name[k])))
            ++k;
        if (k == n)
            return entry.charset;
    }
    return CHARSET_UNSET;
}

const char* charset_name(Charset charset) {
    switch (charset) {
        case CHARSET_CP437:
            return "CP437";
        case CHARSET_CP850:
            return "CP850";
        case CHARSET_CP852:
            return "CP852";
        case CHARSET_CP865:
            return "CP865";
        case CHARSET_CP866:
            return "CP866";
        case CHARSET_CP1125:
            return "CP1125";
        case CHARSET_LATIN1:
            return "LATIN-1";
        case CHARSET_UTF8:
            return "UTF-8";
        default:
            return "?";
    }
}

Charset charset_of_control(const char* control, size_t length) {
    static const char* const KEYWORDS[] = {
        "\x01"
        "CHRS:",
        "\x01"
        "CHARSET:"};
    size_t end = 0;
    while (end < length && control[end] != '\0')
        ++end;
    for (size_t at = 0; at < end; ++at) {
        if (control[at] != '\x01')
            continue;
        for (const char* keyword : KEYWORDS) {
            size_t n = strlen(keyword);
            if (end - at < n || memcmp(control + at, keyword, n) != 0)
                continue;
            size_t v = at + n;
            while (v < end && is_space_byte(static_cast<unsigned char>(control[v])))
                ++v;
            size_t w = v;
            while (w < end && control[w] != '\x01' &&
                   !is_space_byte(static_cast<unsigned char>(control[w])))
                ++w;
            return charset_by_name(control + v, w - v);
        }
    }
    return CHARSET_UNSET;
}

bool is_hidden_character(uint32_t cp) {
    return in_ranges(cp, HIDDEN, sizeof HIDDEN / sizeof HIDDEN[0]);
}

void decode_to_utf8(const uint8_t* bytes, size_t length, Charset charset, std::string* out) {
    if (charset == CHARSET_UTF8) {
        append_shown_utf8(bytes, length, out);
        return;
    }
    iconv_t cd = converter_for(charset);
    if (cd == NO_CONVERTER) {
        for (size_t i = 0; i < length; ++i)
            out->push_back(bytes[i] < 0x80 && !is_hidden_character(bytes[i])
                               ? static_cast<char>(bytes[i])
                               : '?');
        return;
    }
    // Converted in pieces through a small buffer; a byte that the code page
    // leaves without a character becomes "?".
    char* in = reinterpret_cast<char*>(const_cast<uint8_t*>(bytes));
    size_t in_left = length;
    char piece[256];
    while (in_left > 0) {
        char* o = piece;
        size_t room = sizeof piece;
        size_t r = iconv(cd, &in, &in_left, &o, &room);
        append_shown_utf8(reinterpret_cast<const uint8_t*>(piece), static_cast<size_t>(o - piece),
                          out);
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            out->push_back('?');
            ++in;
            --in_left;
        }
    }
}

void append_shown_utf8(const uint8_t* bytes, size_t length, std::string* out) {
    size_t i = 0;
    while (i < length) {
        uint32_t cp;
        size_t used = utf8_sequence(bytes + i, length - i, &cp);
        if (used == 0 || is_hidden_character(cp)) {
            out->push_back('?');
            i += used == 0 ? 1 : used;
            continue;
        }
        out->append(reinterpret_cast<const char*>(bytes + i), used);
        i += used;
    }
}

std::string printable_argument(const std::string& text) {
    static const char HEX[] = "0123456789abcdef";
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp;
        size_t used = utf8_sequence(bytes + i, text.size() - i, &cp);
        if (used == 0 || (used == 1 && is_hidden_character(cp))) {
            out += "\\x";
            out += HEX[bytes[i] >> 4];
            out += HEX[bytes[i] & 15];
            ++i;
        } else if (is_hidden_character(cp)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += HEX[(cp >> shift) & 15];
            i += used;
        } else {
            out.append(text, i, used);
            i += used;
        }
    }
    return out;
}

size_t display_width(const std::string& utf8) {
    size_t width = 0;
    for (size_t at = 0; at < utf8.size();) {
        uint32_t cp;
        at += next_code_point(utf8, at, &cp);
        width += code_point_width(cp);
    }
    return width;
}

std::string fit_columns(const std::string& utf8, size_t width) {
    size_t full = display_width(utf8);
    std::string out;
    if (full <= width) {
        out = utf8;
        out.append(width - full, ' ');
        return out;
    }
    if (width == 0)
        return out;
    // Keep what fits in width - 1 columns, then the ellipsis.
    size_t used = 0;
    for (size_t at = 0; at < utf8.size();) {
        uint32_t cp;
        size_t n = next_code_point(utf8, at, &cp);
        size_t w = code_point_width(cp);
        if (used + w > width - 1)
            break;
        out.append(utf8, at, n);
        used += w;
        at += n;
    }
    out += "\xE2\x80\xA6";
    out.append(width - 1 - used, ' ');
    return out;
}
