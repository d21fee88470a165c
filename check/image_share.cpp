/*
 * Tells which child reads each name of a disk image and at which position its records belong.
 * own_next numbers a name and owned_end closes one that it granted; announce passes a position to
 * the writer only when it differs from the last one told.
 */
#include "check/image_share.h"

#include <algorithm>

namespace {

constexpr uint64_t SHARE_BLOCK = 64;

}  // namespace

ImageShare::ImageShare(SandboxWriter& out)
    : out_(&out), index_(out.share()), count_(out.shares()) {}

int ImageShare::owner(uint64_t position, int shares) {
    if (position % 2 == 0) return 0;
    return static_cast<int>((position / 2 / SHARE_BLOCK) % static_cast<uint64_t>(shares));
}

bool ImageShare::own_next(int level) {
    if (!walk_own(level)) return true;
    const uint64_t n = files_++;
    const uint64_t at = 2 * n + 1;
    // At each block, a mark: the merge passes over what this child has nothing at.
    if (n % SHARE_BLOCK == 0) {
        position_ = at;
        announce();
    }
    if (owner(at, count_) != index_) {
        position_ = 2 * (n + 1);
        return false;
    }
    position_ = at;
    in_file_ = true;
    return true;
}

void ImageShare::owned_end(int level) {
    if (count_ < 2 || level != 1 || !in_file_) return;
    in_file_ = false;
    position_ = 2 * files_;
}

void ImageShare::announce(bool held) {
    if (count_ < 2 || announced_ == position_) return;
    out_->at(position_, held);
    announced_ = position_;
}

void ImageShare::to_end() {
    if (index_ == 0) return;
    // Starts at an odd position and steps by two, as even ones belong to the first child alone and
    // the search would not end there.
    uint64_t p = std::max(announced_ == UINT64_MAX ? 0 : announced_, 2 * files_ + 1);
    while (owner(p, count_) != index_) p += 2;
    position_ = p;
}
