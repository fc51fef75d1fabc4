// The FFmpeg package as the local service offers it, installed the way the page does it:
// package list, download, unpack, mark executable — each step a real command in the
// headless tool, against the real service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runner_support.hpp"
#include "support/service_process.hpp"
#include "support/test_support.hpp"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Every JSON line the tool printed.
std::vector<json> lines_of(const std::string& out) {
  std::vector<json> lines;
  for (const auto& line : testing::lines(out)) lines.push_back(json::parse(line));
  return lines;
}

TEST(FfmpegPackage, TheLocalServicesPackageInstallsAndRuns) {
  testing::ServiceProcess svc;
  const std::string script = std::string(KESTRUNE_TEST_DIR) + "/../scripts/make-ffmpeg-package";
  auto made = testing::run({script, svc.files_dir().string()});
  ASSERT_EQ(made.status, 0) << made.err;

  testing::TempDir home;
  const fs::path work = home.path() / "com.kestrune.app";
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", home.str()}, {"SERVER_URL", svc.url()}};
  auto invoke = [&](const std::string& command, const json& args) {
    auto r = testing::run({KESTRUNE_INVOKE, command, args.dump()}, env);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return lines_of(r.out);
  };

  auto list = invoke("check_libs_update", json::object()).back();
  ASSERT_TRUE(list.contains("ok")) << list;
  const json lib = list["ok"]["data"]["libs"][0];
  EXPECT_EQ(lib["name"], "ffmpeg");
  const std::string url = lib["downloadUrl"];
  EXPECT_EQ(url, svc.url() + "/files/ffmpeg-linux-x64.zip");

  const fs::path archive = work / "tmp" / url.substr(url.rfind('/') + 1);
  auto download = invoke("download_file", {{"url", url + "?t=1700000000000"}, {"path", archive.string()}});
  ASSERT_EQ(download.back(), json({{"ok", nullptr}}));
  EXPECT_EQ(download[download.size() - 2]["event"], "DOWNLOAD_FINISHED");
  EXPECT_EQ(download[download.size() - 2]["payload"]["percentage"], 100.0);

  ASSERT_EQ(invoke("unzip_file", {{"zipPath", archive.string()}, {"destDir", work.string()}}).back(),
            json({{"ok", nullptr}}));
  for (const char* tool : {"ffmpeg/bin/ffmpeg", "ffmpeg/bin/ffprobe", "ffmpeg/bin/ffplay"})
    invoke("grant_permission", {{"path", tool}});

  auto version = testing::run({(work / "ffmpeg" / "bin" / "ffmpeg").string(), "-hide_banner", "-version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("ffmpeg version " + lib["version"].get<std::string>())) << version.out;
}

}  // namespace
}  // namespace kestrune
