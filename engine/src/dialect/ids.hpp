#pragma once

// Random identifier characters for the ids the dialect writers make up.

#include <cstddef>
#include <string>

namespace dialect {

// n characters drawn uniformly from [0-9a-z].
// TODO(dialect): forward to util::random_alnum once the shared utilities provide it.
std::string random_alnum(std::size_t n);

}  // namespace dialect
