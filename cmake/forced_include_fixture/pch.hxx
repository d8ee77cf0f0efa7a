// Stands for a precompiled header's source, which brings the pool in through another header.
#include "pch_inner.hpp"
