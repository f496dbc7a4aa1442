/*
 * Runs headless Chromium once per page and captures the DOM it prints on standard output. The page
 * path becomes a file URL, and the exit status together with the output decides whether `problem`
 * is filled.
 */
#include "browser.h"

#include <unistd.h>

#include "process.h"

std::string findChromium() {
    for (const char* name : {"chromium", "chromium-browser"}) {
        if (std::string path = findTool(name); !path.empty()) return path;
    }
    return {};
}

BrowserRun loadPage(const std::string& chromium, const std::filesystem::path& page, const std::string& query,
                    int budgetMs) {
    // Declared first so that the folder outlasts the browser run that uses it as profile and
    // working directory.
    TempDir profile;
    std::vector<std::string> args = {"--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.path.string(),
                                     "--allow-file-access-from-files",
                                     "--virtual-time-budget=" + std::to_string(budgetMs)};
    // Its sandbox refuses to start as root.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    std::string url = "file://" + std::filesystem::absolute(page).string();
    if (!query.empty()) url += "?" + query;
    args.push_back("--dump-dom");
    args.push_back(url);
    const ProcessResult run = runProgram(chromium, args, profile.path, 120);
    BrowserRun result;
    result.dom = run.out;
    // Status 0 with no output counts as a failure too; `dom` keeps whatever was printed.
    if (run.status != 0 || run.out.empty()) {
        result.problem = "chromium ended with status " + std::to_string(run.status) + ": " + run.err;
    }
    return result;
}
