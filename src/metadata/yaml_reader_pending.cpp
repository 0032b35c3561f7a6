// The YAML entry point until the YAML record reader is linked in: the reader of YAML metadata
// replaces this file with its own definition of InferenceMetadata::from_yaml_str.
#include "metadata/document.hpp"

namespace corvane::metadata {

ReadResult<InferenceMetadata> InferenceMetadata::from_yaml_str(std::string_view) {
    return read_failure("YAML metadata is not supported yet");
}

}  // namespace corvane::metadata
