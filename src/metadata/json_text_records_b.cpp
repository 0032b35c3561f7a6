// Explicit instantiation of the JSON text readers of one half of the records.
#include "metadata/json_text_source.hpp"

namespace corvane::metadata {

#define CORVANE_DEFINE_JSON_RECORD(R) \
    ReadResult<R> read_json_record(JsonTextSource& source, std::type_identity<R>) { return source.read_record<R>(); }
CORVANE_METADATA_RECORDS_B(CORVANE_DEFINE_JSON_RECORD)
#undef CORVANE_DEFINE_JSON_RECORD

}  // namespace corvane::metadata
