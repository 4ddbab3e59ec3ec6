// The highlight ring: the one-time cost of building the three images at the first paint,
// and the cost of every later paint (one block copy), for the two circles of the board.
#include <benchmark/benchmark.h>

#include "boardhighlight.h"
#include "graphics.h"

namespace {

constexpr int kSizes[][2] = {{28, 20}, {30, 173}};

// Building the images the way the first paint does: background copy, then the ring, for the
// idle, active and hover images.
void BM_BuildImages(benchmark::State& state)
{
    const int w = kSizes[state.range(0)][0];
    const int h = kSizes[state.range(0)][1];
    TBitmap background;
    background.SetSize(w, h);
    background.Canvas()->Brush()->SetColor(0x206020);
    background.Canvas()->FillRect(Rect(0, 0, w, h));
    TBitmap images[3];
    const float intensity[3] = {0.5f, 1.0f, 0.75f};
    const bool bright[3] = {false, true, false};
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            images[i].SetSize(w, h);
            images[i].Canvas()->CopyRect(Rect(0, 0, w, h), background.Canvas(), Rect(0, 0, w, h));
            PaintRing(&images[i], w - 1, h - 1, intensity[i], 0x00FFFF, bright[i]);
        }
        benchmark::DoNotOptimize(images[1].ScanLine(h / 2));
    }
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
    state.SetItemsProcessed(state.iterations() * 3 * w * h);
}
BENCHMARK(BM_BuildImages)->Arg(0)->Arg(1);

// The real method on a highlight without a parent (no background to copy there).
void BM_HighlightBuildImages(benchmark::State& state)
{
    TBoardHighlight highlight(nullptr);
    highlight.SetBounds(0, 0, kSizes[state.range(0)][0], kSizes[state.range(0)][1]);
    for (auto _ : state) {
        highlight.BuildImages();
        benchmark::DoNotOptimize(highlight.ActiveImage()->ScanLine(0));
    }
    state.SetLabel(std::to_string(highlight.Width()) + "x" + std::to_string(highlight.Height()));
}
BENCHMARK(BM_HighlightBuildImages)->Arg(0)->Arg(1);

// A later paint: the chosen image copied onto the board's 600 x 414 backing image at the
// circle's place.
void BM_LaterPaint(benchmark::State& state)
{
    const int w = kSizes[state.range(0)][0];
    const int h = kSizes[state.range(0)][1];
    TBitmap board;
    board.SetSize(600, 414);
    TBitmap image;
    image.SetSize(w, h);
    PaintRing(&image, w - 1, h - 1, 1.0f, 0x00FFFF, true);
    TCanvas canvas;
    canvas.SetSurface(&board.Image(), TPoint{94, 147}, Rect(0, 0, w, h));
    for (auto _ : state) {
        canvas.CopyRect(Rect(0, 0, w, h), image.Canvas(), Rect(0, 0, w, h));
        benchmark::DoNotOptimize(board.ScanLine(147));
    }
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
}
BENCHMARK(BM_LaterPaint)->Arg(0)->Arg(1);

} // namespace
