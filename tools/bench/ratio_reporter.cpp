/*
 * Prints the usual console table while collecting the counters of each benchmark, then sets pairs
 * of them against each other. Main hands the reporter to the benchmark library, which calls
 * ReportRuns as results arrive and Finalize at the end. The first fills m_rates, the second reads
 * it through Rate.
 */
#include "tools/bench/ratio_reporter.h"

#include <cstdio>

void CRatioReporter::ReportRuns(const std::vector<Run>& runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred)
            continue;
        const bool median = run.run_type == Run::RT_Aggregate;
        if (median && run.aggregate_name != "median")
            continue;
        for (const auto& [name, counter] : run.counters) {
            auto& kept = m_rates[run.run_name.function_name][name];
            // A median replaces whatever is kept; a single run replaces only another single run.
            if (median || !kept.second)
                kept = {counter.value, median};
        }
    }
}

double CRatioReporter::Rate(const std::string& function, const std::string& counter) const
{
    const auto f = m_rates.find(function);
    if (f == m_rates.end())
        return 0;
    const auto c = f->second.find(counter);
    return c == f->second.end() ? 0 : c->second.first;
}

void CRatioReporter::Finalize()
{
    ConsoleReporter::Finalize();
    for (const Ratio& r : m_ratios) {
        const double ours = Rate(r.ours, r.counter);
        const double reference = Rate(r.reference, r.counter);
        // Rate gives 0 for an unknown benchmark or counter, so such a pair prints no line and
        // nothing is divided by 0.
        if (ours > 0 && reference > 0)
            std::printf("%s: %s %.4g, %s %.4g, ratio %.2f\n", r.label.c_str(), r.ours.c_str(), ours,
                        r.reference.c_str(), reference, ours / reference);
    }
    std::fflush(stdout);
}

int CRatioReporter::Main(int argc, char** argv, std::vector<Ratio> ratios)
{
    // Initialize takes out the flags it knows; what is left over is reported as an error.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CRatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
