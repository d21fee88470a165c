// The file tree walker: turns one file specification into visitor calls for the entries it
// selects, depth-first in the platform's listing order.
#pragma once

#include <cstdint>

#include "platform/platform.h"

using WalkFlags = uint32_t;
inline constexpr WalkFlags WALK_SKIP_DIRS = 0x0001;
inline constexpr WalkFlags WALK_SKIP_FILES = 0x0002;
inline constexpr WalkFlags WALK_SKIP_OLDER = 0x0004;
inline constexpr WalkFlags WALK_SKIP_NEWER = 0x0008;
inline constexpr WalkFlags WALK_WITH_LABELS = 0x0010;
inline constexpr WalkFlags WALK_ALL_DIRS = 0x1000;
inline constexpr WalkFlags WALK_FULL_PATH = 0x2000;
inline constexpr WalkFlags WALK_POST_ORDER = 0x4000;
inline constexpr WalkFlags WALK_NO_RECURSE = 0x8000;
inline constexpr WalkFlags WALK_SPEC_MASK = 0xC013;

inline constexpr int WALK_LIST_FAILED = -20;
#ifdef _WIN32
inline constexpr int WALK_PATH_MAX = 1024;
#else
inline constexpr int WALK_PATH_MAX = 4096;
#endif

using WalkUser = int (*)(const char* path);
using WalkVisitor = int (*)(const char* base, const char* path, const FindRecord* entry,
                            WalkUser user, int post, int depth);

int walk_spec(const char* spec, WalkFlags options, WalkUser user);
int walk_spec_visitor(const char* base, const char* path, const FindRecord* entry, WalkUser user,
                      int post, int depth);
int walk_tree(WalkVisitor visit, const char* spec, WalkFlags flags, int32_t threshold,
              WalkUser user);
int walk_dir(WalkVisitor visit, const char* base, const char* dir, WalkFlags flags,
             int32_t threshold, WalkUser user, int depth, const char* pattern);
int filter_entry(WalkFlags flags, int32_t threshold, const FindRecord* entry);
int lookup_entry(const char* path, FindRecord* record);
int32_t modification_time(const char* path);
