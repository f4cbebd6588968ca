// The uniform draws of coordinate descent's random visiting orders, and the
// exported routine sample.
#include "draws.h"

void uniform_stream_seed(UniformStream *stream, double seed_draw) {
  // seed_draw is one uniform from R's generator, in (0, 1)
  stream->state = (uint64_t)std::ldexp(seed_draw, 53);
  splitmix_next(&stream->state);
}

// Every position i is swapped with a position drawn from all n positions
// (not a Fisher-Yates shuffle): the stream of orders is part of the
// package's reproducible behaviour.
void sample_permutation(int n, int *perm, UniformStream *stream) {
  if (n < 1) return;
  for (int i = 0; i < n; i++) perm[i] = i;
  for (int i = 0; i < n; i++) {
    int k = draw_index(n, stream);
    int tmp = perm[i];
    perm[i] = perm[k];
    perm[k] = tmp;
  }
}

extern "C" void sample(int n, int *perm) { sample_permutation(n, perm, nullptr); }
