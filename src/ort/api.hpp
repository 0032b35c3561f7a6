#pragma once
// Access to ONNX Runtime's function table, and the calling protocol every wrapper follows:
// fetch the table afresh, check the slot (ApiUnavailable), only then convert text arguments
// (InvalidArgument "... contains NUL"), call, and convert the returned status.
#include <string>
#include <string_view>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "ort/c_api.hpp"
#include "ort/error.hpp"

namespace corvane::ort {

// The function table of API version 27: NullPointer when OrtGetApiBase or GetApi returns null,
// ApiUnavailable("GetApi") when the base's GetApi entry is null.
OrtResult<const capi::OrtApi*> ort_api();

// Success for a null status; otherwise Runtime with the status's code and message (the status is released).
OrtResult<void> check_ort_status(capi::OrtStatus* status);

// Test seam: replaces the lookup of OrtGetApiBase (nullptr restores the real library).
using ApiBaseProvider = const capi::OrtApiBase* (*)();
void set_api_base_provider(ApiBaseProvider provider);

// The table slot `member`, or ApiUnavailable(name) when the table lacks it.
template <typename Fn>
OrtResult<Fn> api_fn(Fn capi::OrtApi::*member, const char* name) {
    auto api = CORVANE_TRY(ort_api());
    Fn fn = (api)->*member;
    if (!fn) return std::unexpected(OrtError::api_unavailable(name));
    return fn;
}
#define CORVANE_ORT_FN(Name) ::corvane::ort::api_fn(&::corvane::ort::capi::OrtApi::Name, #Name)

// The slot, or null when the table or the slot is unavailable (release functions, optional setters).
template <typename Fn>
Fn optional_api_fn(Fn capi::OrtApi::*member) {
    auto api = ort_api();
    return api ? (*api)->*member : nullptr;
}

// Calls a release function on `object`; silently does nothing when the table or slot is missing.
template <typename T>
void release_with(void (*capi::OrtApi::*member)(T*), T* object) {
    if (!object) return;
    if (auto fn = optional_api_fn(member)) fn(object);
}

// A NUL-terminated copy of `text`, or InvalidArgument(error) when it holds a NUL byte.
OrtResult<std::string> c_string(std::string_view text, std::string_view error);

// Copies a C string as UTF-8, replacing invalid sequences with U+FFFD.
using corvane::utf8_lossy;
inline std::string utf8_lossy(const char* text) { return corvane::utf8_lossy(std::string_view(text ? text : "")); }

}  // namespace corvane::ort
