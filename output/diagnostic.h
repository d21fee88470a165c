// Diagnostics: a mistake of the user's that would otherwise pass in silence (a name that names
// nothing, a specification that selects nothing or cannot be used, an exclude that matched
// nothing), and the files a stop left unchecked, told on standard error. The text report on
// standard output does not change by a byte; in JSON the same is also an object among the
// report lines.
#pragma once

#include <string_view>

struct StopNotice;

// One line "zankuchk: <what>: <why>" on standard error, control bytes shown as '?', unless
// --no-messages. In JSON also {"type":"error","error":<error>,<key>:<subject>,"detail":<why>}
// in its place among the report lines, `subject` lossless as paths are. A `hint` (what to
// write instead) follows <why> in parentheses on standard error only, so that the report
// stays as it was.
void report_diagnostic(const char* error, const char* key, std::string_view subject,
                       std::string_view what, std::string_view why, std::string_view hint = {});

// Only the line on standard error, for what already has its place in the report ("Bad
// Format") and for what the command line's habits from other tools would have meant.
void report_diagnostic_line(std::string_view what, std::string_view why,
                            std::string_view hint = {});

// What a stop tells of a file whose check had not ended: in JSON
// {"type":"not_checked","path":<path>,"detail":"the scan was stopped"} for standard output,
// and `zankuchk: "<path>" was not checked: the scan was stopped` for standard error (but with
// --no-messages), after what blanks the progress line. Held in *n, for a stop that cannot
// build it then. `deferred`: the line is left for the handler to make from `path`.
void not_checked_notice(std::string_view path, StopNotice* n, bool deferred = false);

// The same, written at once.
void report_not_checked(std::string_view path);

// A line "zankuchk: <text>" on standard error, unless --no-messages: what the report's counts
// do not say in words.
void report_message_line(std::string_view text);
