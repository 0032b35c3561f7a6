#pragma once
// The commands a driver thread serves. Reply commands answer on a one-shot reply; generating
// commands answer on the generation's event channel and carry one admission permit.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "engine/embedding.hpp"
#include "engine/entry/fim.hpp"
#include "engine/request.hpp"
#include "kv/governor.hpp"
#include "media/chat_images.hpp"
#include "server/driver/admission.hpp"
#include "server/driver/engine_driver.hpp"
#include "server/core/oneshot.hpp"
#include "server/core/generation.hpp"

namespace corvane::server {

struct DriverCommand {
    struct CreateSession {
        core::OneShotSender<Result<std::uint64_t>> reply;
    };
    struct CloseSession {
        std::uint64_t session = 0;
        core::OneShotSender<Result<void>> reply;
    };
    struct SessionTokenCount {
        std::uint64_t session = 0;
        core::OneShotSender<Result<std::uint64_t>> reply;
    };
    struct Generate {
        std::optional<std::uint64_t> session;
        std::unique_ptr<engine::GenerationRequest> request;
        core::EventSender events;
        AdmissionPermit permit;
    };
    // A pipeline model's generation with its checked image tensors (the prompt already expanded);
    // a single-model driver refuses it.
    struct PipelineGenerate {
        std::unique_ptr<engine::GenerationRequest> request;
        core::EventSender events;
        AdmissionPermit permit;
        std::vector<media::ImageInputEntry> images;
        std::vector<media::ImageExpansionSummary> image_summaries;
    };
    struct Fim {
        std::string prefix;
        std::string suffix;
        engine::FimTokens fim_tokens;
        std::unique_ptr<engine::GenerateOptions> options;
        core::EventSender events;
        AdmissionPermit permit;
    };
    struct Embeddings {
        std::vector<engine::TokenId> input;
        engine::EmbeddingOptions options;
        core::OneShotSender<Result<std::vector<float>>> reply;
    };
    struct ResourceStats {
        core::OneShotSender<Result<kv::ResourceSnapshot>> reply;
    };
    struct SetVramLimit {
        std::uint64_t limit = 0;
        core::OneShotSender<VramLimitAnswer> reply;
    };

    std::variant<CreateSession, CloseSession, SessionTokenCount, Generate, PipelineGenerate, Fim, Embeddings,
                 ResourceStats, SetVramLimit>
        value;

    // Generate, PipelineGenerate and Fim.
    bool is_generating() const {
        return std::holds_alternative<Generate>(value) || std::holds_alternative<PipelineGenerate>(value) ||
               std::holds_alternative<Fim>(value);
    }
    // A Generate without a session: the one command a batch episode admits.
    bool is_batchable() const {
        const auto* g = std::get_if<Generate>(&value);
        return g != nullptr && !g->session;
    }
};

}  // namespace corvane::server
