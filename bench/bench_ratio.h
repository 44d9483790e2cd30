#pragma once

// Runs the registered benchmarks and keeps each one's real time per
// iteration, so that a benchmark can print ratios against a reference
// measured in the same run (absolute times drift between runs and machines).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

// The ratios of PairedRatio, sorted, with their median and spread.
struct PairedRatios {
    std::vector<double> vecSorted;

    double Median() const { return vecSorted.empty() ? 0 : vecSorted[vecSorted.size() / 2]; }
    double Low() const { return vecSorted.empty() ? 0 : vecSorted.front(); }
    double High() const { return vecSorted.empty() ? 0 : vecSorted.back(); }
    // The middle half of the ratios: the spread that the machine's load
    // leaves, without its few worst outliers.
    double LowQuartile() const { return vecSorted.empty() ? 0 : vecSorted[vecSorted.size() / 4]; }
    double HighQuartile() const
    {
        return vecSorted.empty() ? 0 : vecSorted[vecSorted.size() - 1 - vecSorted.size() / 4];
    }
    // "1.02x (1.01x to 1.03x; 0.97x to 1.10x)": the median, the middle half
    // and the extremes.
    std::string Text() const
    {
        char sz[96];
        snprintf(sz, sizeof(sz), "%.2fx (%.2fx to %.2fx; %.2fx to %.2fx)", Median(),
                 LowQuartile(), HighQuartile(), Low(), High());
        return sz;
    }
};

// The time of b over the time of a, the two run back to back in turn (a
// first, then b first), for each of iPairs such pairs; prepare() runs
// before each timed call, outside the timing. On a shared machine whose load
// drifts, this compares like with like where two benchmarks run one after
// the other would each see another load. Empty when a call or prepare()
// fails.
template <typename A, typename B, typename Prepare>
PairedRatios PairedRatioRuns(A a, B b, Prepare prepare, int iPairs)
{
    PairedRatios st;
    auto Time = [&prepare](auto fn) {
        if (!prepare()) {
            return -1.0;
        }
        auto t0 = std::chrono::steady_clock::now();
        bool bOk = fn();
        auto t1 = std::chrono::steady_clock::now();
        return bOk ? std::chrono::duration<double>(t1 - t0).count() : -1.0;
    };
    for (int i = 0; i < iPairs; ++i) {
        double dA = i % 2 == 0 ? Time(a) : 0;
        double dB = Time(b);
        if (i % 2 != 0) {
            dA = Time(a);
        }
        if (dA <= 0 || dB <= 0) {
            return PairedRatios{};
        }
        st.vecSorted.push_back(dB / dA);
    }
    std::sort(st.vecSorted.begin(), st.vecSorted.end());
    return st;
}

// The median of PairedRatioRuns; 0 when a call or prepare() fails.
template <typename A, typename B, typename Prepare>
double PairedRatio(A a, B b, Prepare prepare, int iPairs)
{
    return PairedRatioRuns(a, b, prepare, iPairs).Median();
}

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
