// Painting a full 43 x 132 screen offscreen: a screen of mixed attributes
// (a new run every few cells) beside the same screen in one attribute (one
// run per row), and beside a paint with the redraw flag clear (the copy of
// the off-screen image only).
#include "consol/ui/gui_rig.h"
#include "consol/ui/host_session_view.h"

#include <benchmark/benchmark.h>

#include <QPainter>

namespace {

struct PaintRig : consolgui::DocRig {
    explicit PaintRig(bool mixed) : DocRig(43, 132)
    {
        std::vector<uint32_t> cells(43 * 132);
        for (size_t i = 0; i < cells.size(); ++i) {
            const uint16_t attributes = mixed ? static_cast<uint16_t>(((i / 3) % 7 + 1) | ((i / 11) % 2 ? 0x10 : 0) |
                                                                      ((i / 17) % 3 == 0 ? 0x200 : 0))
                                              : uint16_t{0x07};
            cells[i] = consolgui::Cell(static_cast<uint8_t>('A' + i % 26), attributes);
        }
        Screen(cells, 0);
        view = std::make_unique<CHostSessionView>(*doc, input);
        view->resize(1320, 860);
        view->InitialUpdate();
        view->RenderScreen();
    }
    std::unique_ptr<CHostSessionView> view;
};

void BM_PaintMixedAttributes(benchmark::State& state)
{
    PaintRig rig(true);
    for (auto _ : state) {
        rig.doc->SetRedraw(true);
        benchmark::DoNotOptimize(rig.view->RenderScreen().constBits());
    }
}
BENCHMARK(BM_PaintMixedAttributes);

void BM_PaintOneAttribute(benchmark::State& state)
{
    PaintRig rig(false);
    for (auto _ : state) {
        rig.doc->SetRedraw(true);
        benchmark::DoNotOptimize(rig.view->RenderScreen().constBits());
    }
}
BENCHMARK(BM_PaintOneAttribute);

void BM_CopyWithoutRedraw(benchmark::State& state)
{
    PaintRig rig(true);
    QImage target(rig.view->Image().size(), QImage::Format_RGB32);
    for (auto _ : state) {
        rig.view->RenderScreen();
        QPainter painter(&target);
        painter.drawImage(0, 0, rig.view->Image());
        painter.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_CopyWithoutRedraw);

} // namespace

BENCHMARK_MAIN();
