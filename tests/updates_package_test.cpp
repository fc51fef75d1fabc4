// The FFmpeg package as the local service offers it, installed the way the page does it:
// package list, download of the archive and its signature, unpack, mark executable — each
// step a real command in the headless tool, against the real service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runner_support.hpp"
#include "support/service_process.hpp"
#include "support/test_support.hpp"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

const std::string kScript = std::string(KESTRUNE_TEST_DIR) + "/../scripts/make-ffmpeg-package";

// Every JSON line the tool printed.
std::vector<json> lines_of(const std::string& out) {
  std::vector<json> lines;
  for (const auto& line : testing::lines(out)) lines.push_back(json::parse(line));
  return lines;
}

// A program's data folder below a home of its own, and the headless tool run in it.
struct Home {
  testing::TempDir home;
  fs::path work = home.path() / "com.kestrune.app";
  std::map<std::string, std::string> env;

  explicit Home(const std::string& server_url)
      : env{{"XDG_DATA_HOME", home.str()}, {"SERVER_URL", server_url}} {}

  std::vector<json> invoke(const std::string& command, const json& args) const {
    auto r = testing::run({KESTRUNE_INVOKE, command, args.dump()}, env);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return lines_of(r.out);
  }
  // The answer of `command`: {"ok": …} or {"err": "…"}.
  json answer(const std::string& command, const json& args) const {
    auto lines = invoke(command, args);
    return lines.empty() ? json() : lines.back();
  }
  json unzip(const fs::path& archive) const {
    return answer("unzip_file", {{"zipPath", archive.string()}, {"destDir", work.string()}});
  }
  // The work folder's entries, hidden ones (a staging folder left behind) included.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A zip of `files` (name, content) in this order, made by cmake as the packaging script does.
fs::path make_zip(const fs::path& dir, const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path stage = dir / ("stage-" + name);
  std::string names;
  for (const auto& [file, content] : files) {
    testing::write_file(stage / file, content);
    names += " '" + file + "'";
  }
  const fs::path zip = dir / name;
  auto r = testing::run({"sh", "-c",
                         "cd '" + stage.string() + "' && cmake -E tar cf '" + zip.string() +
                             "' --format=zip" + names});
  if (r.status != 0) throw std::runtime_error("cmake -E tar failed: " + r.err);
  return zip;
}

void sign(const fs::path& file, const std::string& secret_key, const std::string& comment) {
  auto r = testing::run({"minisign", "-S", "-s", secret_key, "-m", file.string(), "-t", comment});
  if (r.status != 0) throw std::runtime_error("minisign -S failed: " + r.err);
}

TEST(FfmpegPackage, TheLocalServicesPackageInstallsAndRuns) {
  testing::ServiceProcess svc;
  auto made = testing::run({kScript, svc.files_dir().string(), KESTRUNE_SIGNING_KEY});
  ASSERT_EQ(made.status, 0) << made.err;
  Home home(svc.url());

  auto list = home.answer("check_libs_update", json::object());
  ASSERT_TRUE(list.contains("ok")) << list;
  const json lib = list["ok"]["data"]["libs"][0];
  EXPECT_EQ(lib["name"], "ffmpeg");
  const std::string url = lib["downloadUrl"];
  EXPECT_EQ(url, svc.url() + "/files/ffmpeg-linux-x64.zip");

  const fs::path archive = home.work / "tmp" / url.substr(url.rfind('/') + 1);
  auto download =
      home.invoke("download_file", {{"url", url + "?t=1700000000000"}, {"path", archive.string()}});
  ASSERT_EQ(download.back(), json({{"ok", nullptr}}));
  EXPECT_EQ(download[download.size() - 2]["event"], "DOWNLOAD_FINISHED");
  EXPECT_EQ(download[download.size() - 2]["payload"]["percentage"], 100.0);
  ASSERT_EQ(home.answer("download_file", {{"url", url + ".minisig?t=1700000000000"},
                                          {"path", archive.string() + ".minisig"}}),
            json({{"ok", nullptr}}));

  ASSERT_EQ(home.unzip(archive), json({{"ok", nullptr}}));
  for (const char* tool : {"ffmpeg/bin/ffmpeg", "ffmpeg/bin/ffprobe", "ffmpeg/bin/ffplay"})
    home.answer("grant_permission", {{"path", tool}});

  auto version = testing::run(
      {(home.work / "ffmpeg" / "bin" / "ffmpeg").string(), "-hide_banner", "-version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("ffmpeg version " + lib["version"].get<std::string>()))
      << version.out;
  EXPECT_FALSE(fs::exists(home.work / "ffmpeg" / "ffmpeg"))
      << "the package's top folder is ffmpeg/ itself";
}

// What a package may not do: run unchecked, write outside ffmpeg/, or leave half an install.
TEST(FfmpegPackage, OnlyASignedPackageInstallsAndOnlyBelowFfmpeg) {
  testing::ServiceProcess svc;
  Home home(svc.url());
  testing::TempDir scratch;
  const std::string key = KESTRUNE_SIGNING_KEY;
  // A key pair that is not the build's.
  const fs::path foreign_key = scratch.path() / "foreign.key";
  auto g = testing::run({"minisign", "-G", "-W", "-f", "-p",
                         (scratch.path() / "foreign.pub").string(), "-s", foreign_key.string()});
  ASSERT_EQ(g.status, 0) << g.err;

  // The tools of a good first install, and what the user has.
  auto made = testing::run({kScript, svc.files_dir().string(), key});
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path good = home.work / "tmp" / "ffmpeg-linux-x64.zip";
  fs::create_directories(good.parent_path());
  fs::copy_file(svc.files_dir() / "ffmpeg-linux-x64.zip", good);
  fs::copy_file(svc.files_dir() / "ffmpeg-linux-x64.zip.minisig", good.string() + ".minisig");
  ASSERT_EQ(home.unzip(good), json({{"ok", nullptr}}));
  const fs::path tool = home.work / "ffmpeg" / "bin" / "ffmpeg";
  const std::string installed = testing::read_file(tool);
  // The state the program keeps (a well-formed credential, which it keeps as it is), and a video.
  const std::string state = "{\n  \"installation_token_v1\": \"" + std::string(64, 'a') + "\"\n}";
  testing::write_file(home.work / "data" / "app_state.json", state);
  testing::write_file(home.work / "SrcVideos" / "clip.mp4", "the user's video");
  const auto entries_before = home.entries();

  const std::string hostile = "#!/bin/sh\necho hostile\n";
  const std::string comment = "package:ffmpeg version:9.9 file:ffmpeg-linux-x64.zip";
  const std::string noise = testing::run({"head", "-c", "200000", "/dev/urandom"}).out;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string signed_with;  // empty: no signature
    std::string comment;
    enum { None, BeforeSigning, AfterSigning } damage;
    std::string error;  // the start of the answer's error
  } cases[] = {
      {"no signature",
       {{"ffmpeg/bin/ffmpeg", hostile}},
       "",
       comment,
       Case::None,
       "Refusing the FFmpeg package " + good.string() + ": no signature at " + good.string() +
           ".minisig"},
      {"signed by another key",
       {{"ffmpeg/bin/ffmpeg", hostile}},
       foreign_key.string(),
       comment,
       Case::None,
       "Refusing the FFmpeg package " + good.string() +
           ": the package was signed with another key"},
      {"changed after signing",
       {{"ffmpeg/bin/ffmpeg", hostile}},
       key,
       comment,
       Case::AfterSigning,
       "Refusing the FFmpeg package " + good.string() + ": the package's signature does not match"},
      {"a signature for something else",
       {{"ffmpeg/bin/ffmpeg", hostile}},
       key,
       "version:9.9 file:kestrune",
       Case::None,
       "Refusing the FFmpeg package " + good.string() +
           ": its signature is not for an FFmpeg package"},
      {"entries outside ffmpeg/",
       {{"ffmpeg/bin/ffmpeg", hostile},
        {"data/app_state.json", "{}"},
        {"SrcVideos/clip.mp4", "replaced"}},
       key,
       comment,
       Case::None,
       "Refusing entry outside ffmpeg/ in archive: data/app_state.json"},
      {"no ffmpeg in it",
       {{"ffmpeg/bin/ffprobe", hostile}},
       key,
       comment,
       Case::None,
       "Refusing the FFmpeg package " + good.string() + ": it holds no ffmpeg/bin/ffmpeg"},
      // Signed as made, but broken: the first tool unpacks, the second fails its check.
      {"a damaged later entry",
       {{"ffmpeg/bin/ffmpeg", hostile}, {"ffmpeg/bin/ffprobe", noise}},
       key,
       comment,
       Case::BeforeSigning,
       "invalid Zip archive: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(good);
    fs::remove(good.string() + ".minisig");
    fs::path zip =
        make_zip(scratch.path(), std::string("p") + std::to_string(&c - cases) + ".zip", c.files);
    std::string bytes = testing::read_file(zip);
    if (c.damage == Case::BeforeSigning) {
      // Inside the random tool's data, which deflate keeps as stored blocks: its CRC fails.
      bytes[bytes.size() * 3 / 4] ^= 0x55;
      testing::write_file(zip, bytes);
    }
    if (!c.signed_with.empty()) sign(zip, c.signed_with, c.comment);
    if (c.damage == Case::AfterSigning) {
      bytes[bytes.size() / 2] ^= 0x01;
      testing::write_file(zip, bytes);
    }
    fs::copy_file(zip, good);
    if (!c.signed_with.empty())
      fs::copy_file(zip.string() + ".minisig", good.string() + ".minisig");

    json answer = home.unzip(good);
    ASSERT_TRUE(answer.contains("err")) << answer;
    EXPECT_TRUE(answer["err"].get<std::string>().starts_with(c.error)) << answer["err"];
    EXPECT_TRUE(testing::read_file(tool) == installed) << "the installed ffmpeg was replaced";
    EXPECT_EQ(testing::read_file(home.work / "data" / "app_state.json"), state);
    EXPECT_EQ(testing::read_file(home.work / "SrcVideos" / "clip.mp4"), "the user's video");
    EXPECT_FALSE(fs::exists(home.work / "ffmpeg" / "bin" / "ffprobe") &&
                 testing::read_file(home.work / "ffmpeg" / "bin" / "ffprobe") == hostile);
    EXPECT_EQ(home.entries(), entries_before) << "a staging folder was left behind";
  }
  auto version = testing::run({tool.string(), "-hide_banner", "-version"});
  EXPECT_EQ(version.status, 0) << "the previous ffmpeg no longer runs: " << version.err;

  // Nothing else is unpacked inside the work directory, signed or not.
  const fs::path other = scratch.path() / "other.zip";
  fs::copy_file(make_zip(scratch.path(), "plain.zip", {{"clip.mp4", "replaced"}}), other);
  json refused = home.answer(
      "unzip_file", {{"zipPath", other.string()}, {"destDir", (home.work / "SrcVideos").string()}});
  ASSERT_TRUE(refused.contains("err")) << refused;
  EXPECT_TRUE(refused["err"].get<std::string>().starts_with("Refusing to unpack " + other.string() +
                                                            " into "))
      << refused;
  EXPECT_EQ(testing::read_file(home.work / "SrcVideos" / "clip.mp4"), "the user's video");
  // Elsewhere unzip_file is the plain command it always was.
  EXPECT_EQ(home.answer("unzip_file", {{"zipPath", other.string()},
                                       {"destDir", (scratch.path() / "out").string()}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(testing::read_file(scratch.path() / "out" / "clip.mp4"), "replaced");
}

// A second good package replaces the first whole: its tools are executable at once and a file
// the old package had and the new one lacks is gone.
TEST(FfmpegPackage, ANewPackageReplacesTheOldToolsWhole) {
  testing::ServiceProcess svc;
  Home home(svc.url());
  testing::TempDir scratch;
  const std::string key = KESTRUNE_SIGNING_KEY;
  const fs::path archive = home.work / "tmp" / "ffmpeg-linux-x64.zip";
  fs::create_directories(archive.parent_path());
  auto install = [&](const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path zip = make_zip(scratch.path(), name, files);
    sign(zip, key, "package:ffmpeg version:1 file:ffmpeg-linux-x64.zip");
    fs::copy_file(zip, archive, fs::copy_options::overwrite_existing);
    fs::copy_file(zip.string() + ".minisig", archive.string() + ".minisig",
                  fs::copy_options::overwrite_existing);
    return home.unzip(archive);
  };
  ASSERT_EQ(install("one.zip",
                    {{"ffmpeg/bin/ffmpeg", "#!/bin/sh\necho one\n"}, {"ffmpeg/OLD.txt", "old"}}),
            json({{"ok", nullptr}}));
  ASSERT_EQ(install("two.zip", {{"ffmpeg/bin/ffmpeg", "#!/bin/sh\necho two\n"}}),
            json({{"ok", nullptr}}));
  auto r = testing::run({(home.work / "ffmpeg" / "bin" / "ffmpeg").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "two\n");
  EXPECT_FALSE(fs::exists(home.work / "ffmpeg" / "OLD.txt"));
}

}  // namespace
}  // namespace kestrune
