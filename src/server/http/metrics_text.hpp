#pragma once
// The metrics record and a model's resource figures as Prometheus text.
#include <string>

#include "server/core/metrics.hpp"

namespace corvane::http {

std::string render_metrics();
std::string render_resource_gauges(const core::ResourceSnapshot& snapshot);

}  // namespace corvane::http
