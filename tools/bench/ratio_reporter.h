#pragma once
// CRatioReporter: the console table of a benchmark program, then one line
// per ratio of two rates measured in the same run: a counter (for example
// bytes_per_second) of our benchmark divided by the same counter of the
// reference. With repetitions the medians are compared.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class CRatioReporter : public benchmark::ConsoleReporter {
public:
    struct Ratio {
        std::string label;     // what the line says first
        std::string ours;      // benchmark function names
        std::string reference;
        std::string counter;   // the rate compared
    };
    explicit CRatioReporter(std::vector<Ratio> ratios) : m_ratios(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

    // The rate a counter reached in a run of the named benchmark (its
    // median when it was repeated); 0 when there is none.
    double Rate(const std::string& function, const std::string& counter) const;

    // Runs a benchmark program's benchmarks with this reporter; the exit
    // status of main.
    static int Main(int argc, char** argv, std::vector<Ratio> ratios);

private:
    std::vector<Ratio> m_ratios;
    // function name -> counter -> (value, from a median)
    std::map<std::string, std::map<std::string, std::pair<double, bool>>> m_rates;
};
