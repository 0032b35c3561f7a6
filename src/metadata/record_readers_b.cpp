// Explicit instantiation of the JSON text and in-memory readers of one half of the records.
#include "metadata/json_text_source.hpp"
#include "metadata/value_source.hpp"

namespace corvane::metadata {

#define CORVANE_DEFINE_READERS(R)                                                                                     \
    ReadResult<R> read_json_record(JsonTextSource& source, std::type_identity<R>) { return source.read_record<R>(); } \
    ReadResult<R> read_value_record(const nlohmann::json& value, std::type_identity<R>) {                             \
        return value_source::read_record<R>(value);                                                                   \
    }
CORVANE_METADATA_RECORDS_B(CORVANE_DEFINE_READERS)
#undef CORVANE_DEFINE_READERS

}  // namespace corvane::metadata
