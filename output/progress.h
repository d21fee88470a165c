// The progress line on standard error, redrawn at most every quarter second, cleared before
// every write to standard output. Within the output module.
#pragma once

#include <string>
#include <string_view>

// Redraws the line when its time has come.
void progress_tick();
// progress_tick, with `dir` as the directory the line shows from now on.
void progress_tick_in(std::string_view dir);

// Takes the line off the terminal, if one is shown.
void progress_clear();

// Appends to `out` what takes the line off the terminal as it is shown now, for a write that
// cannot clear it then (a stop signal's handler); nothing when none is shown.
void progress_append_blank(std::string& out);

// The width progress_append_blank would blank now.
size_t progress_width();
