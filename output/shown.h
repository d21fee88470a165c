// Text from outside (a path, a command-line value) as a terminal is shown it: control bytes
// as '?', so that a name cannot forge or erase lines. Report lines, the progress line and the
// driver's error messages all show text through here.
#pragma once

#include <string>
#include <string_view>

void append_shown(std::string& out, std::string_view text);
std::string shown(std::string_view text);
