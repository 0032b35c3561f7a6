#pragma once
// The metrics record and a model's resource figures as Prometheus text.
#include <memory>
#include <string>

#include "server/core/metrics.hpp"

namespace corvane::http {

// The page in two parts: the request counters, rendered for each scrape, then the rest (the
// other request metrics, and the model's resource gauges when given) as one immutable text that
// scrapes share until one of its values moves.
struct MetricsPage {
    std::string requests;
    std::shared_ptr<const std::string> rest;
};
MetricsPage metrics_page(const core::ResourceSnapshot* resources = nullptr);

// The whole page as one text.
std::string render_metrics(const core::ResourceSnapshot* resources = nullptr);
std::string render_resource_gauges(const core::ResourceSnapshot& snapshot);

}  // namespace corvane::http
