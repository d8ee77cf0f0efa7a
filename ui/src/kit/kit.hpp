#pragma once

// The whole kit: blocks, controls, feedback and confirmations, tones.

#include "kit/blocks.hpp"
#include "kit/controls.hpp"
#include "kit/feedback.hpp"
#include "kit/text.hpp"
#include "kit/tone.hpp"
