#pragma once
// Headless Chromium for the end-to-end tests: a local page is loaded in a
// fresh browser of its own (its own profile folder, no network, no
// updates), its scripts run for a while of virtual time, and the page's DOM
// as they left it is handed back. A page's script reports by writing into
// the DOM.

#include <filesystem>
#include <string>

// Debian's chromium (or chromium-browser) on the search path; empty when
// none is installed.
std::string findChromium();

struct BrowserRun {
    std::string problem;  // the browser did not run or gave no page; else empty
    std::string dom;      // the page's DOM after its scripts ran
};

// Loads `page` (a local file, with `query` after a "?" unless empty) in
// `chromium`, lets its scripts run for `budgetMs` of virtual time, and
// returns the DOM. Local files may load each other (an <audio> a sound file
// beside the page).
BrowserRun loadPage(const std::string& chromium, const std::filesystem::path& page, const std::string& query = {},
                    int budgetMs = 5000);
