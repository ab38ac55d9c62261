// The kind dispatch and the reading rules of plot artifacts: unknown kinds, reader
// messages with their positions, and the value types the artifact records add (narrow
// integers, 128-bit integers, fixed arrays).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "viz/pulls.hpp"
#include "viz_render/config.hpp"
#include "viz_render/render.hpp"

namespace kr::viz_render {
namespace {

const std::string kCls =
    R"({"alpha":0.05,"nsigma_order":[2,1,0,-1,-2],"points":[{"mu":0,"cls":1,"expected":[1,1,1,1,1]},)"
    R"([1,0.2,[0.1,0.2,0.3,0.4,0.5]]],"mu_values":[0,1],"cls_obs":[1,0.2],)"
    R"("cls_exp":[[1,0.1],[1,0.2],[1,0.3],[1,0.4],[1,0.5]],"obs_limit":1.5,"exp_limits":[1,2,3,4,5]})";

// Gives "ok" only if the text was both read and drawn; otherwise the displayed error, prefix and
// position included.
std::string outcome(std::string_view text, std::string_view kind) {
  auto r = render_svg(text, kind, korvalis2026());
  return r ? "ok" : r.error().display();
}

// Replaces the first occurrence of `from` in `text` by `to`.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const auto pos = text.find(from);
  // ASSERT macros cannot be used in a function that returns a value. If `from` is absent, the
  // failure is recorded here and replace then throws std::out_of_range, so a stale pattern cannot
  // pass unnoticed.
  EXPECT_NE(pos, std::string::npos) << from;
  return text.replace(pos, from.size(), to);
}

TEST(ArtifactDispatch, KindsAreMatchedExactly) {
  // Wrong case, padding, the empty string, and names longer or shorter than a known one are
  // refused, and the message repeats the kind as given.
  for (const char* kind : {"CLS", "Cls", "cls ", " cls", "", "cls_curves", "unfolded_spectrum2", "pull"})
    EXPECT_EQ(outcome(kCls, kind), std::string("unknown artifact kind: ") + kind);
  EXPECT_EQ(outcome(kCls, "cls"), "ok");
  const auto a = render_svg(kCls, "cls", korvalis2026());
  const auto b = render_svg(kCls, "cls_curve", korvalis2026());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(ArtifactDispatch, ReaderMessagesCarryTheirPositions) {
  const std::string eof = "deserialization error: EOF while parsing a value at line 1 column ";
  struct Case {
    std::string text;
    std::string kind;
    std::string message;
  };
  // Columns count from 1 and name the last character read. In the duplicate field row the brace is
  // column 1, the first `"alpha":0.05,` fills columns 2 to 14, and the repeated key ends at 21.
  // After kCls a blank takes one column, so the stray brace is at size + 2. A fixed array that is
  // too short reports its length, but one element too many reports trailing characters. For i32,
  // 2.0 is a wrong type, while 3000000000 is a wrong value.
  const std::vector<Case> cases = {
      {"", "cls", eof + "0"},
      {"    ", "cls", eof + "4"},
      {kCls + "\n", "cls", "ok"},
      {kCls + " {}", "cls", "deserialization error: trailing characters at line 1 column " +
                                std::to_string(kCls.size() + 2)},
      {"3", "cls", "deserialization error: invalid type: integer `3`, expected struct ClsCurveArtifact at line 1 column 1"},
      {"\"x\"", "profile",
       "deserialization error: invalid type: string \"x\", expected struct ProfileCurveArtifact at line 1 column 3"},
      {with(kCls, R"("alpha":0.05,)", R"("alpha":0.05,"alpha":0.05,)"), "cls",
       "deserialization error: duplicate field `alpha` at line 1 column 21"},
      {with(kCls, R"(,"obs_limit":1.5)", ""), "cls", "missing field `obs_limit`"},
      {with(kCls, "[1,2,3,4,5]}", "[1,2,3,4]}"), "cls", "invalid length 4, expected an array of length 5"},
      {with(kCls, "[1,0.5]]", "[1,0.5],[1,1]]"), "cls", "trailing characters"},
      {with(kCls, "[2,1,0,-1,-2]", "[2.0,1,0,-1,-2]"), "cls",
       "invalid type: floating point `2.0`, expected i32"},
      {with(kCls, "[2,1,0,-1,-2]", "[3000000000,1,0,-1,-2]"), "cls",
       "invalid value: integer `3000000000`, expected i32"},
      {with(kCls, "[2,1,0,-1,-2]", "[2,1,0,-1,-2147483649]"), "cls",
       "invalid value: integer `-2147483649`, expected i32"},
      {with(kCls, R"(,"expected":[1,1,1,1,1])", ""), "cls", "missing field `expected`"},
      {with(kCls, R"("alpha":0.05)", R"("alpha":null)"), "cls", "invalid type: null, expected f64"},
      {with(kCls, R"("mu_values":[0,1])", R"("mu_values":{})"), "cls", "invalid type: map, expected a sequence"},
      // A record of another kind shares none of the fields: the first one is missing.
      {kCls, "ranking", "missing field `names`"},
      {kCls, "pulls", "missing field `schema_version`"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.text, c.kind);
    if (c.message == "ok" || c.message.starts_with("deserialization error: ")) {
      EXPECT_EQ(got, c.message) << c.text;
    } else {
      EXPECT_TRUE(got.starts_with("deserialization error: " + c.message + " at line 1 column ")) << got;
    }
  }
}

TEST(ArtifactDispatch, UnknownValuesNestWithinTheSameLimit) {
  // The record is the first level: an unknown value may open 126 more, not 127.
  auto with_extra = [](int depth) {
    // Cuts the closing brace of kCls, adds an unknown field holding `depth` nested arrays, and
    // closes the record again.
    return kCls.substr(0, kCls.size() - 1) + R"(,"extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(outcome(with_extra(126), "cls"), "ok");
  // Without its brace kCls has size - 1 characters and `,"extra":` adds 9, so the 127th bracket,
  // the first one over the limit, stands at size + 8 + 127.
  EXPECT_EQ(outcome(with_extra(127), "cls"),
            "deserialization error: recursion limit exceeded at line 1 column " + std::to_string(kCls.size() + 8 + 127));
  // Far deeper input gives the same error, so the depth of the text does not decide how deep the
  // reader goes.
  EXPECT_TRUE(outcome(with_extra(5000), "cls").starts_with("deserialization error: recursion limit exceeded"));
}

TEST(ArtifactDispatch, ArrayFormAndKeyOrderReadTheSameRecord) {
  // Fields stand in a fixed order here, since an array has no keys. The two points swap forms
  // compared with kCls, and the object one has its keys reversed.
  const std::string array_form =
      R"([0.05,[2,1,0,-1,-2],[[0,1,[1,1,1,1,1]],{"expected":[0.1,0.2,0.3,0.4,0.5],"cls":0.2,"mu":1}],[0,1],[1,0.2],)"
      R"([[1,0.1],[1,0.2],[1,0.3],[1,0.4],[1,0.5]],1.5,[1,2,3,4,5]])";
  // The keys run in reverse order, and an unknown nested field between them must be skipped
  // without disturbing the next one.
  const std::string shuffled =
      R"({"exp_limits":[1,2,3,4,5],"extra":{"deep":[[[null]]]},"obs_limit":1.5,"cls_exp":[[1,0.1],[1,0.2],[1,0.3],)"
      R"([1,0.4],[1,0.5]],"cls_obs":[1,0.2],"mu_values":[0,1],"points":[[0,1,[1,1,1,1,1]],[1,0.2,[0.1,0.2,0.3,0.4,0.5]]],)"
      R"("nsigma_order":[2,1,0,-1,-2],"alpha":0.05})";
  const auto base = render_svg(kCls, "cls", korvalis2026());
  ASSERT_TRUE(base);
  for (const auto& text : {array_form, shuffled}) {
    const auto r = render_svg(text, "cls", korvalis2026());
    ASSERT_TRUE(r) << r.error().display();
    // Equal drawings stand for equal records.
    EXPECT_EQ(*r, *base);
  }
  // Seven of eight elements is a length error that names the expected count; a ninth element is
  // reported as trailing characters instead.
  EXPECT_TRUE(outcome(with(array_form, ",[1,2,3,4,5]]", "]"), "cls")
                  .starts_with("deserialization error: invalid length 7, expected struct ClsCurveArtifact with 8 elements"));
  EXPECT_TRUE(outcome(with(array_form, ",[1,2,3,4,5]]", ",[1,2,3,4,5],1]"), "cls")
                  .starts_with("deserialization error: trailing characters"));
}

TEST(ArtifactDispatch, ProfileFieldTypes) {
  const std::string p =
      R"({"poi_index":0,"mu_hat":1,"nll_hat":2.5,"points":[[0,0.1,2.6,true,12]],"mu_values":[0],"q_mu_values":[0.1],)"
      R"("twice_delta_nll":[0.2]})";
  EXPECT_EQ(outcome(p, "profile"), "ok");
  struct Case {
    std::string from, to, message;
  };
  // No conversion between types takes place: 12.0 is not taken as the integer 12, nor 0 as false.
  // For an unsigned field, -1 is a wrong value but 1.5 a wrong type.
  for (const auto& c : std::vector<Case>{
           {"true,12", "true,12.0", "invalid type: floating point `12.0`, expected u64"},
           {"true,12", "0,12", "invalid type: integer `0`, expected a boolean"},
           {R"("poi_index":0)", R"("poi_index":-1)", "invalid value: integer `-1`, expected usize"},
           {R"("poi_index":0)", R"("poi_index":1.5)", "invalid type: floating point `1.5`, expected usize"},
           {R"(,"twice_delta_nll":[0.2])", "", "missing field `twice_delta_nll`"},
           {R"("points":[[0,0.1,2.6,true,12]],)", "", "missing field `points`"},
           {"true,12", "true", "invalid length 4, expected struct ProfileCurvePoint with 5 elements"},
       }) {
    const std::string got = outcome(with(p, c.from, c.to), "profile");
    EXPECT_TRUE(got.starts_with("deserialization error: " + c.message + " at line 1 column ")) << got;
  }
}

TEST(ArtifactDispatch, CreationTimesReadAs128BitIntegers) {
  const std::string pulls =
      R"({"schema_version":"","meta":{"tool":"t","tool_version":"1","created_unix_ms":MS,"parity_mode":[8,true]},)"
      R"("entries":[]})";
  // Reads the record directly instead of drawing it, so that the stored number and the bare error
  // message can be compared.
  auto read = [&](const std::string& ms) {
    return kr::viz::read_artifact<kr::viz::pulls::PullsArtifact>(with(pulls, "MS", ms));
  };
  // This is 2^128 - 1, the largest value that fits, which has all bits set.
  const auto max = read("340282366920938463463374607431768211455");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->meta.created_unix_ms, ~static_cast<translate::json::U128>(0));
  EXPECT_EQ(max->meta.parity_mode.threads.value, 8u);
  EXPECT_TRUE(max->meta.parity_mode.stable_ordering);
  // 2^64 is the first value that needs more than 64 bits; a reader that went through a 64-bit
  // integer would lose it.
  const auto big = read("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->meta.created_unix_ms, static_cast<translate::json::U128>(1) << 64);
  // The first row is 2^128, one past the maximum. For 1.5 and 1e3 the reader takes the leading 1
  // as the whole number, then finds `.` or `e` where a separator or the closing brace must follow.
  for (const auto& [ms, message] : std::vector<std::pair<std::string, std::string>>{
           {"340282366920938463463374607431768211456", "number out of range"},
           {"-1", "number out of range"},
           {"01", "invalid number"},
           {"\"12\"", "invalid number"},
           {"1.5", "expected `,` or `}`"},
           {"1e3", "expected `,` or `}`"},
       }) {
    const auto r = read(ms);
    ASSERT_FALSE(r) << ms;
    EXPECT_EQ(r.error().message, message) << ms;
  }
  // The same early stop inside an array asks for `]` in place of `}`.
  const auto arrays = kr::viz::read_artifact<kr::viz::pulls::PullsArtifact>(
      R"(["v",["t","1",1.5,[8,true]],null,[]])");
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error().message, "expected `,` or `]`");
}

TEST(ArtifactDispatch, OptionalFieldsAreNoneWhenAbsentButHoldTheirPlaceInArrays) {
  const std::string meta = R"(["t","1",0,[1,false]])";
  const std::string entry9 = R"(["np","nuisance",null,null,null,null,null,0.5,1.0])";
  // One null fewer than entry9. Elements are matched by place, so an optional field cannot be left
  // out of an array.
  const std::string entry8 = R"(["np","nuisance",null,null,null,null,0.5,1.0])";
  struct Case {
    std::string text, kind, message;
  };
  // An object may omit optional keys, but `kind` is required. A key given as null still counts as
  // seen, so a second `ordering_policy` is a duplicate. In the corr rows the fifth element may be
  // null but not absent, and an object there is a wrong type.
  for (const auto& c : std::vector<Case>{
           {R"({"schema_version":"","meta":)" + meta + R"(,"entries":[)" + entry9 + "]}", "pulls", "ok"},
           {R"({"schema_version":"","meta":)" + meta + R"(,"entries":[{"name":"a","kind":"k","pull":0,"constraint":1}]})",
            "pulls", "ok"},
           {R"({"schema_version":"","meta":)" + meta + R"(,"entries":[)" + entry8 + "]}", "pulls",
            "invalid length 8, expected struct PullEntry with 9 elements"},
           {R"({"schema_version":"","meta":)" + meta +
                R"(,"ordering_policy":null,"ordering_policy":"x","entries":[]})",
            "pulls", "duplicate field `ordering_policy`"},
           {R"({"schema_version":"","meta":)" + meta + R"(,"entries":[{"name":"a","pull":0}]})", "pulls",
            "missing field `kind`"},
           {R"(["",)" + meta + R"(,["a"],[[1]]])", "corr", "invalid length 4, expected struct CorrArtifact with 5 elements"},
           {R"(["",)" + meta + R"(,["a"],[[1]],null])", "corr", "ok"},
           {R"(["",)" + meta + R"(,["a"],[[1]],{}])", "corr", "invalid type: map, expected a sequence"},
       }) {
    const std::string got = outcome(c.text, c.kind);
    if (c.message == "ok")
      EXPECT_EQ(got, "ok") << c.text;
    else
      EXPECT_TRUE(got.starts_with("deserialization error: " + c.message + " at line 1 column ")) << got;
  }
}

}  // namespace
}  // namespace kr::viz_render
