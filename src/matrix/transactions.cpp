#include "matrix/transactions.hpp"

#include <algorithm>
#include <limits>

namespace varnica {

namespace {

// Row ends with the start of the first row before them, in an array of just that size.
std::vector<std::size_t> offsets_of(std::vector<std::size_t> row_ends) {
    std::vector<std::size_t> offsets;
    offsets.reserve(row_ends.size() + 1);
    offsets.push_back(0);
    offsets.insert(offsets.end(), row_ends.begin(), row_ends.end());
    return offsets;
}

}  // namespace

CompactRows::CompactRows(std::vector<std::uint32_t> ids, std::vector<std::size_t> row_ends)
    : narrow_(std::move(ids)), offsets_(offsets_of(std::move(row_ends))) {}

CompactRows::CompactRows(std::vector<std::uint64_t> ids, std::vector<std::size_t> row_ends)
    : offsets_(offsets_of(std::move(row_ends))) {
    const bool fits = std::all_of(ids.begin(), ids.end(), [](std::uint64_t id) {
        return id <= std::numeric_limits<std::uint32_t>::max();
    });
    if (!fits) {
        wide_ = true;
        wide_ids_ = std::move(ids);
        return;
    }
    narrow_.reserve(ids.size());
    for (const std::uint64_t id : ids) {
        narrow_.push_back(static_cast<std::uint32_t>(id));
    }
}

bool operator==(const CompactRows& a, const CompactRows& b) noexcept {
    if (a.offsets_ != b.offsets_) {
        return false;
    }
    if (a.wide_ == b.wide_) {
        return a.narrow_ == b.narrow_ && a.wide_ids_ == b.wide_ids_;
    }
    // Both widths hold only ids that fit in 32 bits when the wide one was narrowed away; a
    // wide array holds at least one that does not, so they differ.
    return false;
}

}  // namespace varnica
