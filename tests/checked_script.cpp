/*
 * Writes the script to disk, since the checking pass and the line reader both take a path, and
 * gathers their results into one value.
 */
#include "checked_script.h"

#include <sstream>

#include "driver/driver.h"
#include "process.h"
#include "tools/zimbplot/page.h"

CheckedScript checkScriptIn(const std::filesystem::path& dir, const std::string& script) {
    const std::filesystem::path path = dir / "s.zb";
    writeFile(path, script);
    std::ostringstream out;
    std::ostringstream err;
    // Console text goes into local strings and is dropped.
    Program program{Console{out, err}, Keyboard{}, {}, {}, 0};
    CheckedScript checked;
    checkScript(program, path.string(), checked.plan, &checked.warnings);
    checked.lines = scriptLines(path.string());
    return checked;
}

CheckedScript checkScriptText(const std::string& script) {
    TempDir dir;
    return checkScriptIn(dir.path, script);
}
