/*
 * Constructor of baseMetrics: keeps the label names and builds the descriptor from name, help and
 * labels.
 */
#include "metrics/base_metrics.h"

namespace marlquist::metrics {

baseMetrics::baseMetrics(std::string name, std::string help, std::vector<std::string> labels)
    : labels_(labels), desc_(std::move(name), std::move(help), std::move(labels)) {}

}  // namespace marlquist::metrics
