/*
 * Joins warnings into one string that already ends in a line feed, or is empty without warnings.
 */
#include "script/warning.h"

std::string warningLines(const std::vector<Warning>& warnings) {
    std::string text;
    for (const Warning& warning : warnings) {
        text += "Warning on line ";
        text += std::to_string(warning.line);
        text += ": ";
        text += warning.text;
        text += '\n';
    }
    return text;
}
