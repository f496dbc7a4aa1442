#pragma once
// Tokens of the script language: the kinds, the current-token record and the
// keyword table. Everything that must agree with TokenKind lives here.

#include <cstdint>
#include <string>
#include <string_view>

// Token codes; the numbering is part of the language's definition.
enum class TokenKind : std::int16_t {
    UNDEFINED = 0,  // a character that begins no token
    BLOCKSIZE = 1,
    END = 2,        // the end of the script
    LBRACE = 3,
    RBRACE = 4,
    SEMICOLON = 5,
    NUMBER = 6,
    WORD = 7,       // a word that is no keyword
    SOURCE = 8,
    MONO = 9,
    STEREO = 10,
    INVERSE = 11,
    FILE = 12,
    ZIMB = 13,
    OF = 14,
    AT = 15,
    THETA = 16,
    TO = 17,
    SECONDS = 18,   // a time unit; value 1, 60 or 3600
    HZ = 19,
    NOISE = 20,
    TONE = 21,
    SEP = 22,
    FROM = 23,
    IN = 24,
    FOR = 25,
    EQUALS = 26,
    CYCLES = 27,
    VOL = 28,         // a segment's level, in percent
    BACKGROUND = 29,  // the background statement
    OFF = 30,         // "background = off"
};

// The current token of a pass. Each scan overwrites it.
struct Token {
    TokenKind kind = TokenKind::UNDEFINED;
    // WORD and keywords: the word exactly as written (kept whole, however
    // long). Empty for every other kind.
    std::string text;
    // NUMBER: the number. SECONDS: the unit in seconds (1, 60 or 3600). Else 0.
    double value = 0.0;
    // Every kind but END: the characters the token was scanned from, as the
    // script writes them (the digits of a number, the "=" of EQUALS), for
    // the hints that name a token whose text is empty.
    std::string written;
};

struct Keyword {
    std::string_view word;
    TokenKind kind;
    double value;
};

// Every word that is a keyword; matched ignoring the case of A to Z only.
inline constexpr Keyword kKeywords[] = {
    {"source", TokenKind::SOURCE, 0},
    {"blocksize", TokenKind::BLOCKSIZE, 0},
    {"blocks", TokenKind::BLOCKSIZE, 0},
    {"block", TokenKind::BLOCKSIZE, 0},
    {"mono", TokenKind::MONO, 0},
    {"stereo", TokenKind::STEREO, 0},
    {"inverse", TokenKind::INVERSE, 0},
    {"file", TokenKind::FILE, 0},
    {"zimb", TokenKind::ZIMB, 0},
    {"to", TokenKind::TO, 0},
    {"of", TokenKind::OF, 0},
    {"at", TokenKind::AT, 0},
    {"theta", TokenKind::THETA, 0},
    {"start", TokenKind::THETA, 0},
    {"noise", TokenKind::NOISE, 0},
    {"tone", TokenKind::TONE, 0},
    {"sep", TokenKind::SEP, 0},
    {"separation", TokenKind::SEP, 0},
    {"seperation", TokenKind::SEP, 0},
    {"from", TokenKind::FROM, 0},
    {"in", TokenKind::IN, 0},
    {"cycles", TokenKind::CYCLES, 0},
    {"cycle", TokenKind::CYCLES, 0},
    {"cycs", TokenKind::CYCLES, 0},
    {"cyc", TokenKind::CYCLES, 0},
    {"for", TokenKind::FOR, 0},
    {"hz", TokenKind::HZ, 0},
    {"cps", TokenKind::HZ, 0},
    {"hertz", TokenKind::HZ, 0},
    {"secs", TokenKind::SECONDS, 1},
    {"seconds", TokenKind::SECONDS, 1},
    {"second", TokenKind::SECONDS, 1},
    {"sec", TokenKind::SECONDS, 1},
    {"mins", TokenKind::SECONDS, 60},
    {"minutes", TokenKind::SECONDS, 60},
    {"minute", TokenKind::SECONDS, 60},
    {"min", TokenKind::SECONDS, 60},
    {"vol", TokenKind::VOL, 0},
    {"volume", TokenKind::VOL, 0},
    {"background", TokenKind::BACKGROUND, 0},
    {"off", TokenKind::OFF, 0},
    {"hours", TokenKind::SECONDS, 3600},
    {"hour", TokenKind::SECONDS, 3600},
    {"hrs", TokenKind::SECONDS, 3600},
    {"hr", TokenKind::SECONDS, 3600},
};

// The name of a kind, as the enumeration spells it (for tests and messages).
inline const char* tokenKindName(TokenKind kind) {
    switch (kind) {
        case TokenKind::UNDEFINED: return "UNDEFINED";
        case TokenKind::BLOCKSIZE: return "BLOCKSIZE";
        case TokenKind::END: return "END";
        case TokenKind::LBRACE: return "LBRACE";
        case TokenKind::RBRACE: return "RBRACE";
        case TokenKind::SEMICOLON: return "SEMICOLON";
        case TokenKind::NUMBER: return "NUMBER";
        case TokenKind::WORD: return "WORD";
        case TokenKind::SOURCE: return "SOURCE";
        case TokenKind::MONO: return "MONO";
        case TokenKind::STEREO: return "STEREO";
        case TokenKind::INVERSE: return "INVERSE";
        case TokenKind::FILE: return "FILE";
        case TokenKind::ZIMB: return "ZIMB";
        case TokenKind::OF: return "OF";
        case TokenKind::AT: return "AT";
        case TokenKind::THETA: return "THETA";
        case TokenKind::TO: return "TO";
        case TokenKind::SECONDS: return "SECONDS";
        case TokenKind::HZ: return "HZ";
        case TokenKind::NOISE: return "NOISE";
        case TokenKind::TONE: return "TONE";
        case TokenKind::SEP: return "SEP";
        case TokenKind::FROM: return "FROM";
        case TokenKind::IN: return "IN";
        case TokenKind::FOR: return "FOR";
        case TokenKind::EQUALS: return "EQUALS";
        case TokenKind::CYCLES: return "CYCLES";
        case TokenKind::VOL: return "VOL";
        case TokenKind::BACKGROUND: return "BACKGROUND";
        case TokenKind::OFF: return "OFF";
    }
    return "?";
}
