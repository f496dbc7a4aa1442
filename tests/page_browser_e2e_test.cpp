// End-to-end: zimbplot's page opened in a real headless Chromium from the
// file system, and used as a user uses it: its sound loads, a click or a
// drag on the picture seeks there, the keys play, pause and seek, and the
// playhead follows the sound over every panel.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "browser.h"
#include "process.h"

namespace {

const std::string kZimbplot = ZIMBPLOT_BINARY;

// Two segments: 8 seconds of a sweep on line 2, 12 held on line 3.
constexpr const char* kScript =
    "source = tone of 200\n"
    "zimb from 4 hz sep 30 to 8 hz sep 10 for 8 seconds\n"
    "zimb at 8 hz sep 20 for 12 seconds\n";
constexpr double kSessionSeconds = 20.0;

// The picture's time axis in CSS pixels of the viewport: the x of a share
// of the session, halfway down the first panel.
std::pair<double, double> axisPoint(Browser& browser, double share) {
    const JsonValue point = browser.evaluate(
        "(() => { const svg = document.querySelector('#picture svg');"
        " const x = Number(svg.dataset.timeLeft) + " +
        std::to_string(share) +
        " * Number(svg.dataset.timeWidth);"
        " const panel = svg.querySelector('rect.panel');"
        " const y = panel.y.baseVal.value + panel.height.baseVal.value / 2;"
        " const p = new DOMPoint(x, y).matrixTransform(svg.getScreenCTM()); return [p.x, p.y]; })()");
    return {point.items.at(0).number, point.items.at(1).number};
}

double currentTime(Browser& browser) {
    return browser.evaluate("document.getElementById('sound').currentTime").number;
}

std::string textOf(Browser& browser, const std::string& id) {
    return browser.evaluate("document.getElementById('" + id + "').textContent").text;
}

// The x of every playhead, in the picture's units.
std::vector<double> playheads(Browser& browser) {
    std::vector<double> xs;
    for (const JsonValue& x : browser
                                  .evaluate("Array.from(document.querySelectorAll('#picture .playhead'),"
                                            " (line) => Number(line.getAttribute('x1')))")
                                  .items) {
        xs.push_back(x.number);
    }
    return xs;
}

// The page for kScript, written by zimbplot into `dir` and opened.
struct OpenPage {
    TempDir dir;
    Browser browser;
    double duration = 0.0;

    OpenPage() {
        writeFile(dir / "s.zb", kScript);
        const ProcessResult run = runProgram(kZimbplot, {"--seed", "1", "s.zb", "page.html"}, dir.path);
        if (run.status != 0) throw std::runtime_error("zimbplot failed: " + run.out);
        browser.command("Network.enable");
        browser.open("file://" + (dir / "page.html").string());
        duration =
            browser
                .evaluate(
                    "new Promise((resolve, reject) => { const sound = document.getElementById('sound');"
                    " if (sound.readyState >= 1) resolve(sound.duration);"
                    " sound.addEventListener('loadedmetadata', () => resolve(sound.duration));"
                    " sound.addEventListener('error', () => reject(new Error('sound error ' +"
                    " sound.error.code))); })")
                .number;
    }
};

// Why the tests cannot run here, or empty.
std::string missing() {
#ifndef ZIMB_HAVE_SNDFILE
    // (page_e2e_test.cpp holds the refusal.)
    return "this build writes no page (it was made without libsndfile)";
#else
    return findChromium().empty() ? "chromium is not installed" : "";
#endif
}

}  // namespace

TEST(PageInBrowser, SoundLoadsWithTheSessionsLengthAndNothingElseIsFetched) {
    if (!missing().empty()) GTEST_SKIP() << missing();
    OpenPage page;
    EXPECT_TRUE(std::isfinite(page.duration));
    EXPECT_NEAR(page.duration, kSessionSeconds, 0.1);
    EXPECT_DOUBLE_EQ(
        page.browser.evaluate("Number(document.querySelector('#picture svg').dataset.seconds)").number,
        kSessionSeconds);
    // Every request the page made: itself and its sound, from the file system
    // (and the icons of the browser's own player, data: URLs).
    std::vector<std::string> urls;
    for (const JsonValue& event : page.browser.events) {
        const JsonValue* method = event.find("method");
        if (method != nullptr && method->text == "Network.requestWillBeSent") {
            urls.push_back(event.at("params.request.url").text);
        }
    }
    ASSERT_FALSE(urls.empty());
    for (const std::string& url : urls) {
        EXPECT_TRUE(url == "file://" + (page.dir / "page.html").string() ||
                    url == "file://" + (page.dir / "page.opus").string() || url.rfind("data:", 0) == 0)
            << url;
    }
    // The script ran: the readout shows the start.
    EXPECT_EQ(textOf(page.browser, "time"), "0:00:00.0 of 0:00:20.0");
    EXPECT_EQ(textOf(page.browser, "line"), "line 2");
}

TEST(PageInBrowser, ClickOrDragOnThePictureSeeksThereAndTheReadoutNamesTheSegment) {
    if (!missing().empty()) GTEST_SKIP() << missing();
    OpenPage page;
    struct Case {
        std::vector<double> shares;  // where the button goes down, moves and comes up
        const char* line;
        const char* text;
        const char* start;
    };
    const Case cases[] = {
        {{0.75}, "line 3", "zimb at 8 hz sep 20 for 12 seconds", "0:00:08.00"},
        {{0.25}, "line 2", "zimb from 4 hz sep 30 to 8 hz sep 10 for 8 seconds", "0:00:00.00"},
        {{0.1, 0.3, 0.55, 0.6}, "line 3", "zimb at 8 hz sep 20 for 12 seconds", "0:00:08.00"},
        {{0.9, 0.5, 0.2}, "line 2", "zimb from 4 hz sep 30 to 8 hz sep 10 for 8 seconds", "0:00:00.00"},
        // Beyond the axis: the ends of the session.
        {{0.5, 1.3}, "line 3", "zimb at 8 hz sep 20 for 12 seconds", "0:00:08.00"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<double, double>> points;
        for (double share : c.shares) points.push_back(axisPoint(page.browser, share));
        page.browser.mouseDrag(points);
        const double expected = std::min(c.shares.back(), 1.0) * kSessionSeconds;
        EXPECT_NEAR(currentTime(page.browser), expected, 1.0) << c.shares.back();
        EXPECT_EQ(textOf(page.browser, "line"), c.line) << c.shares.back();
        EXPECT_EQ(textOf(page.browser, "text"), c.text) << c.shares.back();
        const std::string settings = textOf(page.browser, "settings");
        EXPECT_NE(settings.find(std::string("Start") + c.start), std::string::npos) << settings;
        for (const double x : playheads(page.browser)) {
            EXPECT_NEAR(x,
                        page.browser
                            .evaluate("(() => { const svg = document.querySelector('#picture svg');"
                                      " return Number(svg.dataset.timeLeft) + Number(svg.dataset.timeWidth)"
                                      " * document.getElementById('sound').currentTime / " +
                                      std::to_string(kSessionSeconds) + "; })()")
                            .number,
                        0.5);
        }
    }
}

TEST(PageInBrowser, KeysSeekPlayAndPause) {
    if (!missing().empty()) GTEST_SKIP() << missing();
    OpenPage page;
    page.browser.mouseDrag({axisPoint(page.browser, 0.5)});
    ASSERT_NEAR(currentTime(page.browser), 10.0, 1.0);
    const double start = currentTime(page.browser);
    struct Step {
        const char* key;
        const char* code;
        int keyCode;
        double moves;  // how far from `start` the sound then is
    };
    const Step steps[] = {
        {"ArrowRight", "ArrowRight", 39, 5.0},  {"ArrowLeft", "ArrowLeft", 37, 0.0},
        {"ArrowLeft", "ArrowLeft", 37, -5.0},   {"Home", "Home", 36, -start},
        {"ArrowLeft", "ArrowLeft", 37, -start},  // not before the start
    };
    for (const Step& step : steps) {
        page.browser.pressKey(step.key, step.code, step.keyCode);
        EXPECT_NEAR(currentTime(page.browser), start + step.moves, 0.05) << step.key;
    }
    page.browser.pressKey("End", "End", 35);
    EXPECT_NEAR(currentTime(page.browser), page.duration, 0.05);
    page.browser.pressKey("Home", "Home", 36);

    // Space plays, and space pauses.
    const auto paused = [&] {
        return page.browser.evaluate("document.getElementById('sound').paused").boolean;
    };
    ASSERT_TRUE(paused());
    page.browser.pressKey(" ", "Space", 32);
    EXPECT_FALSE(paused());
    page.browser.pressKey(" ", "Space", 32);
    EXPECT_TRUE(paused());
}

TEST(PageInBrowser, PlayingMovesThePlayheadOverEveryPanel) {
    if (!missing().empty()) GTEST_SKIP() << missing();
    OpenPage page;
    const int panels = static_cast<int>(
        page.browser.evaluate("document.querySelectorAll('#picture rect.panel').length").number);
    EXPECT_GE(panels, 3);
    const std::vector<double> before = playheads(page.browser);
    ASSERT_EQ(static_cast<int>(before.size()), panels);
    // Played (muted, autoplay allowed) until a second and a half has sounded.
    const JsonValue played = page.browser.evaluate(
        "new Promise((resolve, reject) => { const sound = document.getElementById('sound');"
        " sound.play().catch(reject); const begun = performance.now();"
        " const look = () => { if (sound.currentTime >= 1.5) resolve(sound.currentTime);"
        " else if (performance.now() - begun > 20000) reject(new Error('the sound does not play'));"
        " else setTimeout(look, 20); }; look(); })");
    ASSERT_GE(played.number, 1.5);
    // After another moment the playhead has gone on, at one x over every
    // panel, where the sound is (as of the last frame drawn: within half a
    // second).
    const JsonValue later = page.browser.evaluate(
        "new Promise((resolve) => setTimeout(() => { const sound = document.getElementById('sound');"
        " const svg = document.querySelector('#picture svg');"
        " resolve([Number(svg.dataset.timeLeft) + Number(svg.dataset.timeWidth) * sound.currentTime / " +
        std::to_string(kSessionSeconds) +
        ", sound.paused, Array.from(svg.querySelectorAll('.playhead'), (line) => "
        "Number(line.getAttribute('x1')))]);"
        " }, 500))");
    const double pixelsPerSecond =
        page.browser.evaluate("Number(document.querySelector('#picture svg').dataset.timeWidth)").number /
        kSessionSeconds;
    EXPECT_FALSE(later.items.at(1).boolean);
    const std::vector<JsonValue>& after = later.items.at(2).items;
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t k = 0; k < after.size(); ++k) {
        EXPECT_GT(after[k].number, before[k] + 1.5 * pixelsPerSecond);
        EXPECT_DOUBLE_EQ(after[k].number, after[0].number);
        EXPECT_NEAR(after[k].number, later.items.at(0).number, 0.5 * pixelsPerSecond);
    }
}

TEST(PageInBrowser, TheWarningsOfTheCheckAreOnThePage) {
    if (!missing().empty()) GTEST_SKIP() << missing();
    TempDir dir;
    writeFile(dir / "s.zb",
              "source = tone of 200\n"
              "zimb from 8 hz sep 30 to 6 hz sep 40 for 4 seconds 2 cycles\n"
              "zimb to 10 hz sep 20 for 2 seconds\n"
              "zimb at 5 hz for 0 seconds\n");
    const ProcessResult check = runProgram(ZIMB_BINARY, {"--check", "s.zb"}, dir.path);
    const ProcessResult run = runProgram(kZimbplot, {"s.zb", "page.html"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    std::vector<std::string> expected;
    for (std::size_t at = 0; (at = check.out.find("Warning on line", at)) != std::string::npos;) {
        const std::size_t end = check.out.find('\n', at);
        expected.push_back(check.out.substr(at, end - at));
        at = end;
    }
    ASSERT_GE(expected.size(), 2u) << check.out;
    Browser browser;
    browser.open("file://" + (dir / "page.html").string());
    const JsonValue shown =
        browser.evaluate("Array.from(document.querySelectorAll('#warnings li'), (item) => item.textContent)");
    std::vector<std::string> texts;
    for (const JsonValue& item : shown.items) texts.push_back(item.text);
    EXPECT_EQ(texts, expected);
}
