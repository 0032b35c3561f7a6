/*
 * Renders an Error's whole chain, outermost message first, joined by ": ".
 */
#include "base/error.hpp"

namespace corvane {

std::string Error::to_string() const {
    std::string out;
    for (const auto& message : chain_) {
        if (!out.empty()) out += ": ";
        out += message;
    }
    return out;
}

}  // namespace corvane
