/*
 * Builds an HTML page that plays a session's sound over its picture, and writes both files.
 * writeSessionPage drives the work: it renders the script into a temporary sound file, turns the
 * plan and the script's text into JSON through segmentsJson, has pageHtml put the page together,
 * and then moves both files into place. Times are added up in whole frames and become seconds or
 * clock text only on output. Text is escaped where it enters the page, for JSON, XML or a URL, so
 * a new piece of text needs the escaping of its place.
 */
#include "tools/zimbplot/page.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "interp/session.h"
#include "output/sound_encoder.h"
#include "platform/exit.h"
#include "platform/file.h"
#include "platform/file_reason.h"
#include "platform/formatted.h"
#include "platform/signals.h"
#include "script/reader.h"
#include "tools/zimbplot/page_assets.h"
#include "tools/zimbplot/page_file.h"
#include "tools/zimbplot/plot.h"

namespace {

constexpr std::string_view kPageEnd = ".html";

bool endsWithPageName(const std::string& path) {
    if (path.size() < kPageEnd.size()) return false;
    std::string end = path.substr(path.size() - kPageEnd.size());
    for (char& c : end) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return end == kPageEnd;
}

// Why the rendering pass failed, from what it said: the reason its message
// gives after the (temporary) file's name, else its last line.
std::string renderFailure(const std::string& said, const std::string& tempPath) {
    const std::string named = tempPath + ": ";
    // The last mention is taken, as the one nearest the failure. From "NAME: No space left on
    // device", where NAME is the temporary file, the part after the colon and space is returned,
    // so the user never sees the temporary name.
    const std::size_t at = said.rfind(named);
    if (at != std::string::npos) {
        const std::size_t start = at + named.size();
        // Without a newline, find gives npos, and the count is then still large enough to reach
        // the end of the text.
        return said.substr(start, said.find('\n', start) - start);
    }
    std::istringstream lines(said);
    std::string line;
    std::string last;
    while (std::getline(lines, line)) {
        // The closing message can follow the real reason, so it must not count as the last line.
        if (!line.empty() && line != "Closing output file") last = line;
    }
    return last.empty() ? "the render failed" : last;
}

// `name` as the path of a URL relative to the page: every byte but the
// unreserved ones percent-encoded.
std::string urlPath(const std::string& name) {
    std::string out;
    for (const char ch : name) {
        // A byte above 0x7F may be negative as a plain char and would then print as more than two
        // hex digits. As an example of the result, "a b.opus" becomes "./a%20b.opus".
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        out += plain ? std::string(1, ch) : formatted("%%%02X", c);
    }
    // A name that starts like a scheme ("a:b") stays a path.
    return "./" + out;
}

}  // namespace

bool wantsPage(const std::string& path) {
    return endsWithPageName(path);
}

std::string pageRefusal(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    // A bare ".html" is refused too, since its sound would be called just ".opus". Only the length
    // is tested here; whether the name ends in .html is for wantsPage to say.
    if (name.size() <= kPageEnd.size()) return "name the page NAME.html, its sound is then NAME.opus";
#ifndef ZIMB_HAVE_SNDFILE
    return "this zimbplot was built without libsndfile, which writes the page's sound (Opus); "
           "name an .svg or .png picture";
#else
    std::string reason;
    if (!checkEncoder(OutputFormat::OPUS, reason)) return "its sound cannot be written: " + reason;
    return {};
#endif
}

std::string pageSoundPath(const std::string& pagePath) {
    // The path must already have passed wantsPage, because five characters are cut without looking
    // at them: "night.HTML" gives "night.opus".
    return pagePath.substr(0, pagePath.size() - kPageEnd.size()) + ".opus";
}

std::vector<std::vector<Setting>> segmentSettings(const std::vector<SegmentPlan>& plan) {
    const std::vector<std::string> shifts = shiftTexts(plan);
    // Decided for the whole plan and not for each segment, so every segment of a session lists the
    // same settings in the same order.
    const bool level = showsLevel(plan);
    std::vector<std::vector<Setting>> settings;
    std::int64_t start = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const SegmentPlan& segment = plan[i];
        // A negative frame count is taken as none. segmentsJson does the same, which keeps the
        // start times of the two in step.
        const std::int64_t frames = segment.frameCount > 0 ? segment.frameCount : 0;
        settings.push_back({
            {"Start", clockTime(start)},
            {"Length", clockTime(frames)},
            {"Kind", kindText(segment)},
            {"Rate", rateText(segment)},
            {"Separation", separationText(segment)},
            {"Source", sourceText(segment)},
            {"Phasing", phasingText(segment)},
            {"Shift", shifts[i]},
        });
        if (level) {
            settings.back().push_back({"Level", levelText(segment) + " %"});
            settings.back().push_back({"Background", backgroundText(segment)});
        }
        start += frames;
    }
    return settings;
}

std::vector<std::string> scriptLines(const std::string& scriptPath) {
    std::vector<std::string> lines;
    FilePtr file(std::fopen(scriptPath.c_str(), "rb"));
    // A script that cannot be opened gives no lines; segmentsJson then leaves the texts empty and
    // the page is still made.
    if (!file) return lines;
    std::string piece;
    for (int c; (c = std::fgetc(file.get())) != EOF;) {
        if (c != '\n') piece += static_cast<char>(c);
        // Entries are pieces and not always whole lines: a line longer than kLinePieceLength takes
        // several. Empty lines are stored as well, because segmentsJson finds a segment's text by
        // its number.
        if (c == '\n' || piece.size() == static_cast<std::size_t>(kLinePieceLength)) {
            if (!piece.empty() && piece.back() == '\r') piece.pop_back();
            lines.push_back(piece);
            piece.clear();
        }
    }
    // The last line may lack a newline. After a final newline `piece` is empty, and no extra entry
    // appears.
    if (!piece.empty()) lines.push_back(piece);
    return lines;
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8SequenceLength(text, i);
        // A byte that starts no valid sequence becomes one question mark, and reading resumes at
        // the very next byte, so valid text after it is kept.
        if (length == 0) {
            out += '?';
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(text, i, length);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
            out += formatted("\\u%04x", c);
        } else {
            out += static_cast<char>(c);
        }
        i += length;
    }
    return out + "\"";
}

std::string segmentsJson(const std::vector<SegmentPlan>& plan, const std::vector<std::string>& lines) {
    const std::vector<std::vector<Setting>> settings = segmentSettings(plan);
    std::string json = "[";
    std::int64_t start = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const SegmentPlan& segment = plan[i];
        const std::int64_t end = start + (segment.frameCount > 0 ? segment.frameCount : 0);
        // Script lines count from 1 and the vector from 0. A number outside the lines that were
        // read gives an empty text instead of an access past the end.
        const bool known = segment.line >= 1 && static_cast<std::size_t>(segment.line) <= lines.size();
        // Both times are divided from running frame totals, so rounding does not build up and each
        // segment starts exactly where the one before it ends.
        json += formatted("%s\n{\"line\":%lld,\"text\":%s,\"start\":%.6f,\"end\":%.6f,\"settings\":[",
                          i ? "," : "", static_cast<long long>(segment.line),
                          jsonText(known ? lines[static_cast<std::size_t>(segment.line - 1)] : "").c_str(),
                          static_cast<double>(start) / kFramesPerSecond,
                          static_cast<double>(end) / kFramesPerSecond);
        for (std::size_t k = 0; k < settings[i].size(); ++k) {
            json += formatted("%s[%s,%s]", k ? "," : "", jsonText(settings[i][k].label).c_str(),
                              jsonText(settings[i][k].value).c_str());
        }
        json += "]}";
        start = end;
    }
    return json + "\n]";
}

std::string pageHtml(const PageParts& parts) {
    std::string svg = parts.svg;
    // The picture goes inline: without the XML declaration of a file.
    if (svg.rfind("<?xml", 0) == 0) svg.erase(0, svg.find('\n') + 1);
    const std::string title = xmlText(parts.title);
    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing but the sound beside it is loaded, and nothing is sent.
    html +=
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; media-src 'self'; "
        "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += formatted("<title>zimbplot: %s</title>\n", title.c_str());
    html += "<style>\n" + std::string(kPageStyle) + "</style>\n</head>\n<body>\n";
    html += "<div id=\"picture\">\n" + svg + "</div>\n";
    html += "<div id=\"player\">\n";
    // The order matters: the name is first encoded for the URL, and the result is then escaped for
    // the attribute that holds it.
    html += formatted("<audio id=\"sound\" controls preload=\"auto\" src=\"%s\"></audio>\n",
                      xmlText(urlPath(parts.soundName)).c_str());
    html +=
        "<p id=\"readout\"><span id=\"time\">0:00:00.0</span> <span id=\"line\"></span> <code "
        "id=\"text\"></code></p>\n"
        "<dl id=\"settings\"></dl>\n"
        "</div>\n";
    if (!parts.warnings.empty()) {
        html += "<div id=\"warnings\">\n<h2>Warnings</h2>\n<ul>\n";
        for (const Warning& warning : parts.warnings) {
            html += formatted("<li>Warning on line %lld: %s</li>\n", static_cast<long long>(warning.line),
                              xmlText(warning.text).c_str());
        }
        html += "</ul>\n</div>\n";
    }
    html +=
        "<p class=\"help\">Click or drag on the picture to hear that moment; space plays and pauses, "
        "the left and right arrow keys go 5 seconds back or on.</p>\n";
    // Inserted as it stands, so parts.segments must come from segmentsJson, whose strings have
    // their angle brackets escaped.
    html += "<script type=\"application/json\" id=\"segments\">" + parts.segments + "</script>\n";
    html += "<script>\n" + std::string(kPageScript) + "</script>\n</body>\n</html>\n";
    return html;
}

// Returns 0 when both files are in place, 1 after a failure that it has reported, and 128 plus the
// signal number after a stop, so 130 for an interrupt.
int writeSessionPage(Program& program, const std::string& scriptPath, const std::string& pagePath,
                     const std::vector<SegmentPlan>& plan, const std::vector<Warning>& warnings,
                     const std::string& svg) {
    std::ostream& out = program.console.out;
    const std::string soundPath = pageSoundPath(pagePath);
    // The reason is the errno of what just failed.
    const auto cannot = [&out](const char* what, const std::string& path) {
        // errno is read here, so this must be called straight after the step that failed, before
        // another call can change it.
        print(out, "Cannot write %s %s: %s\n", what, path.c_str(), errorReason(path, errno).c_str());
        return 1;
    };
    // From here on a stop signal ends the run with neither file written.
    StopSignals stops;
    PendingFile page;
    PendingFile sound;
    // Both temporary files are made before the render, so a directory that cannot be written is
    // reported before the long work starts.
    if (!createPendingFile(page, pagePath)) return cannot("page", pagePath);
    if (!createPendingFile(sound, soundPath)) return cannot("sound", soundPath);

    // zimb's rendering pass into the sound, its console text kept for the
    // message of a failure.
    std::ostringstream said;
    // The generator moves into this second Program with the seed that runZimbplot gave it and is
    // moved back afterwards. The console collects text in `said`, so the render prints nothing of
    // its own.
    Program render{Console{said, said, false, false},
                   Keyboard{},
                   std::move(program.gen),
                   program.inputsSeen,
                   0,
                   OutputFormat::OPUS,
                   false};
    int status = 0;
    if (stopSignalReceived() == 0) {
        try {
            status = runScript(render, scriptPath, sound.tempPath, false);
        } catch (const ProgramExit& exit) {
            // An exit by exception means that the render did not run to its end, so even a status
            // of 0 counts as a failure.
            status = exit.status != 0 ? exit.status : 1;
        }
    }
    program.gen = std::move(render.gen);
    int stop = render.stopSignal != 0 ? render.stopSignal : stopSignalReceived();
    // A stop takes precedence: a status that is not 0 is then passed over, and the message below
    // speaks of the stop.
    if (stop == 0 && status != 0) {
        print(out, "Cannot write sound %s: %s\n", soundPath.c_str(),
              renderFailure(said.str(), sound.tempPath).c_str());
        return 1;
    }

    if (stop == 0) {
        const std::string title = std::filesystem::path(scriptPath).filename().string();
        const std::string soundName = std::filesystem::path(soundPath).filename().string();
        const std::string html =
            pageHtml({title, svg, segmentsJson(plan, scriptLines(scriptPath)), warnings, soundName});
        if (!writePendingFile(page, html)) return cannot("page", pagePath);
        // Asked again, because a signal may have come while the page was being built and written.
        // This is the last point at which a stop leaves both files out.
        stop = stopSignalReceived();
    }
    if (stop != 0) {
        print(out, "Stopped: no page written\n");
        return 128 + stop;
    }
    // The sound goes first, so a new page does not appear before the sound it refers to. If the
    // page then fails, the new sound is already in place.
    if (!commitPendingFile(sound)) return cannot("sound", soundPath);
    if (!commitPendingFile(page)) return cannot("page", pagePath);
    print(out, "Page written to %s, its sound to %s\n", pagePath.c_str(), soundPath.c_str());
    return 0;
}
