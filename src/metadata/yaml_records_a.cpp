// Explicit instantiation of the YAML readers of one half of the records.
#include "metadata/yaml_source.hpp"

namespace corvane::metadata {

#define CORVANE_DEFINE_YAML_READER(R) \
    ReadResult<R> read_yaml_record(YamlSource& source, std::type_identity<R>) { return source.read_record<R>(); }
CORVANE_METADATA_RECORDS_A(CORVANE_DEFINE_YAML_READER)
#undef CORVANE_DEFINE_YAML_READER

}  // namespace corvane::metadata
