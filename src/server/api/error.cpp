#include "server/api/error.hpp"

#include "server/http/responses.hpp"

namespace corvane::api {

ApiError ApiError::capacity_exhausted() { return {std::string(kCapacityExceeded), 429, 1}; }

http::Response ApiError::into_response() && { return http::api_error_response(status, message, retry_after); }

std::string ApiError::body_json() const { return http::api_error_response(status, message, retry_after).body; }

}  // namespace corvane::api
