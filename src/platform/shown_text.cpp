/*
 * Both text functions run one loop that asks controlAt at each position how many bytes to escape.
 * shownWidth steps through the text by the same test, so its count matches what shownLines puts
 * out.
 */
#include "platform/shown_text.h"

namespace {

// Bytes at `at` that are one control character (one byte, or the two of a
// UTF-8 C1 control), or 0 when the byte there is shown as it is.
std::size_t controlAt(std::string_view text, std::size_t at, bool keepLineEnds) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '\t') return 0;
    if (keepLineEnds) {
        if (c == '\n') return 0;
        if (c == '\r' && (at + 1 == text.size() || text[at + 1] == '\n')) return 0;
    }
    if (c < 0x20 || c == 0x7F) return 1;
    // A 0xC2 that ends the text, or stands before a byte from 0xA0 up, begins no C1 control and is
    // passed through.
    if (c == 0xC2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

std::string shown(std::string_view text, bool keepLineEnds) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t control = controlAt(text, i, keepLineEnds);
        if (control == 0) {
            out += text[i++];
            continue;
        }
        // Each byte of a control gets its own escape, so C2 9B comes out as the eight characters
        // \xc2\x9b.
        for (std::size_t k = 0; k < control; ++k, ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

std::string shownName(std::string_view text) { return shown(text, false); }

std::string shownLines(std::string_view text) { return shown(text, true); }

int shownWidth(std::string_view text, std::size_t bytes) {
    int width = 0;
    // A `bytes` that falls between the two bytes of a C1 control still counts all eight columns of
    // it.
    for (std::size_t i = 0; i < bytes && i < text.size();) {
        const std::size_t control = controlAt(text, i, true);
        width += control == 0 ? 1 : static_cast<int>(4 * control);
        i += control == 0 ? 1 : control;
    }
    return width;
}
