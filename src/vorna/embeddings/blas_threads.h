#pragma once

// The worker threads of the BLAS library the matrix code links.
namespace vorna::embeddings {

// Ends the worker threads that the BLAS library starts as soon as it is
// loaded, where the library can: they wait for work by spinning for a while
// and would take processors from a process that has no matrix product to
// run yet. The library starts them again at the first call that splits its
// work. Does nothing with a BLAS library that has no such pool. Call it from
// a program's main thread before other threads run BLAS; never throws.
void park_blas_threads() noexcept;

}  // namespace vorna::embeddings
