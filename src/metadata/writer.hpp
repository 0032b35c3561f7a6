#pragma once
// Writes metadata records as JSON values in map form (declaration order, absent optional fields
// left out), by the same key tables the readers use. Reading the written text gives the record back.
#include "metadata/document.hpp"
#include "base/json_value.hpp"
#include "metadata/records.hpp"

namespace corvane::metadata {

#define CORVANE_DECLARE_WRITER(R) JsonValue to_json_value(const R& record);
CORVANE_DECLARE_WRITER(InferenceMetadata)
CORVANE_DECLARE_WRITER(HuggingFaceModelConfig)
CORVANE_DECLARE_WRITER(PipelineSpec)
CORVANE_DECLARE_WRITER(PipelineStrategy)
CORVANE_DECLARE_WRITER(SpeculatorConfig)
CORVANE_DECLARE_WRITER(ModelIoSpec)
CORVANE_DECLARE_WRITER(QuantizationIntent)
CORVANE_DECLARE_WRITER(ImagePreprocessingProgram)
#undef CORVANE_DECLARE_WRITER

}  // namespace corvane::metadata
