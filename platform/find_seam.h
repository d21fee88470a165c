// Error injection into the directory search, for tests of the walker's failure paths. Only the
// test build of the platform layer (compiled with ZANKU_FIND_SEAM) defines these; the shipped
// program has no seam.
#pragma once

enum FindFaultSite : int {
    FAULT_AT_LOOKUP,  // find_entry on exactly `dir`
    FAULT_AT_FIRST,   // find_first on the listing of `dir`
    FAULT_AT_NEXT,    // find_next in the listing of `dir`, once `after` names were delivered
};

// From now on the search fails at `site` for the directory `dir` (as the walker names it, no
// trailing '/') as if the host had reported `host_errno`; the usual errno mapping applies.
// `after` counts delivered names other than "." and "..".
void find_fault_add(const char* dir, FindFaultSite site, int host_errno, int after = 0);
void find_fault_clear();

// Listings that find_first opened and find_close has not yet closed.
int find_open_listings();

// From now on at most `levels` listings keep their directory open (0: the share of
// RLIMIT_NOFILE the shipped program takes), and how many directories listings hold open now.
void find_descriptor_budget(int levels);
int find_open_descriptors();
