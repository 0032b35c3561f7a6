// Decoder I/O roles, position tensors and the tensor helpers of the engine-held path.
#include <functional>

#include <gtest/gtest.h>

#include "../ort/fake_ort.hpp"
#include "decode/decode_session.hpp"
#include "decode/io_roles.hpp"
#include "decode/positions.hpp"
#include "decode/tensor_ops.hpp"
#include "test_support.hpp"

namespace corvane::decode {
namespace {

using namespace testing;
using ort::IoInfo;
using ort::OrtTensor;
using ort::TensorElementType;

// The llama_f32 graph inputs in declaration order, written in the list format that error messages
// quote.
const std::string kInputs =
    R"(["input_ids", "attention_mask", "position_ids", "past_key_values.0.key", "past_key_values.0.value", )"
    R"("past_key_values.1.key", "past_key_values.1.value"])";

TEST(DecoderIoRoles, ResolvesDeclaredRoles) {
    auto session = open_session(decoder("llama_f32.onnx"));
    // Without an io spec, roles are implicit and no KV pairs are formed, and a position program is
    // refused.
    auto none = resolve_decoder_io(session, nullptr, nullptr).value();
    EXPECT_FALSE(none.explicit_io);
    EXPECT_TRUE(none.kv_pairs.empty());
    PositionProgram program{.input = "position_ids", .rank = 1};
    EXPECT_EQ(error_of(resolve_decoder_io(session, nullptr, &program)),
              "pipeline.positions requires an explicit decoder io block so its position input can be validated");

    ModelIoSpec empty;
    // An empty spec still counts as explicit, but it declares no token input.
    auto roles = resolve_decoder_io(session, &empty, nullptr).value();
    EXPECT_TRUE(roles.explicit_io);
    EXPECT_FALSE(roles.token_input);

    ModelIoSpec io;
    io.token_input = "input_ids";
    io.position_ids_input = "position_ids";
    io.logits_output = "logits";
    io.kv_inputs = std::vector<std::string>{"past_key_values.0.key"};
    io.kv_outputs = std::vector<std::string>{"present.0.key"};
    io.kv_update = "append";
    // kv_inputs and kv_outputs are paired by position, and the program's input must match
    // position_ids_input.
    roles = resolve_decoder_io(session, &io, &program).value();
    EXPECT_EQ(roles.kv_pairs, (std::vector<NamePair>{{"past_key_values.0.key", "present.0.key"}}));
    EXPECT_EQ(roles.position_input, "position_ids");
}

TEST(DecoderIoRoles, RejectsWhatTheGraphCannotHonour) {
    auto session = open_session(decoder("llama_f32.onnx"));
    // Each case edits a fresh spec and a rank-1 program, optionally passes the program, and
    // expects one exact message, so each check is reached on its own.
    struct Case {
        std::function<void(ModelIoSpec&, PositionProgram&)> edit;
        bool with_program;
        std::string message;
    };
    std::vector<Case> cases = {
        {[](auto& io, auto&) { io.token_input = "ids"; }, false,
         "io.token_input declares input 'ids' but the graph does not expose it; graph inputs: " + kInputs},
        {[](auto& io, auto&) { io.hidden_output = "hidden"; }, false,
         R"(io.hidden_output declares output 'hidden' but the graph does not expose it; graph outputs: ["logits", )"
         R"("present.0.key", "present.0.value", "present.1.key", "present.1.value"])"},
        {[](auto& io, auto&) { io.kv_inputs = std::vector<std::string>{"a"}; }, false,
         "io.kv_inputs and io.kv_outputs must be declared together (positional KV pairing)"},
        {[](auto& io, auto&) {
             io.kv_inputs = std::vector<std::string>{"x", "y", "z"};
             io.kv_outputs = std::vector<std::string>{"x", "y"};
         },
         false, "io.kv_inputs (3) and io.kv_outputs (2) must have equal length for positional pairing"},
        {[](auto& io, auto&) { io.kv_update = "Append"; }, false,
         "io.kv_update declares unsupported update 'Append'; supported KV updates: append, shared_buffer"},
        {[](auto& io, auto&) { io.cross_kv_outputs = std::vector<std::string>{}; }, false,
         "io.cross_kv_inputs and io.cross_kv_outputs must be declared together for positional pairing"},
        {[](auto& io, auto&) {
             io.kv_inputs = std::vector<std::string>{"past_key_values.0.key"};
             io.kv_outputs = std::vector<std::string>{"present.0.key"};
             // A state pair may not reuse a declared KV port.
             io.state_pairs = std::vector<LoopStatePair>{{"past_key_values.0.key", "logits", {}, {}}};
         },
         false,
         "state pair 'past_key_values.0.key'=>'logits' overlaps declared KV ports; fixed replace-state and KV cache "
         "ports must be separate"},
        {[](auto& io, auto&) {
             // "zeros" is the only accepted initializer.
             io.state_pairs = std::vector<LoopStatePair>{{"a", "b", "ones", {}}};
         },
         false, "state pair 'a'=>'b' declares unsupported init 'ones'; supported initializers: zeros"},
        {[](auto& io, auto&) {
             // Input and output of a state pair must share a dtype.
             io.state_pairs = std::vector<LoopStatePair>{{"input_ids", "logits", {}, {}}};
         },
         false,
         "state pair 'input_ids'=>'logits' has incompatible dtypes: input Int64, output Float32; replace-state ports "
         "must match"},
        {[](auto& io, auto&) {
             // Same dtype but different shapes is rejected; no KV is declared here, so the overlap
             // check does not fire.
             io.state_pairs = std::vector<LoopStatePair>{{"past_key_values.0.key", "logits", {}, {}}};
         },
         false,
         "state pair 'past_key_values.0.key'=>'logits' has incompatible shapes: input [-1, 2, -1, 16], output [-1, -1, "
         "32000]; replace-state ports must match"},
        {[](auto& io, auto&) {
             // Matching shapes still fail when dimensions are dynamic, because zero initialization
             // needs concrete sizes.
             io.state_pairs = std::vector<LoopStatePair>{{"past_key_values.0.key", "present.0.key", {}, {}}};
         },
         false,
         "state input 'past_key_values.0.key' has dynamic or invalid shape [-1, 2, -1, 16]; zero initialization "
         "requires "
         "every fixed-state dimension to be concrete and positive"},
        {[](auto&, auto& p) { p.rank = 0; }, true, "pipeline.positions.rank must be at least 1"},
        {[](auto& io, auto&) { io.position_ids_input = "attention_mask"; }, true,
         "pipeline.positions.input 'position_ids' does not match decoder io.position_ids_input 'attention_mask'; "
         "declare "
         "the same graph port in both metadata sections"},
        {[](auto&, auto& p) {
             // Rank 3 needs three axis labels; only two are given.
             p.rank = 3;
             p.axes = std::vector<std::string>{"t", "h"};
         },
         true,
         R"(pipeline.positions declares rank 3 but 2 axis labels ["t", "h"]; provide exactly one label per position axis)"},
        {[](auto&, auto& p) { p.dtype = "int32"; }, true,
         "pipeline.positions declares dtype 'int32', but the engine currently supports generated position tensors only "
         "as int64"},
        {[](auto&, auto& p) { p.continuation = "spiral"; }, true,
         "pipeline.positions declares unsupported continuation 'spiral'; supported continuations: linear_increment, "
         "carry_max, from_grid"},
        {[](auto&, auto& p) { p.rank = 3; }, true,
         "position input 'position_ids' has shape [-1, -1], but metadata rank 3 requires tensor shape [3, batch, "
         "sequence]"},
        {[](auto&, auto& p) { p.input = "past_key_values.0.key"; }, true,
         "input 'past_key_values.0.key' must be Int64, got Float32"},
    };
    for (const auto& c : cases) {
        ModelIoSpec io;
        // The default program is rank 1 on position_ids, matching the graph's two-axis position
        // input.
        PositionProgram program{.input = "position_ids", .rank = 1};
        c.edit(io, program);
        EXPECT_EQ(error_of(resolve_decoder_io(session, &io, c.with_program ? &program : nullptr)), c.message);
    }
    // The duplicate check runs after the init and update checks of the second pair.
    auto counter = open_session(variant("loop_state_counter.onnx"));
    ModelIoSpec io;
    // The second pair carries valid init and update values, so only the repeated input can fail.
    io.state_pairs = std::vector<LoopStatePair>{{"loop_state_in", "loop_state_out", {}, {}},
                                                {"loop_state_in", "logits", "zeros", "replace"}};
    EXPECT_EQ(error_of(resolve_decoder_io(counter, &io, nullptr)),
              "state_pairs declares input 'loop_state_in' more than once");
}

TEST(PositionInputs, ShapeChecks) {
    // Rank 1 accepts [1, -1]. A multi-axis leading dimension must equal the rank, and the batch
    // dimension must be 1.
    EXPECT_TRUE(check_position_input_shape({"p", TensorElementType::Int64, {1, -1}}, 1));
    EXPECT_EQ(error_of(check_position_input_shape({"p", TensorElementType::Int64, {4, 1, -1}}, 3)),
              "position input 'p' has leading axis dimension 4, but pipeline.positions.rank is 3");
    EXPECT_EQ(error_of(check_position_input_shape({"p", TensorElementType::Int64, {2, -1}}, 1)),
              "position input 'p' has batch dimension 2, but the decode engine currently runs batch size 1");
}

// Result of one build: tensor shape, its values, and the continuation positions for the next step.
struct Built {
    std::vector<std::int64_t> shape, values, next;
};
// Collects the ids in [start, start+count), lends the routed tensors by pointer, and throws on
// failure so cases read flatly.
Built build(const IoInfo& input, const PositionProgram* program, std::optional<std::vector<std::int64_t>> state,
            std::uint64_t start, std::uint64_t count,
            const std::vector<std::pair<std::string, OrtTensor>>& routed = {}) {
    auto ids = collect_position_ids(start, start + count).value();
    LentTensors lent;
    // lent holds pointers into routed, which the caller keeps alive across the build.
    for (const auto& [name, tensor] : routed) lent.emplace_back(name, &tensor);
    auto r = build_position_input(input, program, state, start, count, ids, lent);
    if (!r) throw std::runtime_error(r.error().to_string());
    return {r->first.shape(), r->first.i64_data().value(), r->second};
}

TEST(PositionInputs, GeneratedAndRoutedTensors) {
    IoInfo row{"position_ids", TensorElementType::Int64, {1, -1}};
    // Without a program, the row input holds 5, 6 and 7, and continues at 8.
    auto b = build(row, nullptr, std::nullopt, 5, 3);
    EXPECT_EQ(b.shape, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(b.values, (std::vector<std::int64_t>{5, 6, 7}));
    EXPECT_EQ(b.next, (std::vector<std::int64_t>{8}));

    IoInfo axes{"position_ids", TensorElementType::Int64, {3, 1, -1}};
    PositionProgram linear{.input = "position_ids", .rank = 3};
    // Linear continuation at rank 3 repeats the same ids on every axis and continues each axis at
    // 12.
    b = build(axes, &linear, std::nullopt, 10, 2);
    EXPECT_EQ(b.shape, (std::vector<std::int64_t>{3, 1, 2}));
    EXPECT_EQ(b.values, (std::vector<std::int64_t>{10, 11, 10, 11, 10, 11}));
    EXPECT_EQ(b.next, (std::vector<std::int64_t>{12, 12, 12}));

    // carry_max continues each axis at its routed maximum plus one: 3 becomes 4, 1 becomes 2, and
    // 1 becomes 2.
    PositionProgram carry{.input = "position_ids", .rank = 3, .continuation = "carry_max"};
    std::vector<std::pair<std::string, OrtTensor>> routed;
    routed.emplace_back("position_ids", OrtTensor::from_i64({0, 1, 2, 3, 0, 0, 1, 1, 0, 1, 0, 1}, {3, 1, 4}).value());
    b = build(axes, &carry, std::nullopt, 0, 4, routed);
    EXPECT_EQ(b.next, (std::vector<std::int64_t>{4, 2, 2}));
    // Feeding that state back for one token uses it as the values and advances each axis by one.
    b = build(axes, &carry, b.next, 4, 1);
    EXPECT_EQ(b.values, (std::vector<std::int64_t>{4, 2, 2}));
    EXPECT_EQ(b.next, (std::vector<std::int64_t>{5, 3, 3}));
    auto ids = collect_position_ids(4, 5).value();
    // The carried state must have one entry per declared axis.
    EXPECT_EQ(error_of(build_position_input(axes, &carry, std::vector<std::int64_t>{1, 2}, 4, 1, ids, {})),
              "position continuation for 'position_ids' retained 2 axes, but metadata declares rank 3");

    PositionProgram grid{.input = "position_ids", .rank = 3, .continuation = "from_grid"};
    // from_grid needs the prefill positions routed in; without them the build fails.
    EXPECT_EQ(error_of(build_position_input(axes, &grid, std::nullopt, 0, 1, ids, {})),
              "pipeline.positions continuation 'from_grid' requires the prefill position tensor 'position_ids' to be "
              "supplied by a pipeline dataflow edge; route the processor-derived coordinates to that decoder input");
    // A routed tensor must have shape [rank, 1, count]; [1, 4] does not fit rank 3.
    auto flat_tensor = OrtTensor::from_i64({0, 1, 2, 3}, {1, 4}).value();
    LentTensors flat{{"position_ids", &flat_tensor}};
    EXPECT_EQ(
        error_of(build_position_input(axes, &linear, std::nullopt, 0, 4, collect_position_ids(0, 4).value(), flat)),
        "routed position input 'position_ids' has shape [1, 4], expected [3, 1, 4] from pipeline.positions rank 3 "
        "and decode sequence length 4");
    // A multi-axis input with no program fails, as does a non-Int64 input.
    EXPECT_EQ(error_of(build_position_input({"p", TensorElementType::Int64, {3, 1, -1}}, nullptr, std::nullopt, 0, 1,
                                            ids, {})),
              "position input 'p' has shape [3, 1, -1]; multi-axis position inputs require pipeline.positions metadata "
              "with an explicit rank");
    EXPECT_EQ(
        error_of(build_position_input({"p", TensorElementType::Int32, {1, -1}}, nullptr, std::nullopt, 0, 1, ids, {})),
        "input 'p' must be Int64, got Int32");
    // 2^63 exceeds the largest int64, so collecting ids from it fails.
    EXPECT_EQ(error_of(collect_position_ids(std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 1)),
              "position id exceeds i64 range");
    // Advancing from the largest int64 overflows.
    EXPECT_EQ(error_of(next_positions_from_tensor({std::numeric_limits<std::int64_t>::max()}, 1)),
              "next position id overflow");
}

// A runtime that cannot make or read tensors: both position failures keep the lower one as their cause.
TEST(PositionInputs, FailuresKeepTheirCause) {
    IoInfo row{"position_ids", TensorElementType::Int64, {1, -1}};
    auto ids = collect_position_ids(0, 2).value();
    auto routed = OrtTensor::from_i64({0, 1}, {1, 2}).value();
    // The fake runtime's function table can be edited. Clearing an entry makes calls through it
    // fail with that function's name.
    ort::testing::FakeOrt stand_in;
    stand_in.table().CreateTensorWithDataAsOrtValue = nullptr;
    EXPECT_EQ(error_of(build_position_input(row, nullptr, std::nullopt, 0, 2, ids, {})),
              "failed to build position input 'position_ids': ORT API function unavailable: "
              "CreateTensorWithDataAsOrtValue");
    // With both entries cleared, the routed path reports the read failure rather than the creation
    // failure.
    stand_in.table().GetTensorMutableData = nullptr;
    EXPECT_EQ(error_of(build_position_input(row, nullptr, std::nullopt, 0, 2, ids, {{"position_ids", &routed}})),
              "failed to read routed position tensor 'position_ids': ORT API function unavailable: "
              "GetTensorMutableData");
}

TEST(TensorOps, SliceConcatAndCopies) {
    // Each f16 element gets a distinct bit pattern, so copies can be checked element by element.
    std::vector<std::uint16_t> bits(1 * 8 * 16 * 4);
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<std::uint16_t>(i);
    auto t = OrtTensor::from_f16_bits(bits, {1, 8, 16, 4}).value();
    // Slicing axis 2 to [0,5) gives [1,8,5,4]. Element 20 is head 1, position 0 (1*5*4), which
    // sits at 1*16*4 = 64 in the source.
    auto s = slice_kv_tensor(t, 2, 0, 5).value();
    EXPECT_EQ(s.shape(), (ort::OrtTensor::Shape{1, 8, 5, 4}));
    EXPECT_EQ(s.f16_bits().value()[20], bits[64]);  // head 1, position 0
    // The end must not pass the axis length, the axis must be below the rank, and integer tensors
    // cannot be sliced.
    EXPECT_EQ(error_of(slice_kv_tensor(t, 2, 0, 17)), "KV slice [0..17) exceeds axis length 16");
    EXPECT_EQ(error_of(slice_kv_tensor(t, 4, 0, 1)), "KV slice axis is out of bounds");
    auto ints = OrtTensor::from_i64({1, 2}, {1, 2}).value();
    EXPECT_EQ(error_of(slice_kv_tensor(ints, 1, 0, 1)), "cannot slice cached KV tensor with dtype Int64");

    auto tail = slice_kv_tensor(t, 2, 5, 11).value();
    // Joining [0,5) and [5,16) on axis 2 restores the original bits exactly.
    auto joined = concat_kv_tensors(s, tail, 2).value();
    EXPECT_EQ(joined.f16_bits().value(), bits);
    // Concatenation requires equal rank and equal dtype.
    EXPECT_EQ(error_of(concat_kv_tensors(s, ints, 2)), "cannot concatenate KV tensors of differing rank");
    auto f32 = OrtTensor::from_f32(std::vector<float>(8 * 5 * 4), {1, 8, 5, 4}).value();
    EXPECT_EQ(error_of(concat_kv_tensors(s, f32, 2)), "cannot concatenate KV tensors of differing dtype");

    auto copy = copy_to_owned_tensor(ints).value();
    EXPECT_EQ(copy.i64_data().value(), (std::vector<std::int64_t>{1, 2}));
    // Bool values cannot be copied into owned tensors.
    auto bools = OrtTensor::allocate_default({1}, TensorElementType::Bool).value();
    EXPECT_EQ(error_of(copy_to_owned_tensor(bools)), "unsupported cached ORT value dtype: Bool");
    // Zero state needs concrete dimensions: [2,3] gives six zeros, and -1 fails.
    auto zeros = zero_state_tensor({"s", TensorElementType::Int64, {2, 3}}).value();
    EXPECT_EQ(zeros.i64_data().value(), std::vector<std::int64_t>(6, 0));
    EXPECT_EQ(error_of(zero_state_tensor({"s", TensorElementType::Float32, {-1, 3}})),
              "state input 's' has non-concrete dimension -1");
}

TEST(TensorOps, LogitsReadOut) {
    std::vector<float> v(2 * 3 * 4);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    auto t = OrtTensor::from_f32(v, {2, 3, 4}).value();
    // A [2,3,4] tensor yields three rows of four, and row 2 holds 8 to 11 from the first batch
    // entry.
    auto rows = logits_rows_from_tensor(t).value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2], (std::vector<float>{8, 9, 10, 11}));
    // A one-dimensional tensor is its own last row. An empty leading dimension and rank 4 are both
    // rejected.
    EXPECT_EQ(last_row_of_tensor(OrtTensor::from_f32({1, 2, 3}, {3}).value()).value(), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(error_of(logits_rows_from_tensor(OrtTensor::from_f32({}, {0, 4}).value())),
              "unsupported logits tensor shape: [0, 4]");
    EXPECT_EQ(error_of(logits_rows_from_tensor(OrtTensor::from_f32({1}, {1, 1, 1, 1}).value())),
              "unsupported logits tensor shape: [1, 1, 1, 1]");

    std::vector<std::string> names{"present.0.key", "Final_Logits"};
    // Without a declared name, "Final_Logits" is accepted, and between "logits_b" and "logits" the
    // exact "logits" wins. A declared name must be present.
    EXPECT_EQ(find_logits_output_index(names, std::nullopt).value(), 1u);
    EXPECT_EQ(find_logits_output_index({"logits_b", "logits"}, std::nullopt).value(), 1u);
    EXPECT_EQ(error_of(find_logits_output_index(names, "logits")),
              "declared logits output 'logits' is not exposed by the graph");
    EXPECT_EQ(error_of(find_logits_output_index({"a"}, std::nullopt)), "model did not expose a logits output");
    std::vector<OrtTensor> one;
    one.push_back(OrtTensor::from_f32({1}, {1}).value());
    // The name index 1 points past the single tensor provided.
    EXPECT_EQ(error_of(last_logits_row(names, one, std::nullopt)), "logits output index was out of range");
}

TEST(TensorOps, ContextOverflowErrors) {
    // Only messages in the Gather index form count as overflow; "gather failed" does not.
    EXPECT_TRUE(is_gather_index_error("Gather: indices element out of data bounds, idx=4096"));
    EXPECT_FALSE(is_gather_index_error("gather failed: idx=3"));
    // An overflow keeps the original runtime error after its guidance. Other runtime errors get a
    // generic prefix, and non-runtime errors pass through unchanged.
    auto overflow = classify_session_run_error(ort::OrtError::runtime(2, "Gather node: idx=2048 out of range"));
    EXPECT_EQ(
        overflow.to_string(),
        "model context length exceeded during ORT decode; configure inference metadata `model.max_sequence_length` "
        "or GenerateOptions::max_context to stop cleanly before the context window is exceeded: ORT error: Gather "
        "node: idx=2048 out of range (code: 2)");
    EXPECT_EQ(classify_session_run_error(ort::OrtError::invalid_argument("x")).to_string(),
              "ORT session run failed: Invalid argument: x");
    EXPECT_EQ(map_context_overflow_error(Error("other")).to_string(), "other");
}

TEST(TensorOps, RealContextOverflowIsReported) {
    // The fixture's rotary table has 2048 positions: a step at position 2048 overflows it.
    auto session = open_session(decoder("llama_f32.onnx"));
    auto runner = DecodeSession::create(session, {}).value();
    std::vector<std::int64_t> id{5}, mask{1}, position{2048};
    // Both checks must recognise the real runtime failure, not only the hand-written messages
    // above.
    auto failed = runner.step_logits(id, mask, position);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_gather_index_error(failed.error().to_string())) << failed.error().to_string();
    EXPECT_TRUE(classify_session_run_error(failed.error()).to_string().starts_with("model context length exceeded"));
}

}  // namespace
}  // namespace corvane::decode
