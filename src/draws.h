// The uniform draws of coordinate descent's random visiting orders
// (src/draws.cpp): R's generator, or a private stream of a column solve.
#ifndef PREXA_DRAWS_H
#define PREXA_DRAWS_H

#include "prexa.h"

#include <cmath>

// A null stream means R's generator (unif_rand), which only the R thread may
// use, inside GetRNGstate/PutRNGstate held by the caller.  A non-null stream
// is a private generator owned by one column solve; any thread may use it.
struct UniformStream {
  uint64_t state;
};
void uniform_stream_seed(UniformStream *stream, double seed_draw);

// splitmix64: small, fast and good enough for visiting orders.
inline uint64_t splitmix_next(uint64_t *state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

inline double draw_uniform(UniformStream *stream) {
  if (!stream) return unif_rand();
  return (double)(splitmix_next(&stream->state) >> 11) * 0x1.0p-53;
}

// Index floor(u * n) of one draw; the guard keeps a product that rounds up
// to n inside the range.
inline int draw_index(int n, UniformStream *stream) {
  int k = (int)std::floor(draw_uniform(stream) * n);
  return k < n ? k : n - 1;
}

// A random permutation of 0 .. n - 1 into perm.
void sample_permutation(int n, int *perm, UniformStream *stream);

#endif  // PREXA_DRAWS_H
