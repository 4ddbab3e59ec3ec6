// The help document: reading it (ParseRtf) and reading it into the help window's rich-text
// control (TRichEdit::LoadRtf = ParseRtf + RenderRtf into the control's QTextDocument).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "forms.h"
#include "rtf.h"
#include "setupsupporter.h"
#include "stdctrls.h"

namespace {

// The help text exactly as the program builds it from the main window's layout values.
std::string HelpDocument()
{
    TSetupSupporter support(nullptr);
    support.CompanyName = "Quorvex";
    support.CardNameA = "OCTA-422(485)";
    support.CardNameB = "OCTA-422(485)-LX";
    support.MultiPort = true;
    support.OnGetCardString = [](TObject*, PPCI_COMMON_CONFIG) { return std::string(); };
    return support.HelpText(support.CardName());
}

void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "rtf_bench";
    static char* argv[] = {name, nullptr};
    static TApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        auto* a = new TApplication;
        a->Initialize(argc, argv);
        return a;
    }();
    (void)app;
}

void BM_ParseRtf(benchmark::State& state)
{
    EnsureApplication(); // for TSetupSupporter's hidden window
    const std::string rtf = HelpDocument();
    for (auto _ : state) {
        RtfDocument doc = ParseRtf(rtf);
        benchmark::DoNotOptimize(doc.paragraphs.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rtf.size()));
}
BENCHMARK(BM_ParseRtf);

void BM_ParseAndRenderRtf(benchmark::State& state)
{
    EnsureApplication();
    const std::string rtf = HelpDocument();
    TRichEdit edit(nullptr);
    edit.SetReadOnly(true);
    edit.SetBounds(0, 0, 305, 73);
    for (auto _ : state) {
        edit.LoadRtf(rtf);
        benchmark::ClobberMemory();
    }
    if (edit.PlainText().find("Yellow circles") == std::string::npos)
        state.SkipWithError("the help text did not arrive in the control");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rtf.size()));
}
BENCHMARK(BM_ParseAndRenderRtf);

} // namespace
