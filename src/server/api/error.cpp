/*
 * Builds the capacity-exhausted error and renders an error's JSON body through core.
 */
#include "server/api/error.hpp"

#include "server/core/sse.hpp"

namespace corvane::api {

// Status 429, with a retry delay of one second.
ApiError ApiError::capacity_exhausted() { return {std::string(kCapacityExceeded), 429, 1}; }

std::string ApiError::body_json() const { return core::error_json(message); }

}  // namespace corvane::api
