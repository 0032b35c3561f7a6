#pragma once
// The engine's results as the server's core records: what a driver offers on a generation's event
// channel and reports of its resources. Core keeps plain copies so that http and api, which read
// them, never see the engine or the KV cache; these conversions are the one place the two meet.
#include "engine/request.hpp"
#include "kv/governor.hpp"
#include "server/core/generation.hpp"
#include "server/core/metrics.hpp"

namespace corvane::server {

core::FinishReason core_finish_reason(const engine::FinishReason& reason);
core::TokenPiece core_piece(engine::OwnedTokenPiece piece);
core::TokenPiece core_piece(const engine::TokenPiece& piece);
core::GenerationOutput core_output(engine::GenerationOutput output);
core::ResourceSnapshot core_resources(const kv::ResourceSnapshot& snapshot);

}  // namespace corvane::server
