// The end of the scan's output: the counts and the seconds taken.
#pragma once

// Clears the progress line, then writes the summary: a text block when `text_summary`, and
// always in JSON.
void report_end(double seconds, bool text_summary);
