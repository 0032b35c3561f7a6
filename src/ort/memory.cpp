#include "ort/memory.hpp"

#include <utility>

#include "base/try.hpp"
#include "ort/api.hpp"

namespace corvane::ort {

// Describes CPU memory for tensors over our own buffers: ONNX Runtime reads only the device from
// it, since such a tensor never frees its buffer through an allocator.
OrtResult<MemoryInfo> MemoryInfo::cpu() {
    auto create = CORVANE_TRY(CORVANE_ORT_FN(CreateCpuMemoryInfo));
    capi::OrtMemoryInfo* handle = nullptr;
    CORVANE_TRY(check_ort_status(create(capi::OrtArenaAllocator, capi::OrtMemTypeDefault, &handle)));
    if (!handle) return ort_fail(OrtError::null_pointer());
    return MemoryInfo("Cpu", handle);
}

// "WebGPU_Buffer" is the name the WebGPU provider gives its device allocator; a session answers
// CreateAllocator for it only when that provider is in the session.
OrtResult<MemoryInfo> MemoryInfo::webgpu_buffer() {
    auto create = CORVANE_TRY(CORVANE_ORT_FN(CreateMemoryInfo_V2));
    auto name = CORVANE_TRY(c_string("WebGPU_Buffer", "memory device name contains NUL"));
    capi::OrtMemoryInfo* handle = nullptr;
    auto status = create(name.c_str(), capi::OrtMemoryInfoDeviceType_GPU, 0, 0, capi::OrtDeviceMemoryType_DEFAULT, 0,
                         capi::OrtDeviceAllocator, &handle);
    CORVANE_TRY(check_ort_status(status));
    if (!handle) return ort_fail(OrtError::null_pointer());
    return MemoryInfo(name, handle);
}

MemoryInfo::MemoryInfo(MemoryInfo&& other) noexcept
    : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, nullptr)) {}

MemoryInfo& MemoryInfo::operator=(MemoryInfo&& other) noexcept {
    if (this != &other) {
        release_with(&capi::OrtApi::ReleaseMemoryInfo, std::exchange(handle_, nullptr));
        name_ = std::move(other.name_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

MemoryInfo::~MemoryInfo() { release_with(&capi::OrtApi::ReleaseMemoryInfo, handle_); }

AllocatorHandle::AllocatorHandle(AllocatorHandle&& other) noexcept
    : memory_info_(std::move(other.memory_info_)),
      allocator_(std::exchange(other.allocator_, nullptr)),
      owned_(std::exchange(other.owned_, false)) {}

AllocatorHandle& AllocatorHandle::operator=(AllocatorHandle&& other) noexcept {
    if (this != &other) {
        reset();
        memory_info_ = std::move(other.memory_info_);
        allocator_ = std::exchange(other.allocator_, nullptr);
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

void AllocatorHandle::reset() {
    if (owned_) release_with(&capi::OrtApi::ReleaseAllocator, allocator_);
    allocator_ = nullptr;
    owned_ = false;
}

// The allocator goes first, then its memory description (a member, destroyed after this body).
AllocatorHandle::~AllocatorHandle() { reset(); }

OrtResult<AllocatorHandle> ort_default_allocator() {
    auto get = CORVANE_TRY(CORVANE_ORT_FN(GetAllocatorWithDefaultOptions));
    capi::OrtAllocator* allocator = nullptr;
    CORVANE_TRY(check_ort_status(get(&allocator)));
    auto info = CORVANE_TRY(MemoryInfo::cpu());
    // Not owned: the default allocator belongs to ONNX Runtime and must never be released.
    return AllocatorHandle(std::move(info), allocator, false);
}

OrtResult<AllocatorHandle> ort_create_allocator(const capi::OrtSession* session, MemoryInfo memory_info) {
    auto create = CORVANE_TRY(CORVANE_ORT_FN(CreateAllocator));
    capi::OrtAllocator* allocator = nullptr;
    CORVANE_TRY(check_ort_status(create(session, memory_info.handle(), &allocator)));
    return AllocatorHandle(std::move(memory_info), allocator, true);
}

}  // namespace corvane::ort
