#pragma once
// The reads that the JSON text and YAML sources make the same way (internal to the metadata
// target).
#include <type_traits>
#include <utility>

#include "base/try.hpp"
#include "metadata/box.hpp"
#include "metadata/record_visit.hpp"
#include "metadata/schema_tables.hpp"
#include "metadata/value_readers.hpp"

namespace corvane::metadata {

// Base of a record source `Source` (derived from it): enumerations by their spellings, nested and
// boxed records by the source's record readers, and a whole record by the record walk. Source
// provides read_unit_variant(spellings), read_nested(source, std::type_identity<R>) and
// read_record_into(reader, record), and brings these in with `using SourceReads::read`.
template <typename Source>
class SourceReads {
  public:
    template <typename E>
    ReadResult<E> read(schema::Unit<E>) {
        auto index = CORVANE_TRY(self().read_unit_variant(EnumSpellings<E>::names));
        return static_cast<E>(index);
    }
    template <typename R>
    ReadResult<R> read(schema::Rec<R>) {
        return Source::read_nested(self(), std::type_identity<R>{});
    }
    template <typename R>
    ReadResult<Box<R>> read(schema::Boxed<R>) {
        auto r = CORVANE_TRY(Source::read_nested(self(), std::type_identity<R>{}));
        return Box<R>(std::move(r));
    }

    // A record in the source's forms (map, or sequence where the source has one).
    template <typename R>
    ReadResult<R> read_record() {
        using MapAccess = typename Source::MapAccess;
        using SeqAccess = typename Source::SeqAccess;
        R record{};
        CORVANE_TRY(self().read_record_into(schema::record_reader<R, MapAccess, SeqAccess>(), &record));
        return record;
    }

  private:
    Source& self() { return static_cast<Source&>(*this); }
};

}  // namespace corvane::metadata
