#include "common/block_pool.hpp"
