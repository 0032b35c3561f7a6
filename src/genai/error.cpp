/*
 * Renders a GenAiConfigError as display text: Read and Parse put a short prefix naming the failed
 * step on genai_config.json before the detail, while MissingSemantics places the detail inside a
 * longer message explaining why compatibility loading stopped and how to regenerate the package.
 */
#include "genai/error.hpp"

namespace corvane::genai {

std::string GenAiConfigError::to_string() const {
    switch (kind) {
        case Kind::Read: return "failed to read genai_config.json: " + detail;
        case Kind::Parse: return "failed to parse genai_config.json: " + detail;
        // MissingSemantics leaves the switch so that its longer message is built after it.
        case Kind::MissingSemantics: break;
    }
    return "cannot synthesize compatibility pipeline metadata: missing required semantics: " + detail +
           ". Why: compatibility loading is allowed only when genai_config.json, config.json, processor config, and "
           "ONNX graph interfaces explicitly describe every pipeline, preprocessing, position, KV-cache, and "
           "fixed-state behavior; the loader never guesses from model.type or a model name. How to fix: regenerate "
           "the package with native inference_metadata.json (preferred), or export a complete compatibility package "
           "that declares the missing facts";
}

}  // namespace corvane::genai
