#include "vorna/embeddings/blas_threads.h"

// OpenBLAS's pthread build ends its pool through this entry (its fork
// handler does the same before a fork) and starts the pool again when work
// is next split over threads. Weak: other BLAS libraries do not have it.
extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

namespace vorna::embeddings {

void park_blas_threads() noexcept {
  if (blas_thread_shutdown_ != nullptr) (void)blas_thread_shutdown_();
}

}  // namespace vorna::embeddings
