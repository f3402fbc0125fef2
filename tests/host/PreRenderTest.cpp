/*
 * Checks the module's pre-render answer: the layer request it sends, the parameters it reads and
 * the output rectangles it returns. Request builds a request for a whole layer, and the tests
 * adjust it before a CheckingHostSession runs it. The layer checkout comes first and five
 * parameters follow in a fixed order, so a fault on the Nth call picks the step that fails. What
 * the output holds after an error depends on how far the handler got.
 */
#include <cstring>
#include <string>

#include "tests/host/ModuleTestSupport.h"
#include "renderer/ReflectionSettings.h"

namespace brevan::hostemu::test {
namespace {

PreRenderRequest Request(A_long width, A_long height, const RawParameterValues& raw = {}) {
    PreRenderRequest request;
    request.layerWidth = width;
    request.layerHeight = height;
    request.request.rect = PF_LRect{0, 0, width, height};
    request.values = ParameterValues::FromRaw(raw);
    return request;
}

// asked is the rectangle the host wants, sent the one the module must pass on to checkout_layer.
struct RequestCase {
    PF_LRect asked;
    PF_LRect sent;
};
void PrintTo(const RequestCase& c, std::ostream* out) {
    ::PrintTo(c.asked, out);
    *out << " -> ";
    ::PrintTo(c.sent, out);
}

class PreRenderRequestRule : public testing::TestWithParam<RequestCase> {};

TEST_P(PreRenderRequestRule, NonEmptyRequestsBecomeTheWholeLayer) {
    CheckingHostSession session(Module());
    PreRenderRequest request = Request(400, 300);
    request.request.rect = GetParam().asked;
    // Non-zero values in the other members, two reserved ones included, so a request built from
    // scratch instead of copied would differ.
    request.request.field = 2;
    request.request.channel_mask = 0x0B;
    request.request.preserve_rgb_of_zero_alpha = 1;
    request.request.reserved[0] = 17;
    request.request.reserved[3] = -4;

    const PreRenderResult result = session.preRender(request);

    ASSERT_EQ(result.error, PF_Err_NONE);
    ASSERT_TRUE(result.layerRequest.has_value());
    EXPECT_EQ(result.layerRequest->rect, GetParam().sent);
    // The copy gets the original rectangle back, so memcmp can cover the whole structure and a
    // remaining difference lies outside rect.
    PF_RenderRequest rest = *result.layerRequest;
    rest.rect = request.request.rect;
    EXPECT_EQ(std::memcmp(&rest, &request.request, sizeof rest), 0) << "only the rectangle may change";
    EXPECT_EQ(result.layerIndex, 0);
    EXPECT_EQ(result.layerCheckoutId, 0);
}

// The first three have an area and become {0, 0, 400, 300}. The last three are empty: all zero,
// zero width (50 to 50), and a bottom of 20 above a top of 90. Those must pass unchanged.
INSTANTIATE_TEST_SUITE_P(Rects, PreRenderRequestRule,
                         testing::Values(RequestCase{{100, 100, 200, 200}, {0, 0, 400, 300}},
                                         RequestCase{{0, 0, 400, 300}, {0, 0, 400, 300}},
                                         RequestCase{{-50, -50, 1000, 1000}, {0, 0, 400, 300}},
                                         RequestCase{{0, 0, 0, 0}, {0, 0, 0, 0}},
                                         RequestCase{{50, 10, 50, 90}, {50, 10, 50, 90}},
                                         RequestCase{{10, 90, 200, 20}, {10, 90, 200, 20}}));

TEST(PreRender, ReadsFivePartsInOrderEachCheckedInBeforeTheNext) {
    CheckingHostSession session(Module());
    PreRenderRequest request = Request(100, 100);
    // Three different numbers, so that swapped time arguments show.
    request.time = FrameTime{7, 2, 30};

    const PreRenderResult result = session.preRender(request);

    ASSERT_EQ(result.error, PF_Err_NONE);
    // The ids stand for Floor Position, Reflection Angle, Blur Type, Blur Amount and Skew, so Skew
    // is read last although its id is 5. The failure tests below count on this order.
    EXPECT_EQ(Calls(session.events()),
              (std::vector<std::string>{"checkout_layer 0", "checkout_param 1", "checkin_param 1", "checkout_param 2",
                                        "checkin_param 2", "checkout_param 8", "checkin_param 8", "checkout_param 9",
                                        "checkin_param 9", "checkout_param 5", "checkin_param 5"}));
    for (const CheckingHostSession::ParamCheckout& checkout : session.paramCheckouts()) {
        EXPECT_EQ(checkout.what_time, 7);
        EXPECT_EQ(checkout.time_step, 2);
        EXPECT_EQ(checkout.time_scale, 30u);
    }
    ExpectEverythingReleased(session.counters());
}

struct ExtentCase {
    const char* what;
    double floorX, floorY, angle, skew;
    A_long blurType;
    double blurAmount;
    PF_LRect result;
};
void PrintTo(const ExtentCase& c, std::ostream* out) { *out << c.what; }

class PreRenderExtent : public testing::TestWithParam<ExtentCase> {};

TEST_P(PreRenderExtent, AnswersTheOutputRectanglesOfTheLayer) {
    const ExtentCase& c = GetParam();
    RawParameterValues raw;
    raw.floorXFixed = Fixed(c.floorX);
    raw.floorYFixed = Fixed(c.floorY);
    raw.angleFixed = Fixed(c.angle);
    raw.skew = c.skew;
    raw.blurType = c.blurType;
    raw.blurAmount = c.blurAmount;
    // Values the extent does not read.
    raw.distance = 37;
    raw.opacity = 12;
    raw.blendStyle = BehindOriginal;
    PreRenderRequest request = Request(100, 100, raw);
    // These values must be overwritten: flags has to come back as exactly one flag, so ORing into
    // 0x7E would fail, and solid has to turn false. pre_render_data, in contrast, must be left
    // alone.
    request.initialOutput.flags = 0x7E;
    request.initialOutput.solid = true;
    int marker = 0;
    request.initialOutput.pre_render_data = &marker;

    CheckingHostSession session(Module());
    const PreRenderResult result = session.preRender(request);

    ASSERT_EQ(result.error, PF_Err_NONE) << c.what;
    EXPECT_EQ(result.output.result_rect, c.result) << c.what;
    EXPECT_EQ(result.output.max_result_rect, c.result) << c.what;
    EXPECT_EQ(result.output.flags, PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS);
    EXPECT_FALSE(result.output.solid);
    EXPECT_EQ(result.output.pre_render_data, &marker);
}

// The layer is 100 by 100. With the floor at 100 the top edge lands at 2 * 100 - 0 = 200. Falloff
// blur 1 adds 10 at the left, right and bottom, directional blur at the bottom alone; amount 10
// adds 64, not 100. A skew of 20 degrees shifts the far edge by 100 * tan(20), about 36.4, and the
// right side becomes 136.
INSTANTIATE_TEST_SUITE_P(
    Examples, PreRenderExtent,
    testing::Values(ExtentCase{"defaults", 50, 100, 0, 0, Directional, 0, {0, 0, 100, 200}},
                    ExtentCase{"falloff blur", 50, 100, 0, 0, Falloff, 1, {-10, 0, 110, 210}},
                    ExtentCase{"directional blur", 50, 100, 0, 0, Directional, 1, {0, 0, 100, 210}},
                    ExtentCase{"capped blur", 50, 100, 0, 0, Falloff, 10, {-64, 0, 164, 264}},
                    ExtentCase{"skew", 50, 100, 0, 20, Directional, 0, {0, 0, 136, 200}},
                    ExtentCase{"tilted falloff", 50, 100, 30, 0, Falloff, 1, {-74, 0, 100, 206}},
                    ExtentCase{"tilted directional", 50, 100, 30, 0, Directional, 1, {-68, 0, 100, 205}},
                    ExtentCase{"floor across the middle", 50, 50, 0, 0, Directional, 0, {0, 0, 100, 100}},
                    // Only the floor point's integer parts count, rounded down: 99.5 is 99, so
                    // the top corners land at 198, not 199 or 200.
                    ExtentCase{"fractional floor", 50, 99.5, 0, 0, Directional, 0, {0, 0, 100, 198}},
                    // -0.5 is -1, not 0: the layer reflects up to -102.
                    ExtentCase{"negative fractional floor", 50, -0.5, 180, 0, Directional, 0, {0, -102, 100, 100}}));

TEST(PreRenderFailure, LayerCheckoutErrorIsReturnedWithTheOutputUntouched) {
    CheckingHostSession session(Module());
    session.faults().checkoutLayer = CallFault{1, 0x1234};
    PreRenderRequest request = Request(100, 100);
    // The fill makes a write visible, even one of zeros. The layer checkout has to come before the
    // first write to the output for this to hold.
    std::memset(&request.initialOutput, 0x42, sizeof request.initialOutput);

    const PreRenderResult result = session.preRender(request);

    EXPECT_EQ(result.error, 0x1234);
    EXPECT_EQ(std::memcmp(&result.output, &request.initialOutput, sizeof result.output), 0);
    EXPECT_EQ(Calls(session.events()), (std::vector<std::string>{"checkout_layer 0"}));
}

class PreRenderParamFailure : public testing::TestWithParam<int> {};

// The Nth checkout fails: the error comes back at once, the ones before it are
// checked in, and the output holds the flags, an empty result and the layer's max.
TEST_P(PreRenderParamFailure, ReturnsTheErrorWithEarlierParametersCheckedIn) {
    const int failing = GetParam();
    CheckingHostSession session(Module());
    session.faults().checkoutParam = CallFault{failing, PF_Err_INVALID_INDEX};
    PreRenderRequest request = Request(100, 100);
    // This differs from the layer's own 0 to 100, which shows that max_result_rect comes from the
    // layer checkout. result_rect starts as {1, 2, 3, 4}, so the empty one must have been written.
    request.layerMaxResultRect = PF_LRect{-5, -6, 120, 130};
    request.initialOutput.result_rect = PF_LRect{1, 2, 3, 4};

    const PreRenderResult result = session.preRender(request);

    EXPECT_EQ(result.error, PF_Err_INVALID_INDEX);
    EXPECT_EQ(session.counters().checkoutParam, failing);
    // The refused checkout must not be checked in: with failing at 3 there are three checkouts and
    // two checkins.
    EXPECT_EQ(session.counters().checkinParam, failing - 1);
    EXPECT_EQ(result.output.flags, PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS);
    EXPECT_FALSE(result.output.solid);
    EXPECT_EQ(result.output.result_rect, (PF_LRect{0, 0, 0, 0}));
    EXPECT_EQ(result.output.max_result_rect, (PF_LRect{-5, -6, 120, 130}));
    ExpectEverythingReleased(session.counters());
}

// The first, the middle and the last of the five checkouts; with 1 there is no checkin at all.
INSTANTIATE_TEST_SUITE_P(Nth, PreRenderParamFailure, testing::Values(1, 3, 5));

TEST(PreRenderFailure, BlurTypeErrorAfterFloorAndAngleAreBack) {
    CheckingHostSession session(Module());
    // The third checkout is id 8, so the list ends there, with no checkin for it.
    session.faults().checkoutParam = CallFault{3, 0x77};
    const PreRenderResult result = session.preRender(Request(100, 100));
    EXPECT_EQ(result.error, 0x77);
    EXPECT_EQ(Calls(session.events()),
              (std::vector<std::string>{"checkout_layer 0", "checkout_param 1", "checkin_param 1", "checkout_param 2",
                                        "checkin_param 2", "checkout_param 8"}));
}

}  // namespace
}  // namespace brevan::hostemu::test
