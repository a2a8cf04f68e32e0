// Marks that say which threads are reading a structure without a lock, so that its writer knows
// when memory it replaced may be freed.
//
// A structure read without a lock (the memos' tables) replaces an array by a larger one while
// readers may still be inside the old one. Each reader holds a `ReadingMark` for the span of one
// read; the writer, after publishing the new array, asks `wait_for_readers()`. Every thread has
// one word of its own (registered on its first read, handed to a later thread when it ends), odd
// while the thread reads, so readers write only their own cache line. The order that makes this
// sound: the reader makes its word odd, then loads the structure's current array; the writer
// stores the new array, then reads the words; all four sequentially consistent. Either the
// writer sees the word odd and waits until it changes, or the reader loads the new array. A word
// that changed (a release store) and was seen so by the writer (an acquire load) orders that
// read before whatever the writer frees.
#pragma once

#include <atomic>
#include <cstdint>

namespace varnica {

struct alignas(64) ReaderWord {
    std::atomic<std::uint64_t> sequence{0};  // odd while its thread reads
    std::atomic<bool> taken{false};
    ReaderWord* next = nullptr;
};

// The calling thread's word once registered, and its registration.
inline thread_local ReaderWord* this_thread_reader_word = nullptr;
ReaderWord& register_this_thread();

class ReadingMark {
  public:
    ReadingMark()
        : word_(this_thread_reader_word != nullptr ? *this_thread_reader_word
                                                   : register_this_thread()),
          entered_(word_.sequence.load(std::memory_order_relaxed) + 1) {
        word_.sequence.exchange(entered_, std::memory_order_seq_cst);
    }
    ReadingMark(const ReadingMark&) = delete;
    ReadingMark& operator=(const ReadingMark&) = delete;
    ~ReadingMark() { word_.sequence.store(entered_ + 1, std::memory_order_release); }

  private:
    ReaderWord& word_;
    std::uint64_t entered_;
};

// Waits until every thread that was reading at the call has ended that read, for a bounded
// time; whether it has. Called after the writer published what replaces the old memory: then
// no thread can reach the old memory any more, and it may be freed.
bool wait_for_readers() noexcept;

}  // namespace varnica
