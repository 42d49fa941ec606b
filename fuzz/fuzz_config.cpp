// config.ini of any shape, read by the trace log's configuration step as if the file lay beside
// the executable, then a few lines written under the settings it gave, so that full files are
// deleted or rotated by them. Whatever the file holds, the settings are the same on a second
// reading, the save count stays positive, and the log folder holds only the log file and its
// rotated names.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "tracelog/TraceLog.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogName = "WemService.txt";

struct Settings {
  bool bSwitch;
  int nLevel;
  int nMaxSize;
  int nSizeAction;
  int nSaveCount;

  bool operator==(const Settings& other) const {
    return bSwitch == other.bSwitch && nLevel == other.nLevel && nMaxSize == other.nMaxSize &&
           nSizeAction == other.nSizeAction && nSaveCount == other.nSaveCount;
  }
};

Settings Read(const CTraceLog& log) {
  return {log.Switch(), log.Level(), log.MaxSize(), log.SizeAction(), log.SaveCount()};
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The log file, a time-stamped copy (month to second) or a numbered copy within the save count.
bool IsLogName(const std::string& name, int saveCount) {
  if (name == kLogName) return true;
  const size_t cut = name.find('_');
  if (cut == std::string::npos || name.substr(cut + 1) != kLogName) return false;
  const std::string head = name.substr(0, cut);
  if (!AllDigits(head)) return false;
  if (head.size() == 10) return true;
  return head[0] != '0' && head.size() <= 10 && std::stol(head) <= saveCount;
}

class CConfigRig {
 public:
  CConfigRig()
      : m_folder(fs::temp_directory_path() / ("wem_fuzz_config_" + std::to_string(getpid()))) {
    fs::create_directories(m_folder);
  }
  ~CConfigRig() {
    std::error_code error;
    fs::remove_all(m_folder, error);
  }
  CConfigRig(const CConfigRig&) = delete;
  CConfigRig& operator=(const CConfigRig&) = delete;

  void Run(const std::string& ini) {
    {
      std::ofstream file(m_folder / "config.ini", std::ios::binary | std::ios::trunc);
      file.write(ini.data(), static_cast<std::streamsize>(ini.size()));
    }
    std::error_code error;
    fs::remove_all(m_folder / "log", error);

    CTraceLog log(kLogName, 2, 1, "config.ini", "REGISTER", "LogSwitch");
    log.LoadConfigFromForTest(m_folder.c_str());
    FUZZ_CHECK_EQ((m_folder / "log" / kLogName).string(), std::string(log.LogFile()),
                  "the log file lives in the log folder");
    FUZZ_CHECK(fs::is_directory(m_folder / "log"));
    const Settings settings = Read(log);
    FUZZ_CHECK(settings.nSaveCount > 0);

    CTraceLog again(kLogName, 2, 1, "config.ini", "REGISTER", "LogSwitch");
    again.LoadConfigFromForTest(m_folder.c_str());
    FUZZ_CHECK(Read(again) == settings);

    // Whatever the switch and level said, the size rule must now meet real lines.
    log.SetSwitch(true);
    log.SetLevel(7);
    for (int i = 0; i < 3; ++i) {
      log.SetLocation(__FILE__, __LINE__);
      log.Print("line %d of a log limited to %d bytes", i, settings.nMaxSize);
    }
    for (const auto& entry : fs::directory_iterator(m_folder / "log", error)) {
      const std::string name = entry.path().filename().string();
      if (!IsLogName(name, settings.nSaveCount)) {
        std::fprintf(stderr, "unexpected file in the log folder: %s\n", name.c_str());
        FUZZ_CHECK(IsLogName(name, settings.nSaveCount));
      }
    }
  }

 private:
  fs::path m_folder;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CConfigRig s_rig;
  s_rig.Run(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
