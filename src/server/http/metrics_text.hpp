#pragma once
// The metrics record and a model's resource figures as Prometheus text.
#include <string>

#include "server/core/metrics.hpp"

namespace corvane::http {

// The whole page: the request metrics, then the model's resource gauges when given.
std::string render_metrics(const core::ResourceSnapshot* resources = nullptr);
std::string render_resource_gauges(const core::ResourceSnapshot& snapshot);

}  // namespace corvane::http
