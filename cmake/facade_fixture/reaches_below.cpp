// A page that builds a route table itself: the facade check must refuse it.
#include "engine/engine.hpp"
#include "gateway/route/table.hpp"
#include "model/config.hpp"
