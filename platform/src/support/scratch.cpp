/*
 * Tallies the scratch bytes a thread holds and lends out its one encoding buffer. Scratch reports
 * each growth and release here. A flag marks the buffer as taken, so a nested EncodedScratch uses
 * its own vector.
 */
#include "support/scratch.h"

namespace vt {
namespace {

thread_local std::vector<uint8_t> t_encoded;
thread_local bool t_encoded_taken = false;
thread_local size_t t_scratch_bytes = 0;

}  // namespace

size_t thread_scratch_bytes() { return t_scratch_bytes + t_encoded.capacity(); }

void note_thread_scratch(size_t added, size_t freed) { t_scratch_bytes += added - freed; }

void trim_scratch(Scratch *const *buffers, size_t count, size_t budget) {
    for (;;) {
        size_t total = 0;
        Scratch *largest = nullptr;
        for (size_t i = 0; i < count; ++i) {
            total += buffers[i]->capacity;
            if (!largest || buffers[i]->capacity > largest->capacity) largest = buffers[i];
        }
        // Over budget, the largest buffer cannot be empty, so each round makes progress: 5, 3 and
        // 1 against 4 frees only the 5.
        if (total <= budget || !largest) return;
        largest->release();
    }
}

EncodedScratch::EncodedScratch()
    : bytes_(t_encoded_taken ? &own_ : &t_encoded), thread_buffer_(!t_encoded_taken) {
    t_encoded_taken = true;
    bytes_->clear();
}

EncodedScratch::~EncodedScratch() {
    if (!thread_buffer_) return;
    t_encoded_taken = false;
    if (t_encoded.capacity() > kKeptScratchBytes) std::vector<uint8_t>().swap(t_encoded);
}

}  // namespace vt
