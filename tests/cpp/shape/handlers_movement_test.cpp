// Reshaping, slicing, gathering and spatial rearrangement.
#include "handler_harness.hpp"

namespace corvane::shape::test {
namespace {

const auto F32 = DataType::Float32;
ValueInfo x(Dims d) { return typed(F32, std::move(d)); }

TEST(Movement, Transpose) {
    auto abc = x({s(1), s(2), s(3)});
    // Without perm the axes are reversed, and a negative perm entry counts from the end, so −1
    // names axis 2.
    EXPECT_EQ(run({"Transpose", {abc}}).dims(), (Dims{s(3), s(2), s(1)}));
    EXPECT_EQ(run({"Transpose", {abc}, {attr("perm", std::vector<std::int64_t>{-1, 0, 1})}}).dims(),
              (Dims{s(3), s(1), s(2)}));
    EXPECT_EQ(run({"Transpose", {abc}, {attr("perm", std::vector<std::int64_t>{0, 1})}}).error(),
              "op `Transpose`: perm length 2 != rank 3");
    EXPECT_EQ(run({"Transpose", {abc}, {attr("perm", std::vector<std::int64_t>{0, 0, 1})}}).error(),
              "op `Transpose`: perm must contain each axis exactly once");
    EXPECT_EQ(run({"Transpose", {abc}, {attr("perm", std::vector<std::int64_t>{0, 3, 1})}}).error(),
              "op `Transpose`: axis 3 is out of range for rank 3");
}

TEST(Movement, Reshape) {
    auto data = x({c(2), c(3), c(4)});
    struct Case {
        std::vector<std::int64_t> target;
        Dims dims;
        std::string error;
    };
    // 0 copies the input dim at that index and −1 takes whatever is left of 2·3·4 = 24: {0, −1}
    // gives [2, 12] and {6, −1} gives [6, 4]. 5 does not divide 24, and {2, 3} makes only 6.
    std::vector<Case> cases = {
        {{0, -1}, {c(2), c(12)}, ""},
        {{6, -1}, {c(6), c(4)}, ""},
        {{5, -1}, {}, "op `Reshape`: input element count is not divisible by the known target dimensions"},
        {{-1, -1}, {}, "op `Reshape`: at most one dimension may be -1, found 2"},
        {{2, 3}, {}, "op `Reshape`: input element count 24 does not match target element count 6"},
        {{-2, 12}, {}, "op `Reshape`: target dimension -2 is invalid"},
        {{0, 0, 0, 0}, {}, "op `Reshape`: 0 at target index 3 has no corresponding input dimension"},
    };
    for (const auto& tc : cases) {
        auto r = run({"Reshape", {data, ints(tc.target)}});
        if (tc.error.empty()) {
            EXPECT_EQ(r.dims(), tc.dims);
        } else {
            EXPECT_EQ(r.error(), tc.error);
        }
    }
    // −1 is solved symbolically: 12 = 3 · 4 remains once s(1) cancels.
    EXPECT_EQ(run({"Reshape", {x({s(1), c(3), c(4)}), dims_data({s(1), c(-1)})}}).dims(), (Dims{s(1), c(12)}));
    // With allowzero a 0 is a literal zero extent, so it cannot be combined with −1; on input [0,
    // 4] the target {0, 4} is kept as given.
    EXPECT_EQ(run({"Reshape", {data, ints({0, -1})}, {attr("allowzero", 1)}}).error(),
              "op `Reshape`: allowzero=1 does not permit 0 and -1 in the same target shape");
    EXPECT_EQ(run({"Reshape", {x({c(0), c(4)}), ints({0, 4})}, {attr("allowzero", 1)}}).dims(), (Dims{c(0), c(4)}));
    // Target values that are unknown give no shape, even though the count of 2 fixes the rank.
    EXPECT_FALSE(run({"Reshape", {data, typed(DataType::Int64, {c(2)})}}).has());
}

TEST(Movement, Flatten) {
    auto data = x({c(2), c(3), c(4), c(5)});
    // Dims before axis and dims after it are multiplied separately: axis 2 gives [2·3, 4·5]. Axes
    // outside the rank are clamped, 9 giving [120, 1] and −9 giving [1, 120], and the default is
    // axis 1.
    std::vector<std::pair<std::optional<std::int64_t>, Dims>> cases = {{2, {c(6), c(20)}},
                                                                       {0, {c(1), c(120)}},
                                                                       {9, {c(120), c(1)}},
                                                                       {-9, {c(1), c(120)}},
                                                                       {std::nullopt, {c(2), c(60)}}};
    for (const auto& [axis, want] : cases) {
        Call call{"Flatten", {data}};
        if (axis) call.attrs.push_back(attr("axis", *axis));
        EXPECT_EQ(run(call).dims(), want);
    }
    // A scalar flattens to [1, 1].
    EXPECT_EQ(run({"Flatten", {x({})}}).dims(), (Dims{c(1), c(1)}));
}

TEST(Movement, Squeeze) {
    // Without axes, a symbolic dim might be 1, so no shape is given. The same holds for an
    // explicit axis that falls on a symbol, and for unknown axes.
    EXPECT_FALSE(run({"Squeeze", {x({c(1), s(1), c(1)})}}).has());
    EXPECT_EQ(run({"Squeeze", {x({c(1), c(3), c(1)})}}).dims(), (Dims{c(3)}));
    EXPECT_EQ(run({"Squeeze", {x({c(1), c(3), c(1)}), ints({1})}}).error(),
              "op `Squeeze`: cannot squeeze axis 1 with non-singleton extent 3");
    // 0 and −3 name the same axis at rank 3.
    EXPECT_EQ(run({"Squeeze", {x({c(1), c(3), c(1)}), ints({0, -3})}}).error(),
              "op `Squeeze`: axis 0 is specified more than once");
    EXPECT_FALSE(run({"Squeeze", {x({c(1), s(1), c(1)}), ints({1})}}).has());
    EXPECT_FALSE(run({"Squeeze", {x({c(1), c(3)}), typed(DataType::Int64, {c(1)})}}).has());
    EXPECT_EQ(run({"Squeeze", {x({c(1), c(3)})}, {attr("axes", std::vector<std::int64_t>{0})}, 1, 11}).dims(),
              (Dims{c(3)}));
}

TEST(Movement, Unsqueeze) {
    auto data = x({c(3), c(4)});
    // Axes index the output, whose rank is the input rank plus the axes count: 2 + 2 = 4 here, and
    // with one axis the rank is 3, so axis 4 fails.
    EXPECT_EQ(run({"Unsqueeze", {data, ints({0, 3})}}).dims(), (Dims{c(1), c(3), c(4), c(1)}));
    EXPECT_EQ(run({"Unsqueeze", {data, ints({-1})}}).dims(), (Dims{c(3), c(4), c(1)}));
    EXPECT_EQ(run({"Unsqueeze", {data, ints({4})}}).error(),
              "op `Unsqueeze`: axis 4 is out of range for output rank 3");
    // Unknown axes of length 2 fix the output rank at 4, but every dim becomes fresh because the
    // input dims cannot be placed.
    EXPECT_EQ(run({"Unsqueeze", {data, typed(DataType::Int64, {c(2)})}}).dims(), (Dims{f(0), f(1), f(2), f(3)}));
    auto bad = run({"Unsqueeze", {data, typed(DataType::Int64, {c(2), c(1)})}});
    EXPECT_EQ(bad.error(), "op `Unsqueeze`: input #1 has invalid rank 2 (input must be a 1-D tensor)");
    // A scalar axes input names one axis.
    EXPECT_EQ(run({"Unsqueeze", {data, scalar_int(c(0))}}).dims(), (Dims{c(1), c(3), c(4)}));
    // A declared axes count of 10^12 allocates nothing: the output stays unknown.
    EXPECT_FALSE(run({"Unsqueeze", {data, typed(DataType::Int64, {c(1'000'000'000'000)})}}).has());
    // Known scalar data becomes 1-D data of shape {1}; known 1-D data is not carried through.
    auto known = run({"Unsqueeze", {scalar_int(c(7)), ints({0})}});
    EXPECT_EQ(values(known), (Dims{c(7)}));
    EXPECT_EQ(known.outputs[0].data->shape, (std::vector<std::uint64_t>{1}));
    EXPECT_FALSE(run({"Unsqueeze", {ints({7}), ints({0})}}).outputs[0].data);
    EXPECT_EQ(run({"Unsqueeze", {data}, {attr("axes", std::vector<std::int64_t>{0})}, 1, 11}).dims(),
              (Dims{c(1), c(3), c(4)}));
}

TEST(Movement, Expand) {
    // The target broadcasts with the input: [3, 1] against [2, 1, 4] gives [2, 3, 4], and 2
    // against 4 fails. A symbol against 5 resolves to 5, and unknown target values give no shape.
    EXPECT_EQ(run({"Expand", {x({c(3), c(1)}), ints({2, 1, 4})}}).dims(), (Dims{c(2), c(3), c(4)}));
    EXPECT_EQ(run({"Expand", {x({c(3), c(2)}), ints({3, 4})}}).error(),
              "op `Expand`: incompatible broadcast dims 2 and 4 at axis 1");
    EXPECT_EQ(run({"Expand", {x({s(1)}), ints({5})}}).dims(), (Dims{c(5)}));
    EXPECT_EQ(run({"Expand", {x({c(3)}), ints({-1})}}).error(),
              "op `Expand`: target extent -1 is outside 0..=isize::MAX");
    EXPECT_FALSE(run({"Expand", {x({c(3)}), typed(DataType::Int64, {c(1)})}}).has());
}

TEST(Movement, SliceExtents) {
    auto data = x({c(10), c(20)});
    struct Case {
        std::vector<std::int64_t> starts, ends, axes, steps;
        Dims dims;
    };
    // [2, 8) on axis 1 gives 6, and step 3 gives ceil(6 / 3) = 2. Reversing from −1 to −11 with
    // step −1 covers all 10. An end of 10^6 is clamped to 10, and a start past the end gives 0.
    std::vector<Case> cases = {
        {{2}, {8}, {1}, {}, {c(10), c(6)}},       {{2}, {8}, {1}, {3}, {c(10), c(2)}},
        {{-1}, {-11}, {0}, {-1}, {c(10), c(20)}}, {{0}, {1000000}, {0}, {}, {c(10), c(20)}},
        {{5}, {2}, {0}, {1}, {c(0), c(20)}},
    };
    for (const auto& tc : cases) {
        Call call{"Slice", {data, ints(tc.starts), ints(tc.ends), ints(tc.axes)}};
        if (!tc.steps.empty()) call.inputs.push_back(ints(tc.steps));
        EXPECT_EQ(run(call).dims(), tc.dims);
    }
    // On a symbolic dim the clamp to the extent cannot be made, so the result is fresh.
    EXPECT_EQ(run({"Slice", {x({s(1)}), ints({0}), ints({INT64_MAX})}}).dims(), (Dims{f()}));
    // Unknown ends of length 2 apply to the first two axes, making them fresh while axis 2 keeps
    // 6; four implicit axes exceed rank 3, and with no starts or ends every axis becomes fresh.
    auto partial = run({"Slice", {x({c(4), c(5), c(6)}), ints({0, 0}), typed(DataType::Int64, {c(2)})}});
    EXPECT_EQ(partial.dims(), (Dims{f(0), f(1), c(6)}));
    EXPECT_EQ(run({"Slice", {x({c(4), c(5), c(6)}), ints({0, 0, 0, 0}), typed(DataType::Int64, {c(4)})}}).error(),
              "op `Slice`: 4 implicit axes exceed input rank 3");
    EXPECT_EQ(run({"Slice", {x({c(4), c(5), c(6)}), untyped(), untyped()}}).dims(), (Dims{f(0), f(1), f(2)}));
    EXPECT_EQ(run({"Slice", {data, ints({0, 0}), ints({1, 1}), ints({1, 1})}}).error(),
              "op `Slice`: axis 1 appears more than once");
    EXPECT_EQ(run({"Slice", {data, ints({0, 0}), ints({1, 1}), ints({0})}}).error(),
              "op `Slice`: axes has 1 entries but starts has 2");
    EXPECT_EQ(run({"Slice", {data, ints({0}), ints({1}), ints({0}), ints({0})}}).error(),
              "op `Slice`: step cannot be 0");
    // At opset 9, starts and ends are attributes and, without axes, apply from axis 0: [2, 8)
    // gives 6.
    auto v9 = run({"Slice",
                   {data},
                   {attr("starts", std::vector<std::int64_t>{2}), attr("ends", std::vector<std::int64_t>{8})},
                   1,
                   9});
    EXPECT_EQ(v9.dims(), (Dims{c(6), c(20)}));
}

TEST(Movement, SliceKnownData) {
    auto datum = ints({4, 7, 9, 2});
    // [4, 7, 9, 2][1:−1] folds to [7, 9]. An explicit step or an axis of −1 stops the folding.
    EXPECT_EQ(values(run({"Slice", {datum, ints({1}), ints({-1})}})), (Dims{c(7), c(9)}));
    EXPECT_TRUE(values(run({"Slice", {datum, ints({1}), ints({-1}), ints({0}), ints({2})}})).empty());
    EXPECT_TRUE(values(run({"Slice", {datum, ints({1}), ints({-1}), ints({-1})}})).empty());
}

TEST(Movement, Split) {
    auto data = x({c(6), c(4)});
    // Sizes must sum to the axis extent: 2 + 4 = 6 works, 5 fails.
    auto two = run({"Split", {data, ints({2, 4})}, {}, 2});
    EXPECT_EQ(two.dims(0), (Dims{c(2), c(4)}));
    EXPECT_EQ(two.dims(1), (Dims{c(4), c(4)}));
    EXPECT_EQ(run({"Split", {data, ints({2, 3})}, {}, 2}).error(),
              "op `Split`: split sizes sum to 5, but axis extent is 6");
    // Without sizes, 6 splits evenly into 3 outputs of 2. It does not split evenly into 4 outputs,
    // and the extent of output 3 is the fourth fresh symbol.
    EXPECT_EQ(run({"Split", {data}, {}, 3}).dims(2), (Dims{c(2), c(4)}));
    EXPECT_EQ(run({"Split", {data}, {}, 4}).dims(3), (Dims{f(3), c(4)}));
    // num_outputs at opset 18 uses chunks of ceil(6 / 4) = 2, giving 2, 2, 2 and a remainder of 0.
    // For extent 5, three chunks of 2 use 6, so the remainder would be −1.
    auto chunks = run({"Split", {data}, {attr("num_outputs", 4)}, 4, 18});
    EXPECT_EQ(chunks.dims(0), (Dims{c(2), c(4)}));
    EXPECT_EQ(chunks.dims(3), (Dims{c(0), c(4)}));
    EXPECT_EQ(
        run({"Split", {x({c(5)})}, {attr("num_outputs", 4)}, 4, 18}).error(),
        "op `Split`: cannot split axis extent 5 into 4 parts: the even chunk size 2 leaves a negative final remainder");
    // Sizes that are unknown but of count 2 give output 1 the second fresh symbol on the split
    // axis.
    EXPECT_EQ(run({"Split", {data, typed(DataType::Int64, {c(2)})}, {}, 2}).dims(1), (Dims{f(1), c(4)}));
    EXPECT_EQ(run({"Split", {x({})}, {}, 2}).error(),
              "op `Split`: input #0 has invalid rank 0 (input must have rank at least 1)");
    EXPECT_EQ(run({"Split", {data}, {attr("axis", 2)}, 2}).error(), "op `Split`: axis 2 is outside [-2, 2)");
}

TEST(Movement, Concat) {
    auto axis0 = std::vector{attr("axis", 0)};
    // The axis extents add, 2 + 3 = 5; a symbol on the concat axis makes the sum fresh, while a
    // symbol elsewhere takes the constant 7 from the other input.
    EXPECT_EQ(run({"Concat", {x({c(2), s(1)}), x({c(3), s(1)})}, axis0}).dims(), (Dims{c(5), s(1)}));
    EXPECT_EQ(run({"Concat", {x({c(2), c(4)}), x({s(2), c(4)})}, axis0}).dims(), (Dims{f(), c(4)}));
    EXPECT_EQ(run({"Concat", {x({c(2), c(4)}), x({c(3), c(5)})}, axis0}).error(),
              "op `Concat`: non-concat dimension 1 differs: 4 != 5");
    EXPECT_EQ(run({"Concat", {x({c(2), s(1)}), x({c(3), c(7)})}, axis0}).dims(), (Dims{c(5), c(7)}));
    // Known values are joined, symbols included; one input without data stops the fold, and a
    // missing axis attribute is reported as MissingAttribute.
    EXPECT_EQ(values(run({"Concat", {ints({1, 2}), dims_data({s(4)})}, axis0})), (Dims{c(1), c(2), s(4)}));
    EXPECT_TRUE(values(run({"Concat", {ints({1, 2}), typed(DataType::Int64, {c(1)})}, axis0})).empty());
    EXPECT_EQ(run({"Concat", {untyped()}}).result.error().kind, ShapeInferenceError::Kind::MissingAttribute);
}

TEST(Movement, Gather) {
    auto data = x({c(5), c(6), c(7)});
    // The output is data dims before axis, then the indices shape, then data dims after axis: [5]
    // + [2, 3] + [7]. A scalar index removes the axis.
    EXPECT_EQ(run({"Gather", {data, typed(DataType::Int64, {c(2), c(3)})}, {attr("axis", 1)}}).dims(),
              (Dims{c(5), c(2), c(3), c(7)}));
    EXPECT_EQ(run({"Gather", {data, typed(DataType::Int64, {})}, {attr("axis", -1)}}).dims(), (Dims{c(5), c(6)}));
    EXPECT_EQ(run({"Gather", {data, untyped()}, {attr("axis", 3)}}).error(),
              "op `Gather`: axis 3 is out of range for rank 3");
    // With the default axis 0, untyped indices give [6, 7], the same as a scalar index.
    EXPECT_EQ(run({"Gather", {data, untyped()}}).dims(), (Dims{c(6), c(7)}));
    auto shape = dims_data({s(1), c(3), s(2), s(3)});
    // Known data is gathered with negative indices counted from the end. Index 4 of 4 values still
    // yields a shape but drops the data.
    EXPECT_EQ(values(run({"Gather", {shape, scalar_int(c(-1))}})), (Dims{s(3)}));
    EXPECT_EQ(values(run({"Gather", {shape, ints({0, 2})}})), (Dims{s(1), s(2)}));
    auto out_of_range = run({"Gather", {shape, scalar_int(c(4))}});
    EXPECT_TRUE(out_of_range.has());
    EXPECT_FALSE(out_of_range.outputs[0].data);
    EXPECT_EQ(run({"Gather", {x({})}}).error(),
              "op `Gather`: input #0 has invalid rank 0 (Gather data must have rank ≥ 1)");
}

TEST(Movement, IndexOperators) {
    // The output takes the indices shape; untyped indices give none.
    EXPECT_EQ(run({"GatherElements", {x({c(4), c(5)}), typed(DataType::Int64, {c(4), c(2)})}}).dims(),
              (Dims{c(4), c(2)}));
    EXPECT_FALSE(run({"GatherElements", {x({c(4), c(5)}), untyped()}}).has());
    EXPECT_EQ(
        run({"ScatterElements", {x({c(4), c(5)}), typed(DataType::Int64, {c(2), c(5), c(1)}), untyped()}}).error(),
        "op `ScatterElements`: input #1 has invalid rank 3 (input must have the same rank 2 as data)");
    auto nd = x({c(4), c(5), c(6)});
    // The updates rank must equal indices rank − 1 + data rank − index depth: 2 − 1 + 3 − 2 = 2,
    // so [10, 6] passes and [10] fails. An index depth of 4 exceeds rank 3.
    EXPECT_TRUE(run({"ScatterND", {nd, typed(DataType::Int64, {c(10), c(2)}), x({c(10), c(6)})}}).result);
    EXPECT_EQ(run({"ScatterND", {nd, typed(DataType::Int64, {c(10), c(2)}), x({c(10)})}}).error(),
              "op `ScatterND`: input #2 has invalid rank 1 (updates rank must be 2)");
    EXPECT_EQ(run({"ScatterND", {nd, typed(DataType::Int64, {c(10), c(4)}), untyped()}}).error(),
              "op `ScatterND`: indices last dimension 4 exceeds data rank 3");
    auto gnd = x({c(2), c(3), c(4)});
    // batch_dims 1 with depth 1 gives [2] + data dims after 1 + 1, that is [2, 4]. Indices [5, 2]
    // give [5] + data[2:] = [5, 4].
    EXPECT_EQ(run({"GatherND", {gnd, typed(DataType::Int64, {c(2), c(1)})}, {attr("batch_dims", 1)}}).dims(),
              (Dims{c(2), c(4)}));
    EXPECT_EQ(run({"GatherND", {gnd, typed(DataType::Int64, {c(5), c(2)})}}).dims(), (Dims{c(5), c(4)}));
    EXPECT_EQ(run({"GatherND", {gnd, typed(DataType::Int64, {c(2), c(3)})}, {attr("batch_dims", 2)}}).error(),
              "op `GatherND`: batch_dims 2 and index depth 3 are incompatible with data rank 3 and indices rank 2");
    // Trilu needs rank at least 2, and its k input must be a scalar.
    EXPECT_EQ(run({"Trilu", {x({c(3)})}, {}, 1, 14}).error(),
              "op `Trilu`: input #0 has invalid rank 1 (input must be a matrix or a batch of matrices)");
    EXPECT_EQ(run({"Trilu", {x({c(3), c(3)}), ints({1})}, {}, 1, 14}).error(),
              "op `Trilu`: input #1 has invalid rank 1 (k must be a scalar)");
}

TEST(Spatial, DepthAndSpace) {
    auto b2 = std::vector{attr("blocksize", 2)};
    // Channels are divided by blocksize² and height and width multiplied by blocksize: 16 / 4 = 4,
    // 3·2 = 6, 5·2 = 10. 6 is not divisible by 4. Symbols work too: 8·s(1) / 4 = 2·s(1).
    EXPECT_EQ(run({"DepthToSpace", {x({c(1), c(16), c(3), c(5)})}, b2}).dims(), (Dims{c(1), c(4), c(6), c(10)}));
    EXPECT_EQ(run({"DepthToSpace", {x({c(1), c(6), c(3), c(5)})}, b2}).error(),
              "op `DepthToSpace`: channel dimension 6 is not divisible by blocksize² (4)");
    EXPECT_EQ(run({"DepthToSpace", {x({c(1), c(8).mul(s(1)), s(2), s(3)})}, b2}).dims(),
              (Dims{c(1), c(2).mul(s(1)), c(2).mul(s(2)), c(2).mul(s(3))}));
    // The inverse: 3·4 = 12, 8 / 2 = 4, 6 / 2 = 3. A height of 7 is rejected, and blocksize 2^32
    // overflows when squared.
    EXPECT_EQ(run({"SpaceToDepth", {x({c(1), c(3), c(8), c(6)})}, b2}).dims(), (Dims{c(1), c(12), c(4), c(3)}));
    EXPECT_EQ(run({"SpaceToDepth", {x({c(1), c(3), c(7), c(6)})}, b2}).error(),
              "op `SpaceToDepth`: height dimension 7 is not divisible by blocksize (2)");
    EXPECT_EQ(run({"SpaceToDepth", {x({c(1), c(3), c(8), c(6)})}, {attr("blocksize", std::int64_t{1} << 32)}}).error(),
              "op `SpaceToDepth`: blocksize² overflows i64 for blocksize 4294967296");
    EXPECT_EQ(run({"SpaceToDepth", {x({c(1), c(3), c(8)})}, b2}).error(),
              "op `SpaceToDepth`: input #0 has invalid rank 3 (input must have shape [N, C, H, W])");
}

TEST(Spatial, Resize) {
    auto img = x({c(1), c(3), c(10), c(10)});
    // At opset 10, each extent is floor(dim · scale): 10 · 1.5 = 15, 10 · 0.35 = 3.5 gives 3, and
    // 30 · 0.1 = 3. A scale of 0 is rejected.
    EXPECT_EQ(run({"Resize", {img, floats(F32, {1, 1, 1.5, 0.35})}, {}, 1, 10}).dims(),
              (Dims{c(1), c(3), c(15), c(3)}));
    EXPECT_EQ(run({"Resize", {x({c(30)}), floats(F32, {0.1})}, {}, 1, 10}).dims(), (Dims{c(3)}));
    EXPECT_EQ(run({"Resize", {img, floats(F32, {1, 1, 0, 1})}, {}, 1, 10}).error(), "op `Resize`: invalid scale 0");
    EXPECT_EQ(run({"Resize", {img, floats(F32, {1, 1, 1})}, {}, 1, 10}).error(),
              "op `Resize`: scales has 3 values but input rank is 4");
    // From opset 13, sizes gives the output directly. A typed scales input combined with sizes is
    // rejected, but an empty scales of length 0 is ignored.
    EXPECT_EQ(run({"Resize", {img, std::nullopt, std::nullopt, ints({1, 3, 20, 30})}, {}, 1, 13}).dims(),
              (Dims{c(1), c(3), c(20), c(30)}));
    EXPECT_EQ(
        run({"Resize", {img, std::nullopt, typed(F32, {c(4)}), typed(DataType::Int64, {c(4)})}, {}, 1, 13}).error(),
        "op `Resize`: scales and sizes cannot both be provided");
    EXPECT_EQ(run({"Resize", {img, std::nullopt, typed(F32, {c(0)}), ints({1, 3, 2, 2})}, {}, 1, 13}).dims(),
              (Dims{c(1), c(3), c(2), c(2)}));
    auto wide = x({c(1), c(3), c(10), c(40)});
    auto axes = attr("axes", std::vector<std::int64_t>{2, 3});
    // With axes {2, 3}, not_larger applies the smaller ratio, min(20/10, 20/40) = 0.5, to both
    // axes, giving [5, 20]; not_smaller applies max = 2, giving [20, 80].
    EXPECT_EQ(run({"Resize",
                   {wide, std::nullopt, std::nullopt, ints({20, 20})},
                   {axes, attr_s("keep_aspect_ratio_policy", "not_larger")},
                   1,
                   18})
                  .dims(),
              (Dims{c(1), c(3), c(5), c(20)}));
    EXPECT_EQ(run({"Resize",
                   {wide, std::nullopt, std::nullopt, ints({20, 20})},
                   {axes, attr_s("keep_aspect_ratio_policy", "not_smaller")},
                   1,
                   18})
                  .dims(),
              (Dims{c(1), c(3), c(20), c(80)}));
    auto half = run({"Resize",
                     {x({c(5), c(10)}), std::nullopt, std::nullopt, ints({3, 5})},
                     {attr_s("keep_aspect_ratio_policy", "not_larger")},
                     1,
                     18});
    EXPECT_EQ(half.dims(), (Dims{c(3), c(5)}));  // 5 * 1/2 rounds half up
    // A requested size of 0 makes that extent fresh.
    EXPECT_EQ(run({"Resize", {x({c(4), c(4)}), std::nullopt, std::nullopt, ints({0, 5})}, {}, 1, 18}).dims(),
              (Dims{f(), c(5)}));
    // Aspect-ratio policies other than stretch apply only with sizes, and the roi input must be
    // 1-D.
    EXPECT_EQ(run({"Resize",
                   {img, std::nullopt, floats(F32, {1, 1, 2, 2})},
                   {attr_s("keep_aspect_ratio_policy", "not_larger")},
                   1,
                   18})
                  .error(),
              "op `Resize`: scales requires keep_aspect_ratio_policy=stretch");
    EXPECT_EQ(run({"Resize",
                   {img, typed(F32, {c(2), c(4)}), floats(F32, {1, 1, 2, 2})},
                   {attr_s("coordinate_transformation_mode", "tf_crop_and_resize")},
                   1,
                   13})
                  .error(),
              "op `Resize`: input #1 has invalid rank 2 (input must be a 1-D tensor)");
    // With neither scales nor sizes, every output dim is fresh.
    EXPECT_EQ(run({"Resize", {img}, {}, 1, 13}).dims(), (Dims{f(0), f(1), f(2), f(3)}));
}

}  // namespace
}  // namespace corvane::shape::test
