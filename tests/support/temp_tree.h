// Temporary directory trees for tests; removed with everything in them when the owner goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TempTree {
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    // Path of `rel` below the root.
    std::string path(std::string_view rel) const;
    // Writes `bytes` to `rel`, creating parent directories; returns the full path.
    std::string write(std::string_view rel, const std::vector<uint8_t>& bytes) const;
    std::string write(std::string_view rel, std::string_view text) const;
    // Creates directory `rel` and its parents; returns the full path.
    std::string mkdir(std::string_view rel) const;

private:
    std::string root_;
};

std::vector<uint8_t> read_all(const std::string& path);
