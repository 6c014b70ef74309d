// The process's worker threads for work that splits into independent pieces (strips of a big
// picture). Never more threads than cores, counting every caller that is running pieces: with
// as many busy callers as cores no worker is woken, so callers of their own threads (a
// converter with -j N) are not oversubscribed. Workers start when first needed, wait while
// nothing is to be done, never keep the process from exiting, and are gone in a forked child,
// which runs every piece on its own thread.
#pragma once

#include <cstddef>

namespace vt {

// Runs piece(context, i) for every i below count, on the calling thread and on up to
// `max_helpers` idle workers too; returns when every piece has run. Pieces are taken in order.
void run_pieces(size_t count, void (*piece)(void *context, size_t i), void *context,
                size_t max_helpers);

}  // namespace vt
