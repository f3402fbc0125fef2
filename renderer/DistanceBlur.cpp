#include "renderer/DistanceBlur.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "renderer/BlurPlan.h"
#include "renderer/CoverageTiles.h"
#include "renderer/SummedAreaTables.h"
#include "renderer/Truncate.h"

namespace brevan {

namespace {

inline float AtMostOne(float value) { return value < 1.0f ? value : 1.0f; }

// min(1, value / R). From value >= R > 0 the quotient is at least 1, and the division
// is left out.
inline float FractionOfRadius(float value, float R) {
    if (R > 0.0f && value >= R) return 1.0f;
    return AtMostOne(value / R);
}

// An index clamped into 0 .. size - 1, the way every corner of a window is read.
inline int64_t ClampIndex(int64_t index, int32_t size) {
    if (index < 0) return 0;
    if (index >= size) return size - 1;
    return index;
}

// The corners of the windows of half-sizes n .. n + 1 by m .. m + 1 around (c, r). The
// window of half-sizes (a, b) covers columns c - a + 1 .. c + a - 1 and rows
// r - b + 1 .. r + b - 1, so its corners lie on rows r - b and r + b - 1 and columns
// c - a and c + a - 1: four rows and four columns serve all four windows. Rows are kept
// as entry offsets (row times width), each clamped into the tables first.
struct Corners {
    int64_t rowAbove1, rowAbove0, rowBelow0, rowBelow1;  // r - m - 1, r - m, r + m - 1, r + m
    int64_t left1, left0, right0, right1;                // c - n - 1, c - n, c + n - 1, c + n
};

inline Corners CornersAround(const SummedAreaTables& t, int32_t c, int32_t r, int64_t n, int64_t m) {
    auto row = [&](int64_t index) { return static_cast<int64_t>(RowOffset(t, ClampIndex(index, t.height))); };
    return Corners{row(r - m - 1),
                   row(r - m),
                   row(r + m - 1),
                   row(r + m),
                   ClampIndex(c - n - 1, t.width),
                   ClampIndex(c - n, t.width),
                   ClampIndex(c + n - 1, t.width),
                   ClampIndex(c + n, t.width)};
}

// The window sum of channel k from the corners' entry offsets.
template <class Sums>
inline double Sum(const Sums& sums, int64_t above, int64_t below, int64_t left, int64_t right, int k) {
    return sums(static_cast<uint64_t>(above), static_cast<uint64_t>(below), static_cast<uint64_t>(left),
                static_cast<uint64_t>(right), k);
}

inline uint32_t CornerCount(const uint32_t* counts, int64_t above, int64_t below, int64_t left, int64_t right) {
    return counts[below + right] + counts[above + left] - counts[below + left] - counts[above + right];
}

// The divisor of B(a, b): the whole window's pixel count, 2a * 2b - 2a - 2b + 1, also
// where the buffer's edge cuts the window.
inline double BoxArea(int64_t a, int64_t b) {
    const double twoA = static_cast<double>(2 * a), twoB = static_cast<double>(2 * b);
    return twoA * twoB - twoA - twoB + 1.0;
}

template <class Channel> inline double OwnAlpha(Channel alpha, float e) {
    return static_cast<double>(static_cast<float>(alpha) * e);
}
template <> inline double OwnAlpha<float>(float alpha, float e) { return static_cast<double>(e * alpha); }

template <class Channel> inline Channel StoreAlpha(double alpha) {
    if (alpha < 2147483647.0) return static_cast<Channel>(static_cast<int32_t>(alpha));  // alpha >= 0.001 here
    return static_cast<Channel>(TruncateToInt32(alpha));
}
template <> inline float StoreAlpha<float>(double alpha) { return static_cast<float>(alpha); }

template <class Channel> inline Channel StoreColour(double v, double fullScale) {
    if (v >= 0.0 && v <= fullScale) return static_cast<Channel>(static_cast<int32_t>(v));
    if (v > fullScale) return static_cast<Channel>(fullScale);
    if (v < 0.0) return Channel{0};
    return static_cast<Channel>(TruncateToInt32(v));
}
template <> inline float StoreColour<float>(double v, double) { return v < 0.0 ? 0.0f : static_cast<float>(v); }

// Quotients that neighbouring pixels share, kept while their operands stay the same:
// (e * full scale) / area of each box, and full scale / count. A kept quotient is the
// very value the division would give again.
struct SharedQuotients {
    float e = std::numeric_limits<float>::quiet_NaN();  // equals no e: the first pixel divides
    int64_t n = -1, m = -1;
    double box00 = 0, box10 = 0, box01 = 0, box11 = 0;
    uint32_t count = 0;
    double colourScale = 0;
    bool haveCount = false;

    // n and m decide whether the three smaller boxes are read from the tables at all.
    void boxes(float pixelE, int64_t pixelN, int64_t pixelM, double fullScale) {
        if (pixelE == e && pixelN == n && pixelM == m) return;
        e = pixelE;
        n = pixelN;
        m = pixelM;
        const double scale = static_cast<double>(pixelE) * fullScale;
        box11 = scale / BoxArea(pixelN + 1, pixelM + 1);
        if (pixelN >= 1 && pixelM >= 1) {
            box00 = scale / BoxArea(pixelN, pixelM);
            box10 = scale / BoxArea(pixelN + 1, pixelM);
            box01 = scale / BoxArea(pixelN, pixelM + 1);
        }
    }
    double colour(uint32_t pixelCount, double fullScale) {
        if (!haveCount || pixelCount != count) {
            count = pixelCount;
            colourScale = fullScale / static_cast<double>(pixelCount);
            haveCount = true;
        }
        return colourScale;
    }
};

// What a row of the span keeps from one column to the next.
template <class Pixel> struct RowWalk {
    int32_t r = 0;
    float rowTerm = 0, d = 0;
    float rowsRemaining = 0, rowsDone = 0;  // the Falloff fade's row factors
    const Pixel* source = nullptr;
    Pixel* target = nullptr;
    bool abandoned = false;
    bool lastWindowEmpty = true;  // of the last pixel whose window was looked at
};

// Columns of a band walked before the next rows take theirs: the windows of neighbouring
// pixels of a few rows share most of their corners, which then stay in the cache,
// whereas a whole row's corners, where the box sizes change along it, do not.
constexpr int32_t BlurChunkColumns = 64;

// Blurs rows [rowBegin, rowLimit) of the span, reading the window sums through sums
// (DoubleSums or WholeSums of the tables). Rows are independent of one another, so any
// split into bands gives the same bytes; within a row the distance is accumulated from
// columnStart, column after column, so each row's walk goes on from chunk to chunk.
template <class Channel, class Sums>
void BlurRows(const BlurFrame& f, const SummedAreaTables& tables, const Sums sums, const CoverageTiles& coverage,
              const PixelBuffer& work, const PixelBuffer& output, int32_t rowBegin, int32_t rowLimit) {
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    const float R = f.radius;
    const float q = f.falloffComplement;
    const bool abandonOnSkip = f.columnStep <= 0.0f;
    const uint32_t* const counts = reinterpret_cast<const uint32_t*>(tables.coverageCounts);
    const double fullScale = f.fullScale;
    SharedQuotients shared;
    if (f.columnStart > f.columnEnd) return;

    std::vector<RowWalk<Pixel>> walks;
    walks.reserve(static_cast<size_t>(std::max(0, rowLimit - rowBegin)));
    for (int32_t r = rowBegin; r < rowLimit; ++r) {
        RowWalk<Pixel> w;
        w.r = r;
        w.rowTerm = (static_cast<float>(r) - f.floorOutputY) * f.normalY;
        w.d = (w.rowTerm + f.columnTerm) * f.inverseFade;
        if (w.d <= 0.0f && f.columnStep <= 0.0f) continue;
        w.source = PixelAt<const Pixel>(work, 0, r);
        w.target = PixelAt<Pixel>(output, 0, r);
        w.rowsRemaining = FractionOfRadius(static_cast<float>(f.rowEnd - r), R);
        w.rowsDone = FractionOfRadius(static_cast<float>(r - f.rowStart), R);
        walks.push_back(w);
    }

    // One pixel: false when the rest of its row is abandoned.
    auto pixel = [&](RowWalk<Pixel>& w, int32_t c) {
        const int32_t r = w.r;
        // Advanced before use: column c takes the distance of column c + 1.
        w.d = w.d + f.columnStep;
        const float d = w.d;
        float h = 0.0f;
        if (q > 0.0f) {
            const float t = q > 0.5f ? (f.offsetFraction + d) * f.earlySlope
                                     : (d + f.offsetFraction) * f.lateSlope - f.lateSlopeMinusOne;
            h = f.reach * t;
            if (h < 0.0f) return !abandonOnSkip;
        }
        if (d <= 0.0f) return !abandonOnSkip;
        // A zero or vanishing fade length makes d and h overflow; such pixels keep the copy.
        if (!std::isfinite(d) || !std::isfinite(h)) return true;

        // Directional fade: how far the pixel's own distance lies short of the fade's end.
        auto directionalFade = [&] {
            const float p = (static_cast<float>(c) - f.floorOutputX) * f.normalX + w.rowTerm;
            return FractionOfRadius(f.fadeEnd - p, R);
        };
        float X, Y, e;
        if (f.blurType == Directional) {
            X = h * f.columnFactor + 1.0f;
            Y = f.rowFactor * h + 1.0f;
            e = directionalFade();
        } else {
            X = h;
            Y = h;
            if (f.blurType == Falloff) {
                e = (FractionOfRadius(static_cast<float>(f.columnEnd - c), R) * w.rowsRemaining) *
                    (FractionOfRadius(static_cast<float>(c - f.columnStart), R) * w.rowsDone);
            } else {
                e = directionalFade();
            }
        }
        if (!FitsInt32(X) || !FitsInt32(Y)) return true;
        const int64_t n = static_cast<int32_t>(X), m = static_cast<int32_t>(Y);
        const float fx = X - static_cast<float>(n), fy = Y - static_cast<float>(m);

        Pixel& out = w.target[c];
        if (e <= 0.0f) {
            out = Pixel{};
            return true;
        }

        // The largest window holds every other; without a covered pixel in it alpha
        // falls below the threshold (see EmptyWindowsGiveNoAlpha). After an empty
        // window the next is likely empty too, and the tiles tell most such windows
        // without a read of the tables; after one that was not, the counts are read.
        if (f.emptyWindowsGiveNoAlpha && w.lastWindowEmpty && !coverage.mayHoldCovered(r - m, r + m, c - n, c + n)) {
            out = Pixel{};
            return true;
        }
        const Corners k = CornersAround(tables, c, r, n, m);
        const uint32_t count = CornerCount(counts, k.rowAbove1, k.rowBelow1, k.left1, k.right1);
        w.lastWindowEmpty = count == 0;
        if (count == 0 && f.emptyWindowsGiveNoAlpha) {
            out = Pixel{};
            return true;
        }
        const bool allFour = n >= 1 && m >= 1;
        shared.boxes(e, n, m, fullScale);
        double b00, b10, b01;
        if (allFour) {
            b00 = shared.box00 * Sum(sums, k.rowAbove0, k.rowBelow0, k.left0, k.right0, 0);
            b10 = shared.box10 * Sum(sums, k.rowAbove0, k.rowBelow0, k.left1, k.right1, 0);
            b01 = shared.box01 * Sum(sums, k.rowAbove1, k.rowBelow1, k.left0, k.right0, 0);
        } else {
            b00 = b10 = b01 = OwnAlpha<Channel>(w.source[c].alpha, e);
        }
        const double b11 = shared.box11 * Sum(sums, k.rowAbove1, k.rowBelow1, k.left1, k.right1, 0);
        const double ofx = static_cast<double>(1.0f - fx), ofy = static_cast<double>(1.0f - fy);
        const double dfx = fx, dfy = fy;
        const double alpha = (((b00 * ofx) * ofy + ofy * (b10 * dfx)) + (ofx * b01) * dfy) + dfy * (dfx * b11);
        if (alpha < 0.001) {
            out = Pixel{};
            return true;
        }
        out.alpha = StoreAlpha<Channel>(alpha);

        // Colour is the plain mean of the covered pixels of the largest window.
        if (count == 0) return true;
        const double scale = shared.colour(count, fullScale);
        out.red = StoreColour<Channel>(Sum(sums, k.rowAbove1, k.rowBelow1, k.left1, k.right1, 1) * scale, fullScale);
        out.green = StoreColour<Channel>(Sum(sums, k.rowAbove1, k.rowBelow1, k.left1, k.right1, 2) * scale, fullScale);
        out.blue = StoreColour<Channel>(Sum(sums, k.rowAbove1, k.rowBelow1, k.left1, k.right1, 3) * scale, fullScale);
        return true;
    };

    for (int64_t chunk = f.columnStart; chunk <= f.columnEnd; chunk += BlurChunkColumns) {
        const int32_t first = static_cast<int32_t>(chunk);
        const int32_t last = static_cast<int32_t>(std::min<int64_t>(f.columnEnd, chunk + BlurChunkColumns - 1));
        for (RowWalk<Pixel>& w : walks) {
            if (w.abandoned) continue;
            for (int32_t c = first; c <= last; ++c) {
                if (!pixel(w, c)) {
                    w.abandoned = true;
                    break;
                }
            }
        }
    }
}

// Releases the tables on every path out of the blur.
class TablesGuard {
public:
    explicit TablesGuard(SummedAreaTables& tables) : tables_(tables) {}
    ~TablesGuard() { ReleaseSummedAreaTables(tables_); }
    TablesGuard(const TablesGuard&) = delete;
    TablesGuard& operator=(const TablesGuard&) = delete;

private:
    SummedAreaTables& tables_;
};

}  // namespace

RenderError BlurReflection(const PixelBuffer& work, const PixelBuffer& output, const ReflectionSettings& settings,
                           const ReflectionGeometry& geometry, const ReflectionBounds& bounds, HostMemory& memory,
                           const RowScheduler& rows, BlurTables form) {
    const int32_t width = work.width > 0 ? work.width : 0;
    const int32_t height = work.height > 0 ? work.height : 0;
    const size_t rowLength = static_cast<size_t>(width) * static_cast<size_t>(PixelSize(work.depth));
    // An output without columns may have no pixels at all, nor an address to copy to.
    auto copyRows = [&](int32_t begin, int32_t end) {
        if (rowLength == 0) return;
        for (int32_t r = begin; r < end; ++r) std::memcpy(RowAddress(output, r), RowAddress(work, r), rowLength);
    };

    BlurFrame frame = MakeBlurFrame(width, height, settings, geometry, bounds, TableFullScale(work.depth));
    frame.emptyWindowsGiveNoAlpha = form == BlurTables::Cheapest && EmptyWindowsGiveNoAlpha(work.depth, width, height);
    const BlurPlan plan = PlanBlur(frame, rows);

    // The tables read the work buffer only, so they may be filled before the output
    // holds its copy; each output row is then copied just before it is blurred.
    TableLayout layout;
    if (form == BlurTables::Cheapest) {
        layout.wholeSums = WholeSumsServe(work.depth, width, height, plan.largestWindow);
        layout.rowsHeld = plan.rowsHeld;
    }
    SummedAreaTables tables;
    const RenderError error = AllocateSummedAreaTables(work, memory, &tables, layout);
    if (error != RenderErrorNone) {
        ForEachRowBand(rows, 0, height, width, [&](int, RowBand band) { copyRows(band.begin, band.end); });
        return error;
    }
    TablesGuard release(tables);
    // Only the rows the blurred bands' windows reach, and none when no band is blurred.
    CoverageTiles coverage;
    if (frame.emptyWindowsGiveNoAlpha && plan.lowestFrom.front() != INT64_MAX) {
        const auto rowOf = [&](int64_t row) { return static_cast<int32_t>(std::clamp<int64_t>(row, 0, height)); };
        coverage.build(work, rows, RowBand{rowOf(plan.lowestFrom.front()), rowOf(plan.fillLimit.back())});
    }
    ReadyTablePages(tables, rows);

    const std::vector<Band>& bands = plan.bands;
    const int workers = std::max(1, rows.workerCount());
    TableFiller filler(work, tables, TableStrips(width, height, rows, workers));
    BandProgress progress(plan, tables);
    ProgressSignal& signal = filler.progress();
    auto blurAll = [&](auto channel, auto sums) {
        using Channel = decltype(channel);
        // Every task fills while a strip can go on and otherwise takes the next band once
        // the tables are far enough, so the blur takes up the time the filling leaves
        // idle. It sleeps only on filling or bands that a running task holds, and wakes
        // at the next band filled, strip let go or band finished; so the tasks need not
        // run at the same time. Rows that no band reads are not filled. A task that fails
        // (out of memory) may hold a band the others wait on: they end too.
        std::atomic<bool> failed{false};
        rows.run(workers, [&](int) {
            int strip = -1;
            try {
                for (;;) {
                    const uint32_t seen = signal.observe();
                    if (failed.load(std::memory_order_acquire)) return;
                    size_t n = progress.next();
                    if (n >= bands.size()) return;
                    if (filler.fillSome(strip, plan.fillLimit[n], progress.writableRows())) continue;
                    if (filler.rowsFilled() < bands[n].rowsNeeded) {
                        signal.waitPast(seen);
                        continue;
                    }
                    if (!progress.take(n)) continue;
                    // With the last band taken the tasks are done: those asleep wake to end.
                    // Otherwise one more wakes, for the next band may be ready too: one filled
                    // step of the tables readies several.
                    if (n + 1 == bands.size()) {
                        signal.advanceEveryone();
                    } else {
                        signal.advance();
                    }
                    const Band& band = bands[n];
                    copyRows(band.rows.begin, band.rows.end);
                    if (band.blurred)
                        BlurRows<Channel>(frame, tables, sums, coverage, work, output, band.rows.begin, band.rows.end);
                    progress.finish(n);
                    signal.advance();
                }
            } catch (...) {
                failed.store(true, std::memory_order_release);
                signal.advanceEveryone();
                throw;
            }
        });
    };
    DispatchDepth(work.depth, [&](auto channel) {
        if constexpr (std::is_same_v<decltype(channel), uint16_t>) {
            if (tables.wholeSums != nullptr) return blurAll(channel, WholeSums{tables.wholeSums});
        }
        { blurAll(channel, DoubleSums{tables.channelSums}); }
    });
    return RenderErrorNone;
}

}  // namespace brevan
