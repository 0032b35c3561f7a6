/*
 * Registers Identity, whose handler rejects any node without exactly one input and otherwise
 * copies that input's shape and known data to output 0, each only when present.
 */
#include "shape/handlers.hpp"
#include "shape/registry.hpp"

namespace corvane::shape {
namespace {

HandlerResult identity(InferenceContext& ctx) {
    if (ctx.inputs.size() != 1) return std::unexpected(ShapeInferenceError::arity(ctx.node.op_type, "1", ctx.inputs.size()));
    if (ctx.inputs[0].shape) set_output_shape(ctx, 0, *ctx.inputs[0].shape);
    if (ctx.inputs[0].data) set_output_data(ctx, 0, *ctx.inputs[0].data);
    return {};
}

}  // namespace

void register_passthrough_handlers(HandlerRegistry& registry) {
    registry.register_handler("", "Identity", 1, identity);
}

}  // namespace corvane::shape
