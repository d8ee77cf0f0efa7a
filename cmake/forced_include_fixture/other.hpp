// Forced in, but without the pool.
#include <vector>
