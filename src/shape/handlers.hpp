#pragma once
// Registration functions of the built-in handler families.
namespace corvane::shape {

class HandlerRegistry;

// com.microsoft and pkg.zelm operators outside the standard domain.
void register_custom_op_handlers(HandlerRegistry& registry);
// Unary maps, broadcasting arithmetic, comparisons, variadic operators and Where.
void register_elementwise_handlers(HandlerRegistry& registry);
// MatMul, Gemm, their fused and block-quantized forms, and attention.
void register_linalg_handlers(HandlerRegistry& registry);
// Normalisation, grouped-query attention and reductions.
void register_norm_handlers(HandlerRegistry& registry);
// Reshaping, slicing, gathering and spatial rearrangement.
void register_movement_handlers(HandlerRegistry& registry);
// Data and quantisation operators; also convolution, pooling, padding, Tile, Range and CumSum.
void register_data_handlers(HandlerRegistry& registry);
// ArgMax, ArgMin, TopK, NonZero, NonMaxSuppression, OneHot, Compress.
void register_selection_handlers(HandlerRegistry& registry);

}  // namespace corvane::shape
