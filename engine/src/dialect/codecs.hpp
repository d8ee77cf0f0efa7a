#pragma once

// The stream codecs of each dialect: a decoder for a stream from an upstream of that dialect and
// an encoder for a stream to a client of it. Each call makes a fresh codec, owned by one stream.

#include "dialect/dialect.hpp"
#include "model/enums.hpp"

#include <memory>
#include <string>

namespace dialect {

std::unique_ptr<Decoder> decoder(model::Kind kind);

// `model` is the name the encoder writes into its frames. `include_usage` matters for the OpenAI
// chat encoder only (whether the stream ends with a usage chunk); the others always report usage.
std::unique_ptr<Encoder> encoder(model::Kind kind, std::string model, bool include_usage);

}  // namespace dialect
