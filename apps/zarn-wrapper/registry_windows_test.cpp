// The wrapper on Windows: the installation found through the registry value the installer
// writes, and the program run against a stand-in installation registered there.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/zarn-wrapper/platform-lib/install.h"
#include "platform/process/process.h"
#include "testing/scratch_dir.h"
#include "platform/fsutil/fsutil.h"

namespace {

namespace fs = std::filesystem;
using zarn::platform::fsutil::TextOf;
const wchar_t* kKey = L"SOFTWARE\\Zarn\\Zarn Workstation";

// Registered owns the installation key for one test. A machine with a real installation, or
// a user who may not write the machine's keys, is left alone.
struct Registered : ::testing::Test {
  HKEY key = nullptr;
  void SetUp() override {
    HKEY existing = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &existing) == ERROR_SUCCESS) {
      RegCloseKey(existing);
      GTEST_SKIP() << "an installation is registered on this machine; its key is not touched";
    }
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc == ERROR_ACCESS_DENIED) GTEST_SKIP() << "no right to write HKEY_LOCAL_MACHINE";
    ASSERT_EQ(rc, ERROR_SUCCESS);
  }
  void TearDown() override {
    if (!key) return;
    RegCloseKey(key);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zarn");
  }
  void set(DWORD type, const std::wstring& value) {
    ASSERT_EQ(RegSetValueExW(key, L"InstallDir", 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
};

TEST_F(Registered, InstallDirValues) {
  using zarn::wrapper::platformlib::ReadInstallDir;
  EXPECT_FALSE(ReadInstallDir());  // the key without its value

  set(REG_SZ, L"C:\\Program Files\\Zarn W\u00f6rkstation");
  auto plain = ReadInstallDir();
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "C:\\Program Files\\Zarn W\xC3\xB6rkstation");

  ASSERT_TRUE(SetEnvironmentVariableW(L"ZARN_REGISTRY_TEST_ROOT", L"D:\\tools"));
  set(REG_EXPAND_SZ, L"%ZARN_REGISTRY_TEST_ROOT%\\zarn");
  auto expanded = ReadInstallDir();
  ASSERT_TRUE(expanded) << expanded.error().message();
  EXPECT_EQ(*expanded, "D:\\tools\\zarn");

  DWORD number = 7;
  ASSERT_EQ(RegSetValueExW(key, L"InstallDir", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
            ERROR_SUCCESS);
  auto wrong = ReadInstallDir();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "InstallDir is not a string value");
}

TEST_F(Registered, VersionReportOfTheRegisteredInstallation) {
  zarn::testing::ScratchDir dir("zarn-wrapper");
  fs::path install = dir.path() / "install";
  fs::create_directories(install / "embedded" / "bin");
  std::ofstream(install / "version-manifest.json")
      << R"({"build_version": "1.2.3", "software": {"hulo": {"locked_version": "18.5.0"}}})";
  std::ofstream(install / "gem-version-manifest.json") << R"({"hulo-cli": ["5.1.0"]})";
  // The installation's Ruby (a batch file here) writes the cache for the build it is given.
  std::ofstream(install / "embedded" / "bin" / "ruby.cmd")
      << "@echo off\r\n> \"%~2\" echo {\"build_version\": \"1.2.3\"}\r\necho cache written\r\n";
  set(REG_SZ, install.wstring());

  zarn::platform::process::Options o;
  o.extraEnv = {{"USERPROFILE", TextOf(dir.path() / "home")}, {"HOME", TextOf(dir.path() / "home")}};
  fs::create_directories(dir.path() / "home");
  auto r = zarn::platform::process::Run({WRAPPER_BIN, "version"}, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0) << r->err;
  // The Ruby's own output comes first, then the report.
  EXPECT_EQ(r->out.rfind("cache written", 0), 0u) << r->out;
  EXPECT_NE(r->out.find("\nZarn Workstation version: 1.2.3\nZarn Client version: 18.5.0\n"), std::string::npos)
      << r->out;
  EXPECT_TRUE(fs::exists(dir.path() / "home" / ".zarn" / "ruby-env.json"));
}

}  // namespace
