#include "browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace {

struct JsonReader {
    std::string_view text;
    std::size_t at = 0;

    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(at) + " in " +
                                 std::string(text.substr(0, 400)));
    }
    void skipSpace() {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t'))
            ++at;
    }
    bool take(std::string_view word) {
        if (text.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    }
    unsigned hex4() {
        if (at + 4 > text.size()) fail("short \\u escape");
        unsigned value = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[at++];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                fail("bad \\u escape");
        }
        return value;
    }
    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    std::string string() {
        if (!take("\"")) fail("expected a string");
        std::string out;
        for (;;) {
            if (at >= text.size()) fail("unterminated string");
            const char c = text[at++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at >= text.size()) fail("unterminated escape");
            const char e = text[at++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned code = hex4();
                    if (code >= 0xD800 && code < 0xDC00 && take("\\u")) {
                        const unsigned low = hex4();
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    appendUtf8(out, code);
                    break;
                }
                default:
                    fail("bad escape");
            }
        }
    }
    JsonValue value() {
        skipSpace();
        JsonValue v;
        if (at >= text.size()) fail("expected a value");
        const char c = text[at];
        if (c == '{') {
            v.kind = JsonValue::Kind::OBJECT;
            ++at;
            skipSpace();
            if (take("}")) return v;
            for (;;) {
                skipSpace();
                std::string name = string();
                skipSpace();
                if (!take(":")) fail("expected ':'");
                v.members.emplace_back(std::move(name), value());
                skipSpace();
                if (take("}")) return v;
                if (!take(",")) fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.kind = JsonValue::Kind::ARRAY;
            ++at;
            skipSpace();
            if (take("]")) return v;
            for (;;) {
                v.items.push_back(value());
                skipSpace();
                if (take("]")) return v;
                if (!take(",")) fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v.kind = JsonValue::Kind::STRING;
            v.text = string();
            return v;
        }
        if (take("true") || take("false")) {
            v.kind = JsonValue::Kind::BOOLEAN;
            v.boolean = text[at - 2] == 'u';
            return v;
        }
        if (take("null")) return v;
        const std::size_t start = at;
        while (at < text.size() &&
               std::string_view("+-0123456789.eE").find(text[at]) != std::string_view::npos)
            ++at;
        if (at == start) fail("unexpected character");
        v.kind = JsonValue::Kind::NUMBER;
        v.number = std::stod(std::string(text.substr(start, at - start)));
        return v;
    }
};

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

const JsonValue* JsonValue::find(std::string_view name) const {
    for (const auto& [key, value] : members) {
        if (key == name) return &value;
    }
    return nullptr;
}

const JsonValue& JsonValue::at(std::string_view path) const {
    const JsonValue* value = this;
    while (!path.empty()) {
        const std::size_t dot = path.find('.');
        const std::string_view name = path.substr(0, dot);
        value = value->find(name);
        if (value == nullptr) throw std::runtime_error("JSON: no member " + std::string(name));
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    return *value;
}

JsonValue parseJson(std::string_view text) {
    JsonReader reader{text};
    JsonValue value = reader.value();
    reader.skipSpace();
    if (reader.at != text.size()) reader.fail("text after the value");
    return value;
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string findChromium() {
    for (const char* name : {"chromium", "chromium-browser"}) {
        std::string path = findTool(name);
        if (!path.empty()) return path;
    }
    return {};
}

Browser::Browser() {
    const std::string chromium = findChromium();
    if (chromium.empty()) throw std::runtime_error("no chromium on the search path");
    // A browser that has gone makes our writes fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    int commands[2];
    int answers[2];
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {
        chromium,
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + (profile.path / "profile").string(),
        "--autoplay-policy=no-user-gesture-required",
        "--mute-audio",
        "--window-size=1000,800",
        "--remote-debugging-pipe",
    };
    // Chromium's sandbox refuses to run as root.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    const std::string logPath = (profile.path / "chromium.log").string();
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // A process group of its own, so that its helpers go with it. The
        // protocol's pipes are descriptors 3 (commands) and 4 (answers).
        setpgid(0, 0);
        const int in = fcntl(commands[0], F_DUPFD, 10);
        const int out = fcntl(answers[1], F_DUPFD, 10);
        dup2(in, 3);
        dup2(out, 4);
        const int devNull = ::open("/dev/null", O_RDWR);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(log >= 0 ? log : devNull, 2);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(chromium.c_str(), argv.data());
        _exit(127);
    }
    close(commands[0]);
    close(answers[1]);
    toChromium = commands[1];
    fromChromium = answers[0];
    const JsonValue target = command("Target.createTarget", "{\"url\":\"about:blank\"}", true, 60);
    const JsonValue attached =
        command("Target.attachToTarget",
                "{\"targetId\":" + jsonString(target.at("targetId").text) + ",\"flatten\":true}", true);
    sessionId = attached.at("sessionId").text;
}

Browser::~Browser() {
    try {
        if (toChromium >= 0) command("Browser.close", "{}", true, 5);
    } catch (const std::exception&) {
        // It is ended below all the same.
    }
    if (toChromium >= 0) close(toChromium);
    if (fromChromium >= 0) close(fromChromium);
    if (pid > 0) {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(-pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Helpers that outlived the browser.
        kill(-pid, SIGKILL);
    }
}

std::string Browser::log() const {
    try {
        std::string text = readFile(profile.path / "chromium.log");
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    } catch (const std::exception&) {
        return {};
    }
}

JsonValue Browser::command(const std::string& method, const std::string& params, bool toBrowser,
                           int timeoutSeconds) {
    const int id = ++lastId;
    std::string message =
        "{\"id\":" + std::to_string(id) + ",\"method\":" + jsonString(method) + ",\"params\":" + params;
    if (!toBrowser) message += ",\"sessionId\":" + jsonString(sessionId);
    message += "}";
    message += '\0';
    for (std::size_t sent = 0; sent < message.size();) {
        const ssize_t n = write(toChromium, message.data() + sent, message.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the browser takes no more commands\n" + log());
        sent += static_cast<std::size_t>(n);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        std::size_t end;
        while ((end = pending.find('\0')) == std::string::npos) {
            pollfd ready{fromChromium, POLLIN, 0};
            const int polled = poll(&ready, 1, millisecondsLeft(deadline));
            if (polled < 0 && errno == EINTR) continue;
            if (polled == 0) throw std::runtime_error("no answer to " + method + " in time\n" + log());
            char buffer[65536];
            const ssize_t n = read(fromChromium, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                throw std::runtime_error("the browser closed while " + method + " was waiting\n" + log());
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        JsonValue answer = parseJson(std::string_view(pending).substr(0, end));
        pending.erase(0, end + 1);
        const JsonValue* answerId = answer.find("id");
        if (answerId == nullptr || answerId->number != id) {
            if (answerId == nullptr) events.push_back(std::move(answer));
            continue;
        }
        if (const JsonValue* error = answer.find("error")) {
            const JsonValue* text = error->find("message");
            throw std::runtime_error(method + " failed: " + (text ? text->text : std::string("?")));
        }
        return answer.at("result");
    }
}

JsonValue Browser::waitForEvent(const std::string& method, int timeoutSeconds) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        for (auto it = events.begin(); it != events.end(); ++it) {
            const JsonValue* name = it->find("method");
            if (name != nullptr && name->text == method) {
                JsonValue params = it->at("params");
                events.erase(it);
                return params;
            }
        }
        if (millisecondsLeft(deadline) == 0) throw std::runtime_error("no " + method + " in time\n" + log());
        // A command's answer comes after the events before it.
        command("Runtime.evaluate",
                "{\"expression\":\"new Promise(r => setTimeout(r, 50))\",\"awaitPromise\":true}");
    }
}

void Browser::open(const std::string& url) {
    command("Page.enable");
    std::erase_if(events, [](const JsonValue& event) {
        const JsonValue* name = event.find("method");
        return name != nullptr && name->text == "Page.loadEventFired";
    });
    const JsonValue navigated = command("Page.navigate", "{\"url\":" + jsonString(url) + "}");
    if (const JsonValue* error = navigated.find("errorText"))
        throw std::runtime_error("cannot open " + url + ": " + error->text);
    waitForEvent("Page.loadEventFired");
}

JsonValue Browser::evaluate(const std::string& expression, int timeoutSeconds) {
    const JsonValue result = command(
        "Runtime.evaluate",
        "{\"expression\":" + jsonString(expression) + ",\"awaitPromise\":true,\"returnByValue\":true}", false,
        timeoutSeconds);
    if (const JsonValue* exception = result.find("exceptionDetails")) {
        const JsonValue* description = exception->find("exception");
        const JsonValue* text = description ? description->find("description") : nullptr;
        throw std::runtime_error("the page threw: " + (text ? text->text : exception->at("text").text) +
                                 "\nin " + expression);
    }
    const JsonValue* value = result.at("result").find("value");
    return value != nullptr ? *value : JsonValue{};
}

void Browser::mouseDrag(const std::vector<std::pair<double, double>>& points) {
    if (points.empty()) return;
    const auto event = [this](const char* type, std::pair<double, double> point, int buttons) {
        char params[200];
        std::snprintf(
            params, sizeof params,
            "{\"type\":\"%s\",\"x\":%.2f,\"y\":%.2f,\"button\":\"left\",\"buttons\":%d,\"clickCount\":1}",
            type, point.first, point.second, buttons);
        command("Input.dispatchMouseEvent", params);
    };
    event("mousePressed", points.front(), 1);
    for (std::size_t k = 1; k < points.size(); ++k) event("mouseMoved", points[k], 1);
    event("mouseReleased", points.back(), 0);
}

void Browser::pressKey(const std::string& key, const std::string& code, int keyCode) {
    const std::string named = ",\"key\":" + jsonString(key) + ",\"code\":" + jsonString(code) +
                              ",\"windowsVirtualKeyCode\":" + std::to_string(keyCode);
    const std::string text = key.size() == 1 ? ",\"text\":" + jsonString(key) : std::string();
    command("Input.dispatchKeyEvent", "{\"type\":\"keyDown\"" + named + text + "}");
    command("Input.dispatchKeyEvent", "{\"type\":\"keyUp\"" + named + "}");
}
