// ext2/3/4 directories listed by the reader, name for name as the library lists them.
//
// The library checks each name it adds against every name added before (so that a name met
// again in a block's slack is kept once), which makes a directory of n names cost n²/2
// comparisons: 100,000 names take seconds, a million minutes. Here the same rule is kept
// with a hash table. Nothing here calls the library, so that any block can be fed from
// memory and the listing held against the library's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One name, in the order the library would list it.
struct ExtDirName {
    uint64_t inode = 0;
    uint32_t name_at = 0;  // into ExtDirList's names
    uint8_t type = 0;      // the entry's file type byte (0 where the entries have none)
    bool allocated = false;
};

class ExtDirList {
  public:
    // Forgets every name, for the next directory.
    void clear();
    // Adds the names in one block of `len` bytes read from a directory, as the library
    // parses it: each name at a word where one fits, those in the slack after a name in use
    // (or in a directory no longer in use, `deleted_dir`) as no longer in use. `typed`: the
    // file system's entries carry a file type byte (the filetype feature). Names past
    // `last_inode` do not fit.
    void add_block(const uint8_t* buf, size_t len, bool big_endian, bool typed, uint64_t last_inode,
                   bool deleted_dir);
    size_t size() const { return list_.size(); }
    const ExtDirName& at(size_t i) const { return list_[i]; }
    const char* name(size_t i) const { return names_.data() + list_[i].name_at; }

  private:
    // A name of inode `inode`: kept unless it is met already, where one in use replaces
    // one that is not.
    void add(uint64_t inode, const char* name, size_t len, uint8_t type, bool allocated);
    void grow();
    uint64_t hash(uint64_t inode, const char* name, size_t len) const;

    std::string names_;  // each NUL-terminated
    std::vector<ExtDirName> list_;
    std::vector<uint32_t> slots_;  // open addressing: an index into list_ + 1, 0 free
};
