// The end of the scan's output: the counts and the seconds taken.
#pragma once

// Clears the progress line, then writes the summary: a text block when `text_summary`, and
// always in JSON; with `members` (--archives) it counts the archive members and lines too.
void report_end(double seconds, bool text_summary, bool members);
