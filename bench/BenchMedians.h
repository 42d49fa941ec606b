// What the ratio benchmarks share: a reporter that keeps each benchmark's median, and a run whose
// repetitions interleave, since on a shared machine only ratios of medians taken in one run mean
// anything.
#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        m_mapMedian[Key(run.run_name.function_name, run.run_name.args)] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median real time of function run with args; 0 when it did not run.
  double Median(const std::string& function, const std::string& args = "") const {
    const auto it = m_mapMedian.find(Key(function, args));
    return it == m_mapMedian.end() ? 0.0 : it->second;
  }

 private:
  static std::string Key(const std::string& function, const std::string& args) {
    return function + "/" + args;
  }

  std::map<std::string, double> m_mapMedian;  // function/args -> median real time
};

// Runs the registered benchmarks into reporter with their repetitions interleaved, so a change of
// machine load between the two sides of a pair does not skew the ratio (a flag given on the
// command line still wins); false on unknown arguments.
inline bool RunInterleavedInto(int argc, char** argv, MedianReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int nArgs = static_cast<int>(args.size());
  benchmark::Initialize(&nArgs, args.data());
  if (benchmark::ReportUnrecognizedArguments(nArgs, args.data())) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}
