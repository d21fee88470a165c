// The end of the scan's output: the counts and the seconds taken.
#pragma once

// Clears the progress line, then writes the summary: a text block when `text_summary`, and
// always in JSON; with `members` (--archives) it counts the archive members and lines too, with
// `disk_images` (--images) the files of disk images and their lines.
void report_end(double seconds, bool text_summary, bool members, bool disk_images = false);
