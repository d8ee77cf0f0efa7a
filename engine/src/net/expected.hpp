#pragma once

#include "common/result.hpp"

namespace net {

// A value or a failure of type E; failures of the network layer are values, never exceptions.
template <class T, class E>
using Expected = common::Expected<T, E>;

}  // namespace net
