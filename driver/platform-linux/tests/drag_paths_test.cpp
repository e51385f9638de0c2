// Parallel drag items and their paths: the readers' refusals, function
// sampling, root conversion and steps; the step points of a gesture.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "drag/drag_tool_support.hpp"
#include "drag/gestures.hpp"
#include "drag/parallel_paths.hpp"

namespace kiv::platform::drag {
namespace {

Json J(const char* text) { return Json::parse(text); }

std::string x11_refusal(const char* item) {
  auto r = read_x11_item(J(item));
  return r ? std::string("ok") : r.error();
}

TEST(ParallelDragItems, DragsArrayAndItemRefusals) {
  EXPECT_EQ(read_drags_array(J(R"({})")).error(), "drags[] is required.");
  EXPECT_EQ(read_drags_array(J(R"({"drags": {}})")).error(), "drags[] is required.");
  EXPECT_EQ(read_drags_array(J(R"({"drags": [{}]})")).error(), "parallel_mouse_drag requires at least two drag items.");
  EXPECT_EQ(read_drags_array(J(R"({"drags": [{}, {}, {}]})"))->size(), 3u);

  struct Case {
    const char* item;
    const char* answer;
  } cases[] = {
      {R"({"window_id": 1})", "each drag item requires session."},
      {R"({"session": "a", "window_id": -1})", "each drag item requires window_id."},
      {R"({"session": "a", "window_id": 1.5})", "each drag item requires window_id."},
      {R"({"session": "a", "window_id": 1, "path": [[1,2],[5],[3,4]]})", "each `path` entry must be [x, y]."},
      {R"({"session": "a", "window_id": 1, "path": [[1,2]]})", "`path` needs at least 2 points."},
      {R"({"session": "a", "window_id": 1, "path": []})", "`path` needs at least 2 points."},
      {R"({"session": "a", "window_id": 1, "fn": "x"})", "`fn` requires x_from."},
      {R"({"session": "a", "window_id": 1, "fn": "x", "x_from": 0})", "`fn` requires x_to."},
      {R"({"session": "a", "window_id": 1, "from_x": 0, "from_y": 0, "to_x": 1})",
       "each drag item requires either `fn`+x_from+x_to, or from_x/from_y/to_x/to_y."},
      {R"({"session": "a", "window_id": 1, "fn": "1/0", "x_from": 0, "x_to": 10})",
       "fn produced fewer than 2 finite points over the domain"},
      {R"({"session": "a", "window_id": 1, "path": [[1, 2, 99], [3, 4]]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(x11_refusal(c.item), c.answer) << c.item;

  EXPECT_EQ(read_compositor_item(J(R"({"path": [[0,0],[5],[10,10]], "window_id": 3})"), 1)->points.size(), 2u);
  EXPECT_EQ(read_compositor_item(J(R"({"path": [[0,0]], "window_id": 3})"), 0).error(),
            "drag path needs at least 2 points.");
  EXPECT_EQ(read_compositor_item(J(R"({"fn": "x", "x_from": 0, "x_to": 1, "window_id": 3})"), 0).error(),
            "each drag item requires path[] or from_x/from_y/to_x/to_y.");
  auto compositor = read_compositor_item(J(R"({"window_id": 3, "from_x": 0, "from_y": 0, "to_x": 1, "to_y": 1,
                                              "steps": 301, "button": "right"})"),
                                         4);
  ASSERT_TRUE(compositor);
  EXPECT_EQ(compositor->steps, 300u);
  EXPECT_EQ(compositor->button, 3);
  EXPECT_EQ(compositor->index, 4u);
}

TEST(ParallelDragItems, FunctionPathsAreEvaluatedOrRefused) {
  auto diagonal = sample_function_path("x", 0, 10, 11);
  ASSERT_TRUE(diagonal);
  ASSERT_EQ(diagonal->size(), 11u);
  EXPECT_EQ((*diagonal)[3], (PointF{3, 3}));
  auto sine = sample_function_path("300+120*sin(x/40)", 0, 400, 80);
  ASSERT_TRUE(sine);
  EXPECT_NEAR((*sine)[79].second, 300 + 120 * std::sin(10.0), 1e-9);
  // The promised functions and constants all evaluate.
  auto all = sample_function_path("2^2 + -sqrt(abs(x)) + exp(0) + ln(e) + tan(0) + cos(pi)", 1, 4, 2);
  ASSERT_TRUE(all) << all.error();
  EXPECT_NEAR((*all)[0].second, 4 - 1 + 1 + 1 + 0 - 1, 1e-12);
  // ln of the negative half is NaN: only x > 0 is kept.
  auto half = sample_function_path("ln(x)", -10, 10, 80);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->size(), 40u);
  // Right to left.
  EXPECT_EQ(sample_function_path("x", 10, 0, 2)->front(), (PointF{10, 10}));

  auto other_variable = sample_function_path("y+1", 0, 1, 5);
  ASSERT_FALSE(other_variable);
  EXPECT_EQ(other_variable.error().rfind("fn must be in terms of x: ", 0), 0u) << other_variable.error();
  auto unknown_function = sample_function_path("frob(x)", 0, 1, 5);
  ASSERT_FALSE(unknown_function);
  EXPECT_EQ(unknown_function.error().rfind("fn must be in terms of x: ", 0), 0u) << unknown_function.error();
  auto unfinished = sample_function_path("sin(", 0, 1, 5);
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error().rfind("invalid fn 'sin(': ", 0), 0u) << unfinished.error();
}

TEST(ParallelDragItems, DefaultsClampsAndRootConversion) {
  auto fn_item = read_x11_item(J(R"({"session": "a", "window_id": 1, "fn": "x", "x_from": 0, "x_to": 1,
                                     "path": [[0,0],[1,1]], "samples": 1})"));
  ASSERT_TRUE(fn_item);
  EXPECT_EQ(fn_item->duration_ms, 1500u);  // a string fn sets the default even under path
  EXPECT_EQ(fn_item->path.size(), 2u);
  auto samples = [](const char* extra) {
    std::string item = std::string(R"({"session": "a", "window_id": 1, "fn": "x", "x_from": 0, "x_to": 1)") + extra + "}";
    return read_x11_item(J(item.c_str()))->path.size();
  };
  EXPECT_EQ(samples(R"(, "samples": 1)"), 2u);
  EXPECT_EQ(samples(R"(, "samples": 10000)"), 400u);
  EXPECT_EQ(samples(R"(, "samples": -5)"), 80u);
  EXPECT_EQ(samples(R"(, "samples": 2.5)"), 80u);

  auto segment = [](const char* extra) {
    std::string item =
        std::string(R"({"session": "a", "window_id": 1, "from_x": 0, "from_y": 0, "to_x": 30, "to_y": 0)") + extra +
        "}";
    return *read_x11_item(J(item.c_str()));
  };
  EXPECT_EQ(segment("").duration_ms, 500u);
  EXPECT_EQ(segment(R"(, "duration_ms": 0)").duration_ms, 0u);
  EXPECT_EQ(segment(R"(, "duration_ms": -1)").duration_ms, 500u);
  // A duration past the schema's bound is cut at it: no hold of hours.
  EXPECT_EQ(segment(R"(, "duration_ms": 3600000)").duration_ms, 10000u);
  EXPECT_EQ(segment(R"(, "button": "middle")").button, 2);
  EXPECT_EQ(settle_x11_item(segment(R"(, "steps": 0)"), 0, 0).steps, 1u);
  EXPECT_EQ(settle_x11_item(segment(R"(, "steps": 301)"), 0, 0).steps, 300u);
  EXPECT_EQ(settle_x11_item(segment(""), 0, 0).steps, 24u);  // 30 px
  auto long_item = *read_x11_item(J(R"({"session": "a", "window_id": 1, "from_x": 0, "from_y": 0, "to_x": 600,
                                        "to_y": 0})"));
  EXPECT_EQ(settle_x11_item(long_item, 0, 0).steps, 200u);

  auto rooted = settle_x11_item(*read_x11_item(J(R"({"session": "a", "window_id": 1, "path": [[10.5, 20.5],
                                                    [-0.5, 0]]})")),
                                100, 200);
  EXPECT_EQ(rooted.points[0], (PointI{111, 221}));
  EXPECT_EQ(settle_x11_item(*read_x11_item(J(R"({"session": "a", "window_id": 1, "path": [[-0.5, 0], [1, 1]]})")),
                            0, 0)
                .points[0],
            (PointI{-1, 0}));
}

TEST(DragGeometry, StepPointsAndLimits) {
  EXPECT_EQ(step_point({0, 0}, {100, 50}, 1, 4), (PointI{25, 13}));
  EXPECT_EQ(step_point({0, 0}, {100, 50}, 4, 4), (PointI{100, 50}));
  EXPECT_EQ(polyline_point({{0, 0}, {10, 0}, {10, 10}}, 0.75), (PointI{10, 5}));
  EXPECT_EQ(polyline_point({{0, 0}, {10, 0}, {10, 10}}, 1.0), (PointI{10, 10}));
  EXPECT_EQ(working_steps(0), 1u);
  EXPECT_EQ(working_steps(1000), 200u);
  EXPECT_EQ(gesture_time_limit(500, 20).count(), 13300);
  EXPECT_EQ(truncate_i32(1e12), 2147483647);
  EXPECT_EQ(truncate_i32(-2.7), -2);
  EXPECT_EQ(truncate_i32(std::nan("")), 0);
  EXPECT_EQ(one_decimal(45.5), "45.5");
  EXPECT_EQ(modifier_keysyms({"Shift", "ctrl", "option", "cmd"})->size(), 4u);
  EXPECT_EQ(modifier_keysyms({"hyper"}).error().message(), "Unknown modifier: hyper");
}

}  // namespace
}  // namespace kiv::platform::drag
