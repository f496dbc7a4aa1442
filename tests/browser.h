#pragma once
// A real headless Chromium for the end-to-end tests of what a browser shows:
// started with a fresh profile, driven over the DevTools protocol on a pair
// of pipes (--remote-debugging-pipe), closed and waited for by its
// destructor. Protocol failures and time-outs throw std::runtime_error
// (a failed test, with what the browser said).

#include <sys/types.h>

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process.h"

// A parsed JSON value: what the protocol sends.
struct JsonValue {
    enum class Kind { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };
    Kind kind = Kind::NUL;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<JsonValue> items;                            // an array's
    std::vector<std::pair<std::string, JsonValue>> members;  // an object's, in order

    // The member `name` of an object, or null when there is none.
    const JsonValue* find(std::string_view name) const;
    // The member at the end of a path of names ("result.value"); throws
    // when one is missing.
    const JsonValue& at(std::string_view path) const;
};

// Parses `text` (one JSON value, nothing after it); throws when it is none.
JsonValue parseJson(std::string_view text);

// `text` as a JSON string, quotes included.
std::string jsonString(std::string_view text);

// The Chromium on the search path ("chromium", "chromium-browser"), or empty.
std::string findChromium();

struct Browser {
    // Starts the browser headless, muted, autoplay allowed, no network of its
    // own (no updates, sync, first-run pages), with a page of about:blank
    // attached. Throws when it cannot.
    Browser();
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Sends a command (to the page unless `toBrowser`) and waits for its
    // result; throws on an error answer or after `timeoutSeconds`.
    JsonValue command(const std::string& method, const std::string& params = "{}", bool toBrowser = false,
                      int timeoutSeconds = 30);
    // Waits for the page's event `method` (one that came already counts);
    // its parameters.
    JsonValue waitForEvent(const std::string& method, int timeoutSeconds = 30);

    // Loads `url` in the page and waits for its load event.
    void open(const std::string& url);
    // Evaluates a JavaScript expression in the page, awaiting it when it is a
    // promise; its value. Throws when it throws.
    JsonValue evaluate(const std::string& expression, int timeoutSeconds = 30);

    // Input as a user gives it, through the browser's input pipeline: a
    // left-button press at (x, y), moves with the button held, the release
    // at the last point (CSS pixels of the page's viewport).
    void mouseDrag(const std::vector<std::pair<double, double>>& points);
    // A key pressed and released: `key` and `code` as KeyboardEvent names
    // them (" " and "Space", "ArrowLeft"), `keyCode` the Windows code.
    void pressKey(const std::string& key, const std::string& code, int keyCode);

    // What the browser wrote to its standard error (for a failure's message).
    std::string log() const;

    TempDir profile;
    pid_t pid = -1;
    int toChromium = -1;
    int fromChromium = -1;
    std::string sessionId;
    int lastId = 0;
    std::string pending;           // bytes read and not yet a whole message
    std::deque<JsonValue> events;  // messages read that were no answer
};
