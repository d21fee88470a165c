// The process's exit status. By default whether anything was found never shows in it; with
// --status it does.
#pragma once

inline constexpr int EXIT_WALKED = 0;        // every walk returned
inline constexpr int EXIT_FOUND = 1;         // --status: the viral code was found
inline constexpr int EXIT_TROUBLE = 2;       // a write failed; --status: something not examined
inline constexpr int EXIT_BAD_COMMAND = 20;  // an error of use, no specification, "Bad Format"

// The status scan_tally calls for, under report_options.status.
int scan_exit_status();
