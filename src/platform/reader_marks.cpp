#include "platform/reader_marks.hpp"

#include <memory>

namespace varnica {
namespace {

// Every word ever registered, newest first; words are never freed (a process has as many as it
// had threads reading at once), so a writer may walk the list at any time.
std::atomic<ReaderWord*> all_words{nullptr};

ReaderWord& register_word() {
    for (ReaderWord* word = all_words.load(std::memory_order_acquire); word != nullptr;
         word = word->next) {
        bool expected = false;
        if (word->taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return *word;
        }
    }
    auto fresh = std::make_unique<ReaderWord>();
    fresh->taken.store(true, std::memory_order_relaxed);
    fresh->next = all_words.load(std::memory_order_relaxed);
    while (!all_words.compare_exchange_weak(fresh->next, fresh.get(), std::memory_order_acq_rel)) {
    }
    return *fresh.release();
}

// Hands the thread's word back when the thread ends.
struct WordReturn {
    ReaderWord* word = nullptr;
    WordReturn() = default;
    WordReturn(const WordReturn&) = delete;
    WordReturn& operator=(const WordReturn&) = delete;
    ~WordReturn() {
        if (word != nullptr) {
            this_thread_reader_word = nullptr;
            word->taken.store(false, std::memory_order_release);
        }
    }
};

thread_local WordReturn word_return;

}  // namespace

ReaderWord& register_this_thread() {
    ReaderWord& word = register_word();
    this_thread_reader_word = &word;
    word_return.word = &word;
    return word;
}

bool wait_for_readers() noexcept {
    // A read is one lookup, well under a microsecond, unless its thread lost its core; then
    // the old memory is kept for a later call rather than waited for.
    constexpr int most_checks = 1 << 14;
    for (const ReaderWord* word = all_words.load(std::memory_order_acquire); word != nullptr;
         word = word->next) {
        const std::uint64_t seen = word->sequence.load(std::memory_order_seq_cst);
        if (seen % 2 == 0) {
            continue;
        }
        int checks = 0;
        while (word->sequence.load(std::memory_order_acquire) == seen) {
            if (++checks == most_checks) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace varnica
