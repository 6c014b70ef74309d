#include "support/scratch.h"

namespace vt {
namespace {

thread_local std::vector<uint8_t> t_encoded;
thread_local bool t_encoded_taken = false;

}  // namespace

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
