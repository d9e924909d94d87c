/*
 * Constructs the descriptor that every metric source shares and keeps the label names.
 */
#include "collector/base_metrics.h"

namespace marlquist::collector {

// labels_ is declared before desc_, so it copies `labels` before desc_ moves it away.
baseMetrics::baseMetrics(std::string name, std::string help, std::vector<std::string> labels)
    : labels_(labels), desc_(std::move(name), std::move(help), std::move(labels)) {}

}  // namespace marlquist::collector
