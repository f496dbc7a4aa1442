#pragma once
// Test helpers for the script reader: a script stream over a temporary file
// holding a given text, with a console that writes into strings.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/exit.h"
#include "platform/file.h"
#include "script/reader.h"

struct TestScript {
    std::ostringstream out;
    std::ostringstream err;
    Console console{out, err};
    FilePtr file;
    ScriptStream script;

    explicit TestScript(std::string_view text) : file(std::tmpfile()) {
        if (!file) throw std::runtime_error("no temporary file");
        std::fwrite(text.data(), 1, text.size(), file.get());
        std::rewind(file.get());
        script.file = file.get();
        script.console = &console;
        resetReader(script.reader);
    }
};

// Runs `body`, which must end the program through the error report, and
// gives what it printed.
template <typename Body>
std::string reportOf(TestScript& test, Body body) {
    try {
        body();
    } catch (const ProgramExit& exit) {
        EXPECT_EQ(exit.status, 1);
        return test.out.str();
    }
    ADD_FAILURE() << "the program did not end";
    return test.out.str();
}
