// Keeps each benchmark's adjusted real time, so a run can print one figure as
// the ratio of two benchmarks measured in that same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // The time of the benchmark whose name starts with `prefix`, 0 when it did not run.
    double time_of(const std::string& prefix) const {
        for (const auto& [name, t] : seconds_)
            if (name.rfind(prefix, 0) == 0) return t;
        return 0;
    }

private:
    std::map<std::string, double> seconds_;
};
