#pragma once
// zimbplot's page: the session's picture and its sound in one HTML file that
// a browser opens from the file system. The sound is rendered as zimb
// renders it, into an Opus file beside the page (OUT.html, OUT.opus); the
// page shows the picture with a playhead over every panel, the browser's
// own player, a readout of the segment under the playhead and the script's
// warnings. Its script (page.js) and style (page.css) are built into the
// program; the page loads nothing but its sound.

#include <string>
#include <vector>

#include "driver/driver.h"
#include "interp/state.h"
#include "script/warning.h"

// Whether `path` asks for a page: its name ends in ".html" (in any case).
bool wantsPage(const std::string& path);

// Why a page cannot be written to `path` whatever the script says (this
// build writes no Opus, or the name has nothing before ".html"); empty when
// it can.
std::string pageRefusal(const std::string& path);

// The sound beside the page: "OUT.html" gives "OUT.opus".
std::string pageSoundPath(const std::string& pagePath);

// One line of the settings that the readout shows for a segment.
struct Setting {
    std::string label;
    std::string value;
};

// The settings of each segment of the plan, as the readout lists them (its
// start and length, kind, rate, separation, source, phasing and shift). A
// setting is added here, in one place.
std::vector<std::vector<Setting>> segmentSettings(const std::vector<SegmentPlan>& plan);

// The script's lines as the checking pass counts them: every read of at
// most kLinePieceLength characters is a line. Without their line ends.
std::vector<std::string> scriptLines(const std::string& scriptPath);

// `text` as a JSON string, quotes included, safe inside an HTML <script>:
// "<", ">" and "&" escaped, bytes that are not UTF-8 made "?".
std::string jsonText(const std::string& text);

// The segments for the page's script, as a JSON array: for each segment
// its script line's number and text, its start and end in seconds and its
// settings as [label, value] pairs.
std::string segmentsJson(const std::vector<SegmentPlan>& plan, const std::vector<std::string>& lines);

// What the page is made of.
struct PageParts {
    std::string title;     // the script's name
    std::string svg;       // the picture, as sessionSvg draws it
    std::string segments;  // segmentsJson
    std::vector<Warning> warnings;
    std::string soundName;  // the sound file's name, beside the page
};

// The whole page: a self-contained HTML document.
std::string pageHtml(const PageParts& parts);

// Renders the session into the sound beside `pagePath` as zimb renders it
// (the generator seeded as the caller left it) and writes the page with
// `svg`; both appear whole or not at all. Prints what it wrote or why it
// could not; returns the exit status.
int writeSessionPage(Program& program, const std::string& scriptPath, const std::string& pagePath,
                     const std::vector<SegmentPlan>& plan, const std::vector<Warning>& warnings,
                     const std::string& svg);
