#pragma once

// Runs the registered benchmarks and keeps each one's real time per
// iteration, so that a benchmark can print ratios against a reference
// measured in the same run (absolute times drift between runs and machines).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &reports) override
    {
        for (const Run &run : reports) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
                m_seconds[run.benchmark_name()] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }

    // Time of the reference divided by the time of the subject: how many
    // times faster the subject is. 0 when either did not run.
    double Speedup(const std::string &subject, const std::string &reference) const
    {
        auto s = m_seconds.find(subject);
        auto r = m_seconds.find(reference);
        if (s == m_seconds.end() || r == m_seconds.end() || s->second <= 0) {
            return 0;
        }
        return r->second / s->second;
    }

    double Seconds(const std::string &name) const
    {
        auto it = m_seconds.find(name);
        return it == m_seconds.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> m_seconds;
};

inline int RunWithRatios(int argc, char **argv, RatioReporter *pReporter)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(pReporter);
    benchmark::Shutdown();
    return 0;
}
