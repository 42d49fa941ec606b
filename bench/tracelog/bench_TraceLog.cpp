// One written trace line against the raw calls it cannot do without, and a line that is dropped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchMedians.h"
#include "tracelog/TraceLog.h"

namespace {

std::string g_strDir;   // temporary folder of this run
std::string g_strLine;  // a line as the trace log writes it, for the floor to append

constexpr char kMessage[] = "CWemConference::OnRcvCreateConfRsp()";

// Size action 3 and the largest limit: the size is checked before every line, nothing rotates.
void PrintOneLine(CTraceLog& log) {
  log.SetLocation(__FILE__, __LINE__);
  log.Print("Enter %s.", kMessage);
}

void BM_WrittenLine(benchmark::State& state) {
  CTraceLog log("WemService.txt", 2047, 3, "config.ini", "REGISTER", "LogSwitch");
  std::string file = g_strDir + "/written.txt";
  std::remove(file.c_str());
  log.SetLogFileForTest(file.c_str());
  for (auto _ : state) PrintOneLine(log);
}

// The floor within what a line must do: learn the file's size, then append the whole line with
// one write between an open and a close, nothing kept open. The line is preformatted, of the
// same length as the written one, so both files grow alike. Checked adds what no line may skip
// since the log refuses links and other owners: the folder's owner and mode by lstat, the
// process's file-size limit, and the open file's owner and links by fstat.
void FileFloor(benchmark::State& state, const char* name, bool bChecked) {
  std::string file = g_strDir + "/" + name;
  std::remove(file.c_str());
  for (auto _ : state) {
    struct stat st;
    if (bChecked && lstat(g_strDir.c_str(), &st) == 0) benchmark::DoNotOptimize(st.st_uid);
    if (stat(file.c_str(), &st) == 0) benchmark::DoNotOptimize(st.st_size);
    rlimit limit{};
    if (bChecked) benchmark::DoNotOptimize(getrlimit(RLIMIT_FSIZE, &limit));
    int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      state.SkipWithError("cannot append");
      break;
    }
    if (bChecked && fstat(fd, &st) == 0) benchmark::DoNotOptimize(st.st_nlink);
    benchmark::DoNotOptimize(write(fd, g_strLine.data(), g_strLine.size()));
    close(fd);
  }
}

void BM_RawFileFloor(benchmark::State& state) { FileFloor(state, "floor.txt", false); }
void BM_CheckedFileFloor(benchmark::State& state) { FileFloor(state, "checked.txt", true); }

// One line written by the trace log itself, so the floor appends exactly as many bytes.
std::string SampleLine() {
  std::string file = g_strDir + "/sample.txt";
  {
    CTraceLog log("WemService.txt", 2047, 3, "config.ini", "REGISTER", "LogSwitch");
    log.SetLogFileForTest(file.c_str());
    PrintOneLine(log);
  }
  std::string line;
  if (FILE* pFile = std::fopen(file.c_str(), "rb")) {
    char buffer[512];
    size_t n = std::fread(buffer, 1, sizeof buffer, pFile);
    line.assign(buffer, n);
    std::fclose(pFile);
  }
  std::remove(file.c_str());
  return line;
}

void BM_SwitchedOffStatement(benchmark::State& state) {
  g_TraceLog.SetSwitch(false);
  for (auto _ : state) {
    WEM_TRACE("Enter %s.", kMessage);
  }
  g_TraceLog.SetSwitch(true);
}

void BM_MaskedOutPrint(benchmark::State& state) {
  CTraceLog log("WemService.txt", 2, 1, "config.ini", "REGISTER", "LogSwitch");
  log.SetLevel(4);
  for (auto _ : state) {
    log.Print("Enter %s.", kMessage);
  }
}

constexpr int kRepetitions = 8;
BENCHMARK(BM_WrittenLine)->Repetitions(kRepetitions);
BENCHMARK(BM_RawFileFloor)->Repetitions(kRepetitions);
BENCHMARK(BM_CheckedFileFloor)->Repetitions(kRepetitions);
BENCHMARK(BM_SwitchedOffStatement)->Repetitions(kRepetitions);
BENCHMARK(BM_MaskedOutPrint)->Repetitions(kRepetitions);


}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "wembench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  g_strDir = pattern;
  g_strLine = SampleLine();
  if (g_strLine.empty()) return 1;

  MedianReporter reporter;
  if (!RunInterleavedInto(argc, argv, reporter)) return 1;

  double written = reporter.Median("BM_WrittenLine");
  double floor = reporter.Median("BM_RawFileFloor");
  double checked = reporter.Median("BM_CheckedFileFloor");
  if (written > 0 && floor > 0) {
    std::printf("ratio written line / raw file floor (%zu-byte line): %.3f (target <= 1.3)\n",
                g_strLine.size(), written / floor);
  }
  if (written > 0 && checked > 0) {
    std::printf("ratio written line / checked file floor: %.3f\n", written / checked);
  }
  std::error_code ec;
  std::filesystem::remove_all(g_strDir, ec);
  return 0;
}
